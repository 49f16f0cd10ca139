// Scenarios that run as the first process of fresh network, PID and mount
// namespaces: routes change only there, no link reaches the host's network,
// and a sweep of /proc sees only the scenario's own processes.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sysrun.h"
#include "tun2socks_stand_in.h"

namespace orvusvc::netns {

// Failures of a scenario that runs in another process, one line each.
class Checks {
 public:
  explicit Checks(int fd) : m_fd(fd) {}
  bool check(bool ok, const std::string& what) {
    if (!ok) {
      std::string line = what + "\n";
      ssize_t n = write(m_fd, line.data(), line.size());
      (void)n;
      m_failed = true;
    }
    return ok;
  }
  bool failed() const { return m_failed; }

 private:
  int m_fd;
  bool m_failed = false;
};

// Runs `scenario` as PID 1 of fresh namespaces and returns its failures. The
// namespaces, and every process left in them, end with it; past `limit` it is
// killed.
inline std::vector<std::string> runIsolated(const std::function<void(Checks&)>& scenario,
                                            std::chrono::seconds limit) {
  using Clock = std::chrono::steady_clock;
  int fds[2];
  if (pipe(fds) != 0) return {"pipe failed"};
  pid_t outer = fork();
  if (outer == 0) {
    close(fds[0]);
    Checks checks(fds[1]);
    if (!checks.check(unshare(CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWNS) == 0,
                      std::string("unshare: ") + strerror(errno))) {
      _exit(1);
    }
    pid_t init = fork();
    if (init == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // A private /proc of the new PID namespace, invisible to the host.
      if (!checks.check(
              mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0,
              std::string("mount /proc: ") + strerror(errno))) {
        _exit(1);
      }
      scenario(checks);
      _exit(checks.failed() ? 1 : 0);
    }
    int status = 0;
    while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
  }
  close(fds[1]);

  std::string text;
  const auto deadline = Clock::now() + limit;
  bool timedOut = false;
  for (char buf[4096];;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd p{fds[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) == 0) {
      timedOut = true;
      break;
    }
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (timedOut) kill(outer, SIGKILL);  // PID 1 follows through its death signal
  int status = 0;
  waitpid(outer, &status, 0);

  std::vector<std::string> failures;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) failures.push_back(line);
  if (timedOut) {
    failures.push_back("the scenario did not finish within " + std::to_string(limit.count()) +
                       " s");
  }
  if (failures.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    failures.push_back("the scenario ended abnormally");
  }
  return failures;
}

// The machine's own network: one veth link whose both ends stay in the
// namespace, and a default route through 192.0.2.254 on it. Empty on success,
// otherwise the command that failed.
inline std::string setUpMachineNetwork(CommandRunner& runner) {
  const std::vector<std::vector<std::string>> steps = {
      {"link", "set", "lo", "up"},
      {"link", "add", "eth-test", "type", "veth", "peer", "name", "eth-peer"},
      {"addr", "add", "192.0.2.1/24", "dev", "eth-test"},
      {"link", "set", "eth-peer", "up"},
      {"link", "set", "eth-test", "up"},
      {"route", "add", "default", "via", "192.0.2.254", "metric", "100"},
  };
  for (const auto& args : steps) {
    CommandOutcome out = runner.run("ip", args);
    if (!out.ok) {
      std::string line = "ip";
      for (const std::string& a : args) line += " " + a;
      return line + " failed: " + out.output;
    }
  }
  return "";
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Live processes (zombies left out) that the kernel or their argv[0] names
// `name`.
inline std::vector<pid_t> processesNamed(const std::string& name) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    std::string cmdline = readText(dir + "/cmdline");
    if (cmdline.empty()) continue;  // zombies and kernel threads
    std::string stat = readText(dir + "/stat");
    size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') continue;
    std::string comm = readText(dir + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    std::string base =
        argv0.substr(argv0.rfind('/') == std::string::npos ? 0 : argv0.rfind('/') + 1);
    if (comm == name || base == name) found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}

// A TCP connection to `address`:`port` succeeds within `limit`; it is closed
// at once.
inline bool tcpConnects(const char* address, int port, std::chrono::milliseconds limit) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &to.sin_addr);
  connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{s, POLLOUT, 0};
  bool ok = false;
  if (poll(&p, 1, static_cast<int>(limit.count())) == 1) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
    ok = err == 0;
  }
  close(s);
  return ok;
}

// Polls `done` every 10 ms for at most `limit`; its last answer.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A SOCKS inbound on the tunnel's port and a direct outbound: all a core needs
// to open the port. Nothing in the tests sends traffic through it.
inline constexpr const char* kCoreConfig =
    R"({"inbounds":[{"port":10087,"protocol":"socks","settings":{"udp":true}}],)"
    R"("outbounds":[{"protocol":"freedom"}]})";

// A program directory holding "xray" (Debian's v2ray under that name, so the
// kernel and argv[0] both say "xray") and the tests' tun2socks stand-in.
inline bool makeProgramDir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  const std::string xray = dir + "/xray", tun = dir + "/tun2socks";
  unlink(xray.c_str());
  if (symlink("/usr/bin/v2ray", xray.c_str()) != 0) return false;
  std::ofstream(tun, std::ios::trunc) << orvu::test::tun2socksStandIn();
  return chmod(tun.c_str(), 0755) == 0;
}

}  // namespace orvusvc::netns
