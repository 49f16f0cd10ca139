// The app's window from a cold process to its first frame, drawn offscreen
// with the software renderer: the app's own start-up order (fonts, language,
// engine, controller, the QML window), then it prints "frame" and leaves.
// Built for Linux and for Windows, so one start-up is timed natively and under
// Wine by bench/windows-package. Outside endpoints come from the environment;
// the script points them at 127.0.0.1:1.
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <cstdio>

#include "controllers/vpn_controller.h"
#include "services/lang.h"
#include "platform/app_settings.h"
#include "platform/http_client.h"
#include "platform/preferences.h"
#include "services/inbox_service.h"
#include "services/push_service.h"
#include "services/service_engine.h"
#include "ui/app_model.h"
#include "ui/app_window.h"
#include "ui/root_shell.h"

namespace {
struct NoWifi : orvu::ConnectivitySource {
  std::optional<bool> wifiNow() override { return std::nullopt; }
};
}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QLoggingCategory::setFilterRules(QStringLiteral("default.info=false\ndefault.warning=false"));
  orvu::loadAppFonts();
  const orvu::AppSettings settings = orvu::AppSettings::load();
  orvu::SettingsPreferences prefs;
  orvu::Lang::I().load(prefs);
  orvu::HttpClient http;
  orvu::ServiceEngine engine(prefs);
  orvu::VpnController controller(engine, prefs, http, settings);
  controller.loadPersisted();
  orvu::InboxService inbox(http, settings);
  orvu::PushService push(prefs);
  orvu::AppModel model(controller, inbox, push, prefs, settings);
  NoWifi connectivity;
  orvu::RootShell shell(controller, inbox, connectivity);
  orvu::provideNativeObjects(model, shell);
  QQmlApplicationEngine qml;
  QQuickWindow* win = orvu::loadAppWindow(qml);
  if (!win) return 1;
  QObject::connect(
      win, &QQuickWindow::frameSwapped, &app,
      [] {
        std::printf("frame\n");
        std::fflush(stdout);
        QCoreApplication::quit();
      },
      Qt::SingleShotConnection);
  return app.exec();
}
