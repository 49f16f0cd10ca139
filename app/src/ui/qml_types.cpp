/*
 * Hands the application's long-lived objects to QML as singletons. setNativeObjects stores two
 * borrowed pointers, and the create functions later take their object from them when an engine
 * first needs that singleton. The pointers are used without a null check, so setNativeObjects has
 * to run before QML touches a singleton; Lang alone comes from its own accessor.
 */
#include "ui/qml_types.h"

#include <QJSEngine>

namespace orvu {

namespace {

// Null until setNativeObjects runs. The objects stay the caller's, so they must outlive the
// engines that use them.
AppModel* g_model = nullptr;
RootShell* g_shell = nullptr;

template <typename T>
T* handOver(T* object) {
  // Without this the engine could delete the object as its own when it shuts down.
  QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
  return object;
}

}  // namespace

void setNativeObjects(AppModel& model, RootShell& shell) {
  // Every singleton reads these when an engine first asks for it.
  g_model = &model;
  g_shell = &shell;
}

SessionModel* SessionForeign::create(QQmlEngine*, QJSEngine*) {
  return handOver(&g_model->session());
}
KeysModel* KeysForeign::create(QQmlEngine*, QJSEngine*) { return handOver(&g_model->keys()); }
ServerPanelModel* ServerPanelForeign::create(QQmlEngine*, QJSEngine*) {
  return handOver(&g_model->panel());
}
PlansModel* PlansForeign::create(QQmlEngine*, QJSEngine*) { return handOver(&g_model->plans()); }
InboxModel* InboxForeign::create(QQmlEngine*, QJSEngine*) { return handOver(&g_model->inbox()); }
AccountModel* AccountForeign::create(QQmlEngine*, QJSEngine*) {
  return handOver(&g_model->account());
}
WarpModel* WarpForeign::create(QQmlEngine*, QJSEngine*) { return handOver(&g_model->warp()); }
SettingsModel* SettingsForeign::create(QQmlEngine*, QJSEngine*) {
  return handOver(&g_model->settings());
}
DesktopModel* DesktopForeign::create(QQmlEngine*, QJSEngine*) {
  return handOver(&g_model->desktop());
}
TrayModel* TrayForeign::create(QQmlEngine*, QJSEngine*) { return handOver(&g_model->tray()); }
StartupModel* StartupForeign::create(QQmlEngine*, QJSEngine*) {
  return handOver(&g_model->startup());
}
RootShell* ShellForeign::create(QQmlEngine*, QJSEngine*) { return handOver(g_shell); }
Lang* LangForeign::create(QQmlEngine*, QJSEngine*) { return handOver(&Lang::I()); }

}  // namespace orvu
