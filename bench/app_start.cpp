// The headless app's cold start: a fresh process that builds the engine and
// the controller over a stored preferences file of 50 keys and runs
// loadPersisted to its end; its resident memory then. Next to it, a bare
// QCoreApplication process. Then a store of subscription keys whose host takes
// each connection and never answers (a blocked host): the time from the spawn
// to a usable server list. Everything runs in a temp directory with every
// outside endpoint on 127.0.0.1:1 and the service pipe on a path nobody serves.
//
//   orvu_app_start_bench [RUNS]   (default 7)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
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

#include "controller_graph.h"
#include "platform/app_log.h"
#include "platform/app_settings.h"
#include "platform/preferences.h"
#include "self_spawn.h"
#include "services/diagnostics.h"

namespace {

using bench::statusKb;
namespace fs = std::filesystem;
constexpr int kKeys = 50;
constexpr int kDeadSubscriptions = 10;
constexpr int kServersEach = 20;
// A start that waits on a silent host never ends; this is where it is cut off.
constexpr int kDeadLimitSeconds = 15;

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

// Subscriptions on `port`, with the servers of a fetch made before the host went dark.
int seedDead(int argc, char** argv, int port) {
  QCoreApplication app(argc, argv);
  orvu::SettingsPreferences prefs;
  QStringList sources;
  QJsonObject cache;
  for (int i = 0; i < kDeadSubscriptions; ++i) {
    const QString source = QStringLiteral("http://127.0.0.1:%1/sub/%2").arg(port).arg(i);
    sources << source;
    QJsonArray links;
    for (int j = 0; j < kServersEach; ++j) {
      links.append(QStringLiteral("vless://6f1c2a3e-1b2c-4d5e-8f90-%1@127.0.0.1:1?type=tcp#S%2")
                       .arg(100000000000LL + i * kServersEach + j)
                       .arg(j));
    }
    cache.insert(source, QJsonObject{{"links", links}, {"updated", 1'800'000'000}});
  }
  const bool ok = prefs.setStringList(QStringLiteral("orvu_key_sources"), sources) &&
                  prefs.setString(QStringLiteral("orvu_key_cache"),
                                  QString::fromUtf8(QJsonDocument(cache).toJson()));
  return ok ? 0 : 1;
}

// The app's start over the dead subscriptions, up to a list it can connect from.
int deadHostsApp(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QLoggingCategory::setFilterRules(QStringLiteral("default.info=false\ndefault.warning=false"));
  std::unique_ptr<orvu::AppLog> log = orvu::startAppLog();
  orvu::SettingsPreferences prefs;
  orvu::ControllerGraph graph({.prefs = prefs, .settings = orvu::AppSettings::load()});
  orvu::VpnController& controller = graph.controller();
  QCoro::waitFor(controller.loadPersisted());
  const size_t servers = controller.keys().serversForProtocol().size();
  if (controller.loading() || !controller.keys().selectedServer() || servers == 0) return 1;
  std::printf("usable %zu\n", servers);
  std::fflush(stdout);
  // The fetches still hang on the silent host; nothing more is measured.
  std::_Exit(0);
}

int headlessApp(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QLoggingCategory::setFilterRules(QStringLiteral("default.info=false\ndefault.warning=false"));
  // The app's log, as the app starts it; ORVU_BENCH_WITHOUT_LOG leaves it out, to compare.
  std::unique_ptr<orvu::AppLog> log;
  if (!qEnvironmentVariableIsSet("ORVU_BENCH_WITHOUT_LOG")) log = orvu::startAppLog();
  orvu::SettingsPreferences prefs;
  orvu::logInfo("app", orvu::startupLine(QStringLiteral("en")));
  orvu::ControllerGraph graph({.prefs = prefs, .settings = orvu::AppSettings::load()});
  orvu::VpnController& controller = graph.controller();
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
  if (argc > 2 && std::strcmp(argv[1], "--seed-dead") == 0)
    return seedDead(argc, argv, std::atoi(argv[2]));
  if (argc > 1 && std::strcmp(argv[1], "--app-dead") == 0) return deadHostsApp(argc, argv);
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

  // The blocked host: connections are taken by the kernel's backlog and never answered.
  std::vector<double> deadMs;
  size_t deadServers = 0;
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (failures == 0 && silent >= 0 &&
      bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      listen(silent, 256) == 0 &&
      getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    fs::remove_all(dir / "config");
    const std::string seedDead = std::string("\"/proc/") + std::to_string(getpid()) +
                                 "/exe\" --seed-dead " + std::to_string(ntohs(addr.sin_port));
    if (std::system(seedDead.c_str()) != 0) {
      std::fprintf(stderr, "could not write the dead-host store\n");
      ++failures;
    }
    for (int i = 0; i < runs && failures == 0; ++i) {
      const bench::Spawned run = bench::spawnSelf({"--app-dead"}, kDeadLimitSeconds, "usable");
      if (run.markerMs < 0 || std::sscanf(run.output.c_str(), "usable %zu", &deadServers) != 1) {
        std::printf("dead hosts: no usable server list within %d s\n", kDeadLimitSeconds);
        std::printf("RESULT app_usable_dead_hosts_timeout %d s\n", kDeadLimitSeconds);
        break;
      }
      deadMs.push_back(run.markerMs);
    }
  } else if (failures == 0) {
    std::fprintf(stderr, "no silent socket\n");
    ++failures;
  }
  if (silent >= 0) close(silent);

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
  if (!deadMs.empty()) {
    std::printf(
        "dead hosts: %d subscriptions of %d servers, spawn to a usable list of %zu, median "
        "%.1f ms\n",
        kDeadSubscriptions, kServersEach, deadServers, bench::median(deadMs));
    std::printf("RESULT app_usable_dead_hosts %.2f ms\n", bench::median(deadMs));
  }
  return 0;
}
