// The headless app's cold start: a fresh process that builds the engine and
// the controller over a stored preferences file of 50 keys and runs
// loadPersisted to its end; its resident memory then. Next to it, a bare
// QCoreApplication process. Everything runs in a temp directory with every
// outside endpoint on 127.0.0.1:1 and the service pipe on a path nobody serves.
//
//   orvu_app_start_bench [RUNS]   (default 7)
#include <QCoreApplication>
#include <QCoroTask>
#include <QLoggingCategory>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "controllers/vpn_controller.h"
#include "platform/app_log.h"
#include "platform/app_settings.h"
#include "platform/http_client.h"
#include "platform/preferences.h"
#include "self_spawn.h"
#include "services/diagnostics.h"
#include "services/service_engine.h"

namespace {

using bench::statusKb;
namespace fs = std::filesystem;
constexpr int kKeys = 50;

void reportReady(size_t keys) {
  std::printf("ready %ld %ld %zu\n", statusKb("VmRSS"), statusKb("VmHWM"), keys);
  std::fflush(stdout);
}

int seed(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  orvu::SettingsPreferences prefs;
  QStringList sources;
  for (int i = 0; i < kKeys; ++i) {
    sources << QStringLiteral("vless://6f1c2a3e-1b2c-4d5e-8f90-%1@127.0.0.1:1?type=tcp#Key%20%2")
                   .arg(100000000000LL + i)
                   .arg(i);
  }
  return prefs.setStringList(QStringLiteral("orvu_key_sources"), sources) ? 0 : 1;
}

int headlessApp(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QLoggingCategory::setFilterRules(QStringLiteral("default.info=false\ndefault.warning=false"));
  // The app's log, as the app starts it; ORVU_BENCH_WITHOUT_LOG leaves it out, to compare.
  std::unique_ptr<orvu::AppLog> log;
  if (!qEnvironmentVariableIsSet("ORVU_BENCH_WITHOUT_LOG")) log = orvu::startAppLog();
  orvu::SettingsPreferences prefs;
  orvu::logInfo("app", orvu::startupLine(QStringLiteral("en")));
  orvu::HttpClient http;
  orvu::ServiceEngine engine(prefs);
  orvu::VpnController controller(engine, prefs, http, orvu::AppSettings::load());
  QCoro::waitFor(controller.loadPersisted());
  reportReady(controller.keys().keys().size());
  return 0;
}

int bare(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  reportReady(0);
  return 0;
}

struct Sample {
  double readyMs = -1, exitMs = -1;
  long rssKb = -1, hwmKb = -1;
  size_t keys = 0;
};

// Runs this program in `mode`; times the "ready" line and the exit from the spawn.
Sample spawnSelf(const char* mode) {
  const bench::Spawned run = bench::spawnSelf({mode}, 30, "ready");
  Sample s;
  if (std::sscanf(run.output.c_str(), "ready %ld %ld %zu", &s.rssKb, &s.hwmKb, &s.keys) != 3)
    return s;
  s.readyMs = run.markerMs;
  s.exitMs = run.exitMs;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--seed") == 0) return seed(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--app") == 0) return headlessApp(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--bare") == 0) return bare(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

  const fs::path dir = bench::isolate("orvu-app-start-bench");
  if (dir.empty()) return 1;

  int failures = 0;
  if (std::system((std::string("\"/proc/") + std::to_string(getpid()) + "/exe\" --seed").c_str()) !=
      0) {
    std::fprintf(stderr, "could not write the store\n");
    ++failures;
  }
  std::vector<double> appMs, bareMs;
  std::vector<double> appRss, appHwm, bareRss;
  for (int i = 0; i < runs && failures == 0; ++i) {
    const Sample a = spawnSelf("--app");
    const Sample b = spawnSelf("--bare");
    if (a.readyMs < 0 || a.keys != kKeys || b.exitMs < 0) {
      std::fprintf(stderr, "run %d failed: app %.1f ms with %zu keys, bare %.1f ms\n", i, a.readyMs,
                   a.keys, b.exitMs);
      ++failures;
      break;
    }
    appMs.push_back(a.readyMs);
    appRss.push_back(a.rssKb);
    appHwm.push_back(a.hwmKb);
    bareMs.push_back(b.exitMs);
    bareRss.push_back(b.rssKb);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (failures) return 1;

  std::printf("%d runs, %d stored keys\n", runs, kKeys);
  std::printf(
      "headless app: spawn to loadPersisted done, median %.1f ms; VmRSS %.0f KiB, "
      "VmHWM %.0f KiB\n",
      bench::median(appMs), bench::median(appRss), bench::median(appHwm));
  std::printf("bare QCoreApplication: spawn to exit, median %.1f ms; VmRSS %.0f KiB\n",
              bench::median(bareMs), bench::median(bareRss));
  std::printf("RESULT app_cold_start %.2f ms\nRESULT bare_start %.2f ms\n", bench::median(appMs),
              bench::median(bareMs));
  std::printf("RESULT app_rss %.0f KiB\nRESULT app_hwm %.0f KiB\nRESULT bare_rss %.0f KiB\n",
              bench::median(appRss), bench::median(appHwm), bench::median(bareRss));
  return 0;
}
