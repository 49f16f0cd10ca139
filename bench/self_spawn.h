// Start-up benchmarks run their subject in a fresh copy of themselves: these
// are the shared pieces (the isolated environment, the spawn, the figures).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
inline long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  return -1;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// A temp directory as home and configuration, every outside endpoint on
// 127.0.0.1:1 and the service pipe on a path nobody serves; empty on failure.
inline std::filesystem::path isolate(const char* prefix) {
  std::string dirTemplate = std::string("/tmp/") + prefix + "-XXXXXX";
  if (!mkdtemp(dirTemplate.data())) return {};
  const std::filesystem::path dir = dirTemplate;
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  setenv("ORVU_PIPE", (dir / "no-service").c_str(), 1);
  for (const char* name :
       {"ORVU_BACKEND_BASE_URL", "ORVU_CONNECTIVITY_CHECK_BASE_URL", "ORVU_GEO_IP_PRIMARY_BASE_URL",
        "ORVU_GEO_IP_FALLBACK_BASE_URL", "ORVU_WARP_API_BASE_URL", "ORVU_PRODUCT_SITE_BASE_URL",
        "ORVU_FLAG_IMAGE_BASE_URL", "ORVU_TELEGRAM_LINK_BASE"})
    setenv(name, "http://127.0.0.1:1", 1);
  setenv("ORVU_WARP_DEFAULT_ENDPOINT", "127.0.0.1:1", 1);
  return dir;
}

struct Spawned {
  double markerMs = -1;  // spawn to the first output holding the marker
  double exitMs = -1;    // spawn to a clean exit (status 0)
  std::string output;
};

// Runs `program` with `args` until it exits or `limitSeconds` pass (then it
// is killed), timing `marker` on its standard output from the spawn.
inline Spawned spawnProgram(std::string program, std::vector<std::string> args, int limitSeconds,
                            std::string_view marker) {
  Spawned s;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return s;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv{program.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const auto t0 = Clock::now();
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return s;
  }
  const auto since = [&] {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  char buf[512];
  bool eof = false;
  const auto deadline = t0 + std::chrono::seconds(limitSeconds);
  while (!eof && Clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) {
      eof = true;
      break;
    }
    s.output.append(buf, size_t(n));
    if (s.markerMs < 0 && s.output.find(marker) != std::string::npos) s.markerMs = since();
  }
  if (!eof) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (eof && WIFEXITED(status) && WEXITSTATUS(status) == 0) s.exitMs = since();
  close(out[0]);
  return s;
}

// The same with this program itself.
inline Spawned spawnSelf(std::vector<std::string> args, int limitSeconds, std::string_view marker) {
  return spawnProgram("/proc/self/exe", std::move(args), limitSeconds, marker);
}

// The output's lines.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  return out;
}

}  // namespace bench
