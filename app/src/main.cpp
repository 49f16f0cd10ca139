// orvu_vpn: the desktop app.
#include <QCommandLineParser>
#include <QCoroTask>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>
#include <memory>

#include "app_graph.h"
#include "core/display.h"
#include "platform/app_log.h"
#include "platform/app_settings.h"
#include "platform/gui_platform.h"
#include "platform/preferences.h"
#include "platform/sleep_watch.h"
#include "services/diagnostics.h"
#include "services/lang.h"
#include "ui/app_window.h"
#include "ui/single_instance.h"
#include "ui/window_placement.h"

namespace {

// Quitting waits for the shell to take the tunnel down, within a bound.
QCoro::Task<> quitAfterDisconnect(orvu::RootShell* shell) {
  static bool quitting = false;
  if (quitting) co_return;
  quitting = true;
  QTimer bound;
  bound.setSingleShot(true);
  QObject::connect(&bound, &QTimer::timeout, qApp, &QCoreApplication::quit);
  bound.start(std::chrono::seconds(10));
  co_await shell->detach();
  QCoreApplication::quit();
}

// The stored keys first; then a connect, when the user asked for one at start.
QCoro::Task<> loadThenConnect(orvu::VpnController* controller, orvu::StartupModel* startup) {
  co_await controller->loadPersisted();
  co_await startup->connectIfAsked();
}

void bringForward(QWindow* window) {
  window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
  window->show();
  window->raise();
  window->requestActivate();
}

}  // namespace

int main(int argc, char** argv) {
  orvu::chooseGuiPlatform();
  QGuiApplication app(argc, argv);
  orvu::setAppIdentity();

  QCommandLineParser cli;
  cli.setApplicationDescription(QStringLiteral("Orvu VPN"));
  cli.addHelpOption();
  cli.addPositionalArgument(QStringLiteral("link"), QStringLiteral("An orvu: link to act on."));
  const QCommandLineOption minimized(
      QStringLiteral("minimized"),
      QStringLiteral("Start in the notification area, window hidden."));
  cli.addOption(minimized);
  cli.process(app);

  orvu::loadAppFonts();

  // The shell passes a clicked orvu: link as the first argument; anything else
  // there is dropped quietly, and the app still starts or comes forward.
  std::optional<QString> launchLink;
  if (!cli.positionalArguments().isEmpty()) {
    const QString arg = cli.positionalArguments().constFirst();
    if (orvu::isAppLink(arg.toStdString())) launchLink = arg;
  }

  // One app per user: a second start hands its link over and leaves.
  orvu::SingleInstance instance(orvu::SingleInstance::defaultName());
  if (instance.forwardToRunning(launchLink.value_or(QString()))) return 0;
  instance.listen();
  // Only the one running app writes its log; it outlives everything below.
  const std::unique_ptr<orvu::AppLog> log = orvu::startAppLog();

  const orvu::AppSettings settings = orvu::AppSettings::load();
  orvu::SettingsPreferences prefs;
  // The first frame is already in the stored language.
  orvu::Lang::I().setBotUserName(settings.botUserName);
  orvu::Lang::I().load(prefs);
  orvu::logInfo("app", orvu::startupLine(orvu::Lang::I().languageCode()));

  // The service's engine and the system's network information.
  orvu::AppGraph graph({.prefs = prefs, .settings = settings});
  orvu::VpnController& controller = graph.controller();
  orvu::AppModel& model = graph.model();
  orvu::RootShell& shell = graph.shell();
  model.startup().setAutostart(orvu::makeSystemAutostart(QCoreApplication::applicationFilePath()));
  loadThenConnect(&controller, &model.startup());
  graph.provideToQml();

  QQmlApplicationEngine qml;
  QQuickWindow* window = orvu::loadAppWindow(qml, nullptr, false);
  if (!window) return 1;
  orvu::WindowPlacement placement(prefs);
  const bool maximized = placement.restore(*window);
  placement.track(*window);

  QObject::connect(&instance, &orvu::SingleInstance::linkReceived, &shell,
                   [&](const QString& link) {
                     bringForward(window);
                     if (!link.isEmpty()) shell.handleLink(link);
                   });
  orvu::TrayModel& tray = model.tray();
  QObject::connect(&tray, &orvu::TrayModel::openRequested, window,
                   [window] { bringForward(window); });
  QObject::connect(&tray, &orvu::TrayModel::quitRequested, &shell, [&] {
    placement.save();
    quitAfterDisconnect(&shell);
  });

  // Coming back to the foreground after having left it.
  bool wasActive = false;
  QObject::connect(&app, &QGuiApplication::applicationStateChanged, &shell,
                   [&](Qt::ApplicationState state) {
                     if (state != Qt::ApplicationActive) return;
                     if (wasActive)
                       shell.didChangeAppLifecycleState(orvu::RootShell::Lifecycle::resumed);
                     wasActive = true;
                   });
  // Waking from sleep: a tunnel that died meanwhile is noticed at once.
  std::unique_ptr<orvu::SleepWatch> sleep = orvu::makeSystemSleepWatch();
  QObject::connect(sleep.get(), &orvu::SleepWatch::resumed, &controller,
                   [&] { controller.session().onResumed(); });

  QGuiApplication::setQuitOnLastWindowClosed(false);
  QObject::connect(&app, &QGuiApplication::lastWindowClosed, &shell, [&] {
    placement.save();
    quitAfterDisconnect(&shell);
  });

  // Started at sign-in: only the notification-area icon, when the desktop
  // shows one; else a window in the taskbar, so the app is never out of reach.
  if (cli.isSet(minimized)) QMetaObject::invokeMethod(window, "loadTray");
  if (cli.isSet(minimized) && tray.hostAvailable()) {
    tray.setWindowShown(false);
  } else if (cli.isSet(minimized)) {
    window->showMinimized();
  } else if (maximized) {
    window->showMaximized();
  } else {
    window->show();
  }

  shell.initState(launchLink);
  const int status = app.exec();
  orvu::logInfo("app", QStringLiteral("quitting"));
  return status;
}
