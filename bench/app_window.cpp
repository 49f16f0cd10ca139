// The app's window: cold start to the first frame, drawn offscreen, in a fresh
// process that runs the app's own start-up over a store of 100 keys; resident
// memory once those keys are on screen; and the process's CPU while connected,
// when only the session clock ticks. Next to it, a bare QGuiApplication with an
// empty window. Everything runs in a temp directory with every outside endpoint
// on 127.0.0.1:1 and the service pipe on a path nobody serves.
//
//   orvu_app_window_bench [RUNS] [CONNECTED_SECONDS]   (default 7 and 20)
//   orvu_app_window_bench --compare OTHER_BENCH [ROUNDS]   (default 8)
// The second form sets another build of this program beside this one: in each
// round the other build's window, this build's window and a bare window, in
// turn (which of the two builds goes first alternates), over the same store.
#include "ui/app_window.h"

#include <sys/resource.h>

#include <QCoroTask>
#include <QCoroTimer>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "app_graph.h"
#include "platform/app_log.h"
#include "platform/app_settings.h"
#include "platform/preferences.h"
#include "self_spawn.h"
#include "services/diagnostics.h"
#include "services/lang.h"
#include "support/fake_engine.h"

namespace {

using bench::Clock;
using bench::statusKb;
namespace fs = std::filesystem;
// Seeding, the wait in window() and the checks on each sample all use this number. A window that
// reports another count fails its round, and in --compare that holds for the other build too.
constexpr int kKeys = 100;

// User and system time of the whole process, so Qt's own threads count along with the main one.
// Only the difference of two calls means anything here: 2 s and 500000 us make 2.5.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int seed(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  orvu::SettingsPreferences prefs;
  QStringList sources;
  // The number fills the last twelve digits of the id, so no two keys are equal: 100000000000 for
  // the first, 100000000099 for the last. Each arg() replaces the lowest marker left: first %1,
  // then %2. The %20 also reads as a marker but outlasts both calls and stays an encoded space; a
  // third arg() would overwrite it.
  for (int i = 0; i < kKeys; ++i)
    sources << QStringLiteral("vless://6f1c2a3e-1b2c-4d5e-8f90-%1@127.0.0.1:1?type=tcp#Key%20%2")
                   .arg(100000000000LL + i)
                   .arg(i);
  return prefs.setStringList(QStringLiteral("orvu_key_sources"), sources) ? 0 : 1;
}

// Answers neither yes nor no, which keeps the state of the machine's real network out of the
// measurement.
struct NoWifi : orvu::ConnectivitySource {
  std::optional<bool> wifiNow() override { return std::nullopt; }
};

