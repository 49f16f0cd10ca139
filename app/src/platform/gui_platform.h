// What the app asks of Qt's platform plugin before the application object
// exists, and starting with the user's session.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

namespace orvu {

// The platform plugin and its options for a real window: on Windows, text
// through the FreeType engine and the fonts the app bundles. Qt's native GDI
// engine crashed inside Qt while it built a fallback font for a character
// those fonts lack (an emoji, drawn when a screen shows a key), and took a
// just-imported key with it. Empty: Qt's own choice.
QByteArray nativeGuiPlatform();
// Before QGuiApplication: nativeGuiPlatform(), unless QT_QPA_PLATFORM says
// otherwise (and a -platform argument wins over both).
void chooseGuiPlatform();

// Starting the app when the user signs in: the Run value under HKCU on
// Windows, an XDG autostart entry on Linux. Either starts it with --minimized.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual bool enabled() const = 0;
  // False when the system refused the change.
  virtual bool setEnabled(bool on) = 0;
};

// For this user and `program` (the app's own executable).
std::unique_ptr<Autostart> makeSystemAutostart(const QString& program);

// The command line the entry starts, quoted for the system's reader.
QString autostartCommand(const QString& program);

}  // namespace orvu
