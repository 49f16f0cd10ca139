#include "ui/app_window.h"

#include <QtQml/qqmlextensionplugin.h>

#include <QDirIterator>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlEngine>
#include <QQuickStyle>
#include <thread>

#include "ui/qml_types.h"
#include "ui/world_map_image.h"

Q_IMPORT_QML_PLUGIN(OrvuPlugin)
Q_IMPORT_QML_PLUGIN(OrvuNativePlugin)

namespace orvu {

void setAppIdentity() {
  QCoreApplication::setOrganizationName(QStringLiteral("Orvu"));
  QCoreApplication::setApplicationName(QStringLiteral("Orvu VPN"));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Orvu VPN"));
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

namespace {

// The thread loadAppFonts() started; waitForAppFonts() joins it. Not the
// global thread pool: its idle thread would live on to the process's end.
struct FontThread {
  std::thread thread;
  // Only a process that ends without ending its application gets here.
  ~FontThread() {
    if (thread.joinable()) thread.detach();
  }
};
FontThread& fontThread() {
  static FontThread worker;
  return worker;
}

void addBundledFonts() {
  // The database's first use reads the system's fonts: pay for it here.
  QFontDatabase::families();
  QDirIterator it(QStringLiteral(":/fonts"), QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (path.endsWith(u".otf") || path.endsWith(u".ttf")) QFontDatabase::addApplicationFont(path);
  }
}

}  // namespace

void loadAppFonts() {
  waitForAppFonts();
#if defined(__MINGW32__)
  // Not on a thread of their own here: Qt's font code leaves per-thread
  // objects behind (a regex stack), and MinGW's runtime frees those before it
  // runs their destructors, so the thread's end crashed the app.
  addBundledFonts();
#else
  // The application's end waits too, as its first step: a start that leaves
  // before its window must not take the font database away from the load.
  qAddPostRoutine(waitForAppFonts);
  // QFontDatabase is thread-safe; what must not happen is a text laid out
  // before the fonts are in, hence the wait before the window loads.
  fontThread().thread = std::thread(addBundledFonts);
#endif
  // Burmese text falls back to the bundled font, not to whatever the system
  // has: Windows before 10, and Wine, have no Myanmar font at all.
  QFont::insertSubstitution(QStringLiteral("Inter"), QStringLiteral("Noto Sans Myanmar"));
}

void waitForAppFonts() {
  if (fontThread().thread.joinable()) fontThread().thread.join();
}

void provideNativeObjects(AppModel& model, RootShell& shell) {
  setNativeObjects(model, shell);
  QQuickStyle::setStyle(QStringLiteral("Material"));
}

QQuickWindow* loadAppWindow(QQmlApplicationEngine& engine, QStringList* messages, bool show) {
  if (messages) {
    QObject::connect(&engine, &QQmlEngine::warnings, &engine,
                     [messages](const QList<QQmlError>& list) {
                       for (const QQmlError& e : list) messages->append(e.toString());
                     });
  }
  waitForAppFonts();
  engine.addImageProvider(QStringLiteral("worldmap"), new WorldMapImages);
  engine.load(QUrl(QStringLiteral("qrc:/Orvu/OrvuApp.qml")));
  if (engine.rootObjects().isEmpty()) return nullptr;
  QQuickWindow* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
  if (window && show) window->show();
  return window;
}

}  // namespace orvu