// The app's own start-up order, with the window drawn offscreen.
int window(int argc, char** argv, int connectedSeconds) {
  // Has to come before the QGuiApplication, whose constructor picks the platform plugin.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QLoggingCategory::setFilterRules(QStringLiteral("default.info=false\ndefault.warning=false"));
  // The app's log, as the app starts it; ORVU_BENCH_WITHOUT_LOG leaves it out, to compare.
  std::unique_ptr<orvu::AppLog> log;
  if (!qEnvironmentVariableIsSet("ORVU_BENCH_WITHOUT_LOG")) log = orvu::startAppLog();
  orvu::loadAppFonts();
  const orvu::AppSettings settings = orvu::AppSettings::load();
  orvu::SettingsPreferences prefs;
  orvu::Lang::I().load(prefs);
  orvu::logInfo("app", orvu::startupLine(orvu::Lang::I().languageCode()));
  // Connects at once and then only reports, so the measured CPU is the
  // window's and the controller's own.
  auto engine = std::make_unique<FakeEngine>();
  engine->unlistedPing = 42;
  orvu::AppGraph graph({.prefs = prefs,
                        .settings = settings,
                        .engine = std::move(engine),
                        .connectivity = std::make_unique<NoWifi>()});
  orvu::VpnController& controller = graph.controller();
  // Not awaited: the window is built while the load may still be going on, and the coroutine below
  // polls for its end.
  controller.loadPersisted();
  graph.provideToQml();
  // Declared after the graph, so it is destroyed first, while the objects the graph gave to QML
  // still exist.
  QQmlApplicationEngine qml;
  QQuickWindow* win = orvu::loadAppWindow(qml);
  // No line has been printed by now, so the parent sees no first-frame time and counts the run as
  // failed.
  if (!win) return 1;
  bool first = true;
  // The signal comes with every frame, but only the first one is the marker the parent times.
  // Without the flush the line could sit in stdout's buffer and the time would come out too long.
  QObject::connect(win, &QQuickWindow::frameSwapped, win, [&] {
    if (!first) return;
    first = false;
    std::printf("frame\n");
    std::fflush(stdout);
  });
  // Once the stored keys are on screen: the memory, then the connected CPU.
  QTimer::singleShot(0, [&] {
    // The pointers and the seconds are parameters, not captures. Parameters are copied into the
    // coroutine's frame, while captures would live in the lambda object, which is gone once the
    // first co_await returns to the event loop.
    [](orvu::VpnController* c, QQuickWindow* w, int seconds) -> QCoro::Task<> {
      // Looks again every 20 ms and leaves the event loop free in between, so loading and drawing
      // go on. There is no limit here; if the keys never come, the parent's time limit has to end
      // the run.
      while (c->loading() || c->keys().keys().size() < size_t(kKeys)) {
        QTimer t;
        t.setSingleShot(true);
        t.start(20);
        co_await t;
      }
      QTimer settle;
      settle.setSingleShot(true);
      settle.start(500);
      co_await settle;
      // Forces a full render with the keys in place before the memory is read. The image itself is
      // dropped.
      w->grabWindow();
      std::printf("ready %ld %ld %zu\n", statusKb("VmRSS"), statusKb("VmHWM"),
                  c->keys().keys().size());
      std::fflush(stdout);
      // The first-frame runs pass 0 and end here without connecting.
      if (seconds > 0) {
        co_await c->session().connectTunnel();
        // Two seconds after the connect, so its own work stays out of the measured span.
        QTimer warm;
        warm.setSingleShot(true);
        warm.start(2000);
        co_await warm;
        const double cpu0 = cpuSeconds();
        const auto t0 = Clock::now();
        QTimer span;
        span.setSingleShot(true);
        span.start(seconds * 1000);
        co_await span;
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        // Divides by the time that really passed, as a timer can fire late: 0.05 s of CPU over 20
        // s prints 0.2500. The state is read at the end of the span, so a session that is down by
        // then makes the parent reject the figure.
        std::printf("cpu %.4f %s\n", 100.0 * (cpuSeconds() - cpu0) / wall,
                    c->session().connected() ? "connected" : "not-connected");
        std::fflush(stdout);
      }
      QCoreApplication::quit();
    }(&controller, win, connectedSeconds);
  });
  return app.exec();
}

// Prints the same two lines as window(), with 0 keys, so one parser serves both. Its memory is
// read at the first frame, with no settling time.
int bare(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QQuickWindow win;
  win.resize(420, 860);
  win.setColor(Qt::black);
  QObject::connect(&win, &QQuickWindow::frameSwapped, &app, [] {
    std::printf("frame\nready %ld %ld 0\n", statusKb("VmRSS"), statusKb("VmHWM"));
    std::fflush(stdout);
    QCoreApplication::quit();
  });
  win.show();
  return app.exec();
}

// The negative defaults mean that the child never printed the figure; the callers test for them.
struct Sample {
  double frameMs = -1;
  long rssKb = -1, hwmKb = -1;
  size_t keys = 0;
  double cpuPercent = -1;
  bool connected = false;
};

