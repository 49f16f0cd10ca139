#include "ui/app_window.h"

#include <QtQml/qqmlextensionplugin.h>

#include <QDirIterator>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlEngine>
#include <QQuickStyle>

#include "ui/qml_types.h"

Q_IMPORT_QML_PLUGIN(OrvuPlugin)
Q_IMPORT_QML_PLUGIN(OrvuNativePlugin)

namespace orvu {

void setAppIdentity() {
  QCoreApplication::setOrganizationName(QStringLiteral("Orvu"));
  QCoreApplication::setApplicationName(QStringLiteral("Orvu VPN"));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Orvu VPN"));
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

void loadAppFonts() {
  QDirIterator it(QStringLiteral(":/fonts"), QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (path.endsWith(u".otf") || path.endsWith(u".ttf")) QFontDatabase::addApplicationFont(path);
  }
  // Burmese text falls back to the bundled font, not to whatever the system
  // has: Windows before 10, and Wine, have no Myanmar font at all.
  QFont::insertSubstitution(QStringLiteral("Inter"), QStringLiteral("Noto Sans Myanmar"));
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
  engine.load(QUrl(QStringLiteral("qrc:/Orvu/OrvuApp.qml")));
  if (engine.rootObjects().isEmpty()) return nullptr;
  QQuickWindow* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
  if (window && show) window->show();
  return window;
}

}  // namespace orvu
