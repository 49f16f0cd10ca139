#include "ui/app_window.h"

#include <QtQml/qqmlextensionplugin.h>

#include <QDirIterator>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QThreadPool>
#include <future>
#include <memory>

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

// The load loadAppFonts() started; waitForAppFonts() takes it.
std::future<void>& pendingFonts() {
  static std::future<void> pending;
  return pending;
}

}  // namespace

void loadAppFonts() {
  waitForAppFonts();
  // The application's end waits too, as its first step: a start that leaves
  // before its window must not take the font database away from the load.
  qAddPostRoutine(waitForAppFonts);
  auto done = std::make_shared<std::promise<void>>();
  pendingFonts() = done->get_future();
  // QFontDatabase is thread-safe; what must not happen is a text laid out
  // before the fonts are in, hence the wait before the window loads.
  QThreadPool::globalInstance()->start([done] {
    // The database's first use reads the system's fonts: pay for it here.
    QFontDatabase::families();
    QDirIterator it(QStringLiteral(":/fonts"), QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      if (path.endsWith(u".otf") || path.endsWith(u".ttf")) QFontDatabase::addApplicationFont(path);
    }
    done->set_value();
  });
  // Burmese text falls back to the bundled font, not to whatever the system
  // has: Windows before 10, and Wine, have no Myanmar font at all.
  QFont::insertSubstitution(QStringLiteral("Inter"), QStringLiteral("Noto Sans Myanmar"));
}

void waitForAppFonts() {
  if (pendingFonts().valid()) pendingFonts().get();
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
