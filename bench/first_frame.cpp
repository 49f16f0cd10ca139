// The app's window from a cold process to its first frame, drawn offscreen
// with the software renderer: the app's own start-up order (fonts, language,
// engine, controller, the QML window), then it prints "frame" and leaves.
// Built for Linux and for Windows, so one start-up is timed natively and under
// Wine by bench/windows-package. Outside endpoints come from the environment;
// the script points them at 127.0.0.1:1.
//
//   orvu_first_frame [--phases]   (--phases: milliseconds since main per step, on stderr)
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <cstdio>
#include <cstring>

#include "app_graph.h"
#include "platform/app_settings.h"
#include "platform/preferences.h"
#include "services/lang.h"
#include "ui/app_window.h"

namespace {
struct NoWifi : orvu::ConnectivitySource {
  std::optional<bool> wifiNow() override { return std::nullopt; }
};

// Where the start-up spends its time, step by step.
struct Phases {
  bool on = false;
  QElapsedTimer clock;
  void mark(const char* what) const {
    if (on) std::fprintf(stderr, "%8.1f ms  %s\n", double(clock.nsecsElapsed()) / 1e6, what);
  }
};
}  // namespace

int main(int argc, char** argv) {
  Phases phases;
  phases.on = argc > 1 && std::strcmp(argv[1], "--phases") == 0;
  phases.clock.start();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  phases.mark("QGuiApplication");
  QLoggingCategory::setFilterRules(QStringLiteral("default.info=false\ndefault.warning=false"));
  orvu::loadAppFonts();
  phases.mark("fonts started");
  const orvu::AppSettings settings = orvu::AppSettings::load();
  orvu::SettingsPreferences prefs;
  orvu::Lang::I().load(prefs);
  phases.mark("settings and language");
  orvu::AppGraph graph(
      {.prefs = prefs, .settings = settings, .connectivity = std::make_unique<NoWifi>()});
  phases.mark("controller and screen objects");
  graph.controller().loadPersisted();
  graph.provideToQml();
  phases.mark("stored keys");
  QQmlApplicationEngine qml;
  QQuickWindow* win = orvu::loadAppWindow(qml, nullptr, false);
  if (!win) return 1;
  phases.mark("QML loaded");
  QObject::connect(
      win, &QQuickWindow::beforeSynchronizing, win, [&] { phases.mark("first sync"); },
      Qt::SingleShotConnection);
  QObject::connect(
      win, &QQuickWindow::afterRendering, win, [&] { phases.mark("first render"); },
      Qt::SingleShotConnection);
  win->show();
  QObject::connect(
      win, &QQuickWindow::frameSwapped, &app,
      [&] {
        phases.mark("frame swapped");
        std::printf("frame\n");
        std::fflush(stdout);
        QCoreApplication::quit();
      },
      Qt::SingleShotConnection);
  return app.exec();
}
