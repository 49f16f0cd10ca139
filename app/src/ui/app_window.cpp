#include "ui/app_window.h"

#include <QDirIterator>
#include <QFont>
#include <QFontDatabase>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QtQml/qqmlextensionplugin.h>

#include "i18n/lang.h"
#include "ui/app_model.h"
#include "ui/root_shell.h"

Q_IMPORT_QML_PLUGIN(OrvuPlugin)

namespace orvu {

namespace {

AppModel* g_model = nullptr;
RootShell* g_shell = nullptr;

template <typename T>
void registerSingleton(const char* name, T** slot) {
  qmlRegisterSingletonType<T>("OrvuNative", 1, 0, name, [slot](QQmlEngine*, QJSEngine*) -> T* {
    QJSEngine::setObjectOwnership(*slot, QJSEngine::CppOwnership);
    return *slot;
  });
}

}  // namespace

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
  g_model = &model;
  g_shell = &shell;
  static bool registered = false;
  if (registered) return;
  registered = true;
  registerSingleton<AppModel>("App", &g_model);
  registerSingleton<RootShell>("Shell", &g_shell);
  qmlRegisterSingletonType<Lang>("OrvuNative", 1, 0, "Lang", [](QQmlEngine*, QJSEngine*) -> Lang* {
    QJSEngine::setObjectOwnership(&Lang::I(), QJSEngine::CppOwnership);
    return &Lang::I();
  });
  QQuickStyle::setStyle(QStringLiteral("Material"));
}

QQuickWindow* loadAppWindow(QQmlApplicationEngine& engine, QStringList* messages) {
  if (messages) {
    QObject::connect(&engine, &QQmlEngine::warnings, &engine, [messages](const QList<QQmlError>& list) {
      for (const QQmlError& e : list) messages->append(e.toString());
    });
  }
  engine.load(QUrl(QStringLiteral("qrc:/Orvu/OrvuApp.qml")));
  if (engine.rootObjects().isEmpty()) return nullptr;
  return qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
}

}  // namespace orvu