Sample spawnSample(std::string program, std::vector<std::string> args, int limitSeconds) {
  const bench::Spawned run =
      bench::spawnProgram(std::move(program), std::move(args), limitSeconds, "frame");
  Sample s;
  s.frameMs = run.markerMs;
  // A line that does not match leaves the fields as they were, so both patterns can be tried on
  // every line. The state is compared as a whole word because "not-connected" also contains
  // "connected".
  for (const std::string& line : bench::lines(run.output)) {
    std::sscanf(line.c_str(), "ready %ld %ld %zu", &s.rssKb, &s.hwmKb, &s.keys);
    char state[32] = {};
    if (std::sscanf(line.c_str(), "cpu %lf %31s", &s.cpuPercent, state) == 2)
      s.connected = std::strcmp(state, "connected") == 0;
  }
  return s;
}

Sample spawnSelf(std::vector<std::string> args, int limitSeconds) {
  return spawnSample("/proc/self/exe", std::move(args), limitSeconds);
}

// std::system goes through a shell, where /proc/self would no longer name this program, hence the
// path by process id. Both callers first set up the temp directory with bench::isolate.
bool writeStore() {
  return std::system(
             (std::string("\"/proc/") + std::to_string(getpid()) + "/exe\" --seed").c_str()) == 0;
}

