/*
 * Turns starting at sign-in on and off by writing or deleting a desktop entry in the user's
 * autostart folder. The file's presence is the whole state, and its path and command are fixed
 * when the object is built. The choice of platform plugin is left to Qt here.
 */
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

#include "platform/gui_platform.h"

namespace orvu {

namespace {

// The desktop entry format's quoting for one Exec argument: inside double
// quotes, backslash-escape " ` $ and \; a literal % is doubled everywhere.
QString execArgument(const QString& arg) {
  QString quoted;
  for (const QChar c : arg) {
    if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
    quoted += c;
  }
  // A single % would start a field code in an Exec line, so "100%" is written as "100%%".
  quoted.replace(u'%', QStringLiteral("%%"));
  return u'"' + quoted + u'"';
}

class XdgAutostart final : public Autostart {
 public:
  explicit XdgAutostart(const QString& program)
      : m_path(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
               QStringLiteral("/autostart/orvu-vpn.desktop")),
        m_command(autostartCommand(program)) {}

  bool enabled() const override { return QFile::exists(m_path); }

  bool setEnabled(bool on) override {
    // Turning it off when no entry exists counts as success, so repeating the call is harmless.
    if (!on) return !QFile::exists(m_path) || QFile::remove(m_path);
    if (!QDir().mkpath(QFileInfo(m_path).absolutePath())) return false;
    // QSaveFile writes to a temporary file and replaces the entry only on commit, so a failed
    // write leaves an earlier entry intact. commit() also reports an earlier write error, which
    // covers the unchecked write() below.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    const QString entry = QStringLiteral(
                              "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Orvu VPN\n"
                              "Exec=%1\n"
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n")
                              .arg(m_command);
    file.write(entry.toUtf8());
    return file.commit();
  }

 private:
  QString m_path;
  QString m_command;
};

}  // namespace

QByteArray nativeGuiPlatform() { return {}; }

void chooseGuiPlatform() {}

QString autostartCommand(const QString& program) {
  return execArgument(program) + QStringLiteral(" --minimized");
}

std::unique_ptr<Autostart> makeSystemAutostart(const QString& program) {
  return std::make_unique<XdgAutostart>(program);
}

}  // namespace orvu
