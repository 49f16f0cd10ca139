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

#include "app_graph.h"
#include "platform/app_settings.h"
#include "platform/preferences.h"
#include "services/lang.h"
#include "ui/app_window.h"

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
  orvu::AppGraph graph(
      {.prefs = prefs, .settings = settings, .connectivity = std::make_unique<NoWifi>()});
  graph.controller().loadPersisted();
  graph.provideToQml();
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