// Medians of `rounds` alternating rounds of `other` (an earlier build of this
// program) and this build, each round with a bare window of its own.
int compare(const std::string& other, int rounds) {
  const fs::path dir = bench::isolate("orvu-app-window-compare");
  if (dir.empty()) return 1;
  int failures = writeStore() ? 0 : 1;
  std::vector<double> otherMs, otherRss, newMs, newRss, bareMs, bareRss;
  for (int i = 0; i < rounds && failures == 0; ++i) {
    Sample o, n;
    for (int turn = 0; turn < 2; ++turn) {
      // In round 0 the other build goes first, in round 1 this build, and so on, so neither always
      // gains from what the earlier run left in the caches. Exactly one turn of each round goes to
      // each build.
      if ((turn == 0) == (i % 2 == 0))
        o = spawnSample(other, {"--window", "0"}, 30);
      else
        n = spawnSelf({"--window", "0"}, 30);
    }
    const Sample b = spawnSelf({"--bare"}, 30);
    // One incomplete sample ends the whole comparison, so the six lists stay equally long and no
    // median rests on a partial round.
    if (o.frameMs < 0 || o.keys != kKeys || n.frameMs < 0 || n.keys != kKeys || b.frameMs < 0) {
      std::fprintf(stderr,
                   "round %d failed: %.1f ms (%zu keys), %.1f ms (%zu keys), bare %.1f ms\n", i,
                   o.frameMs, o.keys, n.frameMs, n.keys, b.frameMs);
      ++failures;
      break;
    }
    otherMs.push_back(o.frameMs);
    otherRss.push_back(double(o.rssKb));
    newMs.push_back(n.frameMs);
    newRss.push_back(double(n.rssKb));
    bareMs.push_back(b.frameMs);
    bareRss.push_back(double(b.rssKb));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (failures) return 1;
  // The bare window is the unit of the "x bare" columns: 300 ms against a bare 100 ms prints
  // 3.00x.
  const double bm = bench::median(bareMs), br = bench::median(bareRss);
  std::printf("%d alternating rounds, %d stored keys, drawn offscreen\n", rounds, kKeys);
  std::printf("%-16s %12s %8s %14s %8s\n", "", "first frame", "x bare", "VmRSS", "x bare");
  for (const auto& [name, ms, rss] :
       {std::tuple{"earlier build", &otherMs, &otherRss}, std::tuple{"this build", &newMs, &newRss},
        std::tuple{"bare window", &bareMs, &bareRss}}) {
    const double m = bench::median(*ms), r = bench::median(*rss);
    std::printf("%-16s %9.1f ms %7.2fx %10.0f KiB %7.2fx\n", name, m, m / bm, r, r / br);
  }
  std::printf("RESULT compare_earlier_first_frame %.2f ms\nRESULT compare_first_frame %.2f ms\n",
              bench::median(otherMs), bench::median(newMs));
  std::printf("RESULT compare_bare_first_frame %.2f ms\n", bm);
  std::printf("RESULT compare_earlier_rss %.0f KiB\nRESULT compare_rss %.0f KiB\n",
              bench::median(otherRss), bench::median(newRss));
  std::printf("RESULT compare_bare_rss %.0f KiB\n", br);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The path is made absolute before compare() calls bench::isolate, so a relative one is resolved
  // against the directory the program was started in. The child modes below also return before any
  // isolate call and work on the store the parent prepared.
  if (argc > 2 && std::strcmp(argv[1], "--compare") == 0)
    return compare(fs::absolute(argv[2]).string(), argc > 3 ? std::max(1, std::atoi(argv[3])) : 8);
  if (argc > 1 && std::strcmp(argv[1], "--seed") == 0) return seed(argc, argv);
  if (argc > 2 && std::strcmp(argv[1], "--window") == 0)
    return window(argc, argv, std::atoi(argv[2]));
  if (argc > 1 && std::strcmp(argv[1], "--bare") == 0) return bare(argc, argv);
  // atoi gives 0 for text that is not a number, which becomes one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int connectedSeconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;

  const fs::path dir = bench::isolate("orvu-app-window-bench");
  if (dir.empty()) return 1;

  int failures = 0;
  if (!writeStore()) {
    std::fprintf(stderr, "could not write the store\n");
    ++failures;
  }
  std::vector<double> appMs, appRss, appHwm, bareMs, bareRss;
  for (int i = 0; i < runs && failures == 0; ++i) {
    const Sample a = spawnSelf({"--window", "0"}, 30);
    const Sample b = spawnSelf({"--bare"}, 30);
    if (a.frameMs < 0 || a.keys != kKeys || b.frameMs < 0) {
      std::fprintf(stderr, "run %d failed: first frame %.1f ms with %zu keys, bare %.1f ms\n", i,
                   a.frameMs, a.keys, b.frameMs);
      ++failures;
      break;
    }
    appMs.push_back(a.frameMs);
    appRss.push_back(double(a.rssKb));
    appHwm.push_back(double(a.hwmKb));
    bareMs.push_back(b.frameMs);
    bareRss.push_back(double(b.rssKb));
  }
  Sample connected;
  if (!failures) {
    // One run only, so this figure is no median. The 40 s on top leave room for the start, the
    // settling, the connect and the warm-up: 20 connected seconds get a limit of 60.
    connected = spawnSelf({"--window", std::to_string(connectedSeconds)}, connectedSeconds + 40);
    if (connected.cpuPercent < 0 || !connected.connected) {
      std::fprintf(stderr, "the connected run gave no figure\n");
      ++failures;
    }
  }
  // Comes before the failure check, so a failed run also removes its directory; with the error
  // code, a failed removal does not throw.
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (failures) return 1;

  std::printf("%d runs, %d stored keys, drawn offscreen\n", runs, kKeys);
  std::printf(
      "app window: spawn to first frame, median %.1f ms; with the keys on screen VmRSS "
      "%.0f KiB, VmHWM %.0f KiB\n",
      bench::median(appMs), bench::median(appRss), bench::median(appHwm));
  std::printf(
      "bare QGuiApplication + empty window: spawn to first frame, median %.1f ms; VmRSS "
      "%.0f KiB\n",
      bench::median(bareMs), bench::median(bareRss));
  std::printf("connected, session clock ticking: %.3f %% of one core over %d s\n",
              connected.cpuPercent, connectedSeconds);
  std::printf("RESULT window_first_frame %.2f ms\nRESULT bare_window_first_frame %.2f ms\n",
              bench::median(appMs), bench::median(bareMs));
  std::printf(
      "RESULT window_rss %.0f KiB\nRESULT window_hwm %.0f KiB\nRESULT bare_window_rss %.0f KiB\n",
      bench::median(appRss), bench::median(appHwm), bench::median(bareRss));
  std::printf("RESULT window_connected_cpu %.4f %%\n", connected.cpuPercent);
  return 0;
}
