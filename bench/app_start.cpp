// The headless app's cold start: a fresh process that builds the engine and
// the controller over a stored preferences file of 50 keys and runs
// loadPersisted to its end; its resident memory then. Next to it, a bare
// QCoreApplication process. Everything runs in a temp directory with every
// outside endpoint on 127.0.0.1:1 and the service pipe on a path nobody serves.
//
//   orvu_app_start_bench [RUNS]   (default 7)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "platform/app_settings.h"
#include "platform/http_client.h"
#include "platform/preferences.h"
#include "services/vless_windows_service_engine.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
constexpr int kKeys = 50;

long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  }
  return -1;
}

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
  orvu::SettingsPreferences prefs;
  orvu::HttpClient http;
  orvu::VlessWindowsServiceEngine engine(prefs, http);
  orvu::VpnController controller(engine, prefs, http, orvu::AppSettings::load());
  QCoro::waitFor(controller.loadPersisted());
  reportReady(controller.keys().size());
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
  Sample s;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return s;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  char self[] = "/proc/self/exe";
  std::string modeArg = mode;
  char* args[] = {self, modeArg.data(), nullptr};
  pid_t pid = -1;
  const auto t0 = Clock::now();
  const int spawned = posix_spawn(&pid, self, &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return s;
  }
  std::string text;
  char buf[256];
  const auto deadline = t0 + std::chrono::seconds(30);
  while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  const auto ready = Clock::now();
  if (text.find('\n') == std::string::npos) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  const auto exited = Clock::now();
  close(out[0]);
  if (std::sscanf(text.c_str(), "ready %ld %ld %zu", &s.rssKb, &s.hwmKb, &s.keys) != 3) return s;
  s.readyMs = std::chrono::duration<double, std::milli>(ready - t0).count();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    s.exitMs = std::chrono::duration<double, std::milli>(exited - t0).count();
  }
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--seed") == 0) return seed(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--app") == 0) return headlessApp(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--bare") == 0) return bare(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

  char dirTemplate[] = "/tmp/orvu-app-start-bench-XXXXXX";
  if (!mkdtemp(dirTemplate)) return 1;
  const fs::path dir = dirTemplate;
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("ORVU_PIPE", (dir / "no-service").c_str(), 1);
  for (const char* name :
       {"ORVU_BACKEND_BASE_URL", "ORVU_CONNECTIVITY_CHECK_BASE_URL", "ORVU_GEO_IP_PRIMARY_BASE_URL",
        "ORVU_GEO_IP_FALLBACK_BASE_URL", "ORVU_WARP_API_BASE_URL", "ORVU_PRODUCT_SITE_BASE_URL",
        "ORVU_FLAG_IMAGE_BASE_URL", "ORVU_TELEGRAM_LINK_BASE"}) {
    setenv(name, "http://127.0.0.1:1", 1);
  }
  setenv("ORVU_WARP_DEFAULT_ENDPOINT", "127.0.0.1:1", 1);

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
      std::fprintf(stderr, "run %d failed: app %.1f ms with %zu keys, bare %.1f ms\n", i,
                   a.readyMs, a.keys, b.exitMs);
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
  std::printf("headless app: spawn to loadPersisted done, median %.1f ms; VmRSS %.0f KiB, "
              "VmHWM %.0f KiB\n",
              median(appMs), median(appRss), median(appHwm));
  std::printf("bare QCoreApplication: spawn to exit, median %.1f ms; VmRSS %.0f KiB\n",
              median(bareMs), median(bareRss));
  std::printf("RESULT app_cold_start %.2f ms\nRESULT bare_start %.2f ms\n", median(appMs),
              median(bareMs));
  std::printf("RESULT app_rss %.0f KiB\nRESULT app_hwm %.0f KiB\nRESULT bare_rss %.0f KiB\n",
              median(appRss), median(appHwm), median(bareRss));
  return 0;
}
