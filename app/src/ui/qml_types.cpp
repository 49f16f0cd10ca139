#include "ui/qml_types.h"

#include <QJSEngine>

namespace orvu {

namespace {

AppModel* g_model = nullptr;
RootShell* g_shell = nullptr;

template <typename T>
T* handOver(T* object) {
  Q_ASSERT_X(object, "OrvuNative", "setNativeObjects must run before the QML loads");
  QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
  return object;
}

}  // namespace

void setNativeObjects(AppModel& model, RootShell& shell) {
  g_model = &model;
  g_shell = &shell;
}

AppModel* AppForeign::create(QQmlEngine*, QJSEngine*) { return handOver(g_model); }
RootShell* ShellForeign::create(QQmlEngine*, QJSEngine*) { return handOver(g_shell); }
Lang* LangForeign::create(QQmlEngine*, QJSEngine*) { return handOver(&Lang::I()); }

}  // namespace orvu
