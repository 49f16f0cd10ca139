// The real orvusvc program in namespaces that the test program made for
// itself: a copy of it beside a core and a tun2socks stand-in, each of which
// can be held at its start, an `ip` in front of iproute2's that can be held at
// one command, and the service's JSON-lines protocol spoken raw.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "netns_scenario.h"

namespace orvusvc::netns {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* kServer = "203.0.113.7";  // only ever looked up in routing tables

// ---- the program's own namespaces ----

inline pid_t g_namespaceChild = -1;

// Runs the rest of the program as the first process of fresh network, PID and
// mount namespaces: routes change only there, no link reaches the host, and a
// sweep of /proc sees only this program's processes. False when that is not
// possible (not root) or not needed (listing tests). Call it before any
// thread starts.
inline bool isolateThisProgram(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return false;
  }
  if (geteuid() != 0) return false;
  if (unshare(CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWNS) != 0) {
    std::perror("unshare");
    std::exit(1);
  }
  g_namespaceChild = fork();
  if (g_namespaceChild < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (g_namespaceChild > 0) {
    // A stop from ctest's time limit reaches the namespaces' first process.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      signal(sig, [](int) { kill(g_namespaceChild, SIGKILL); });
    }
    int status = 0;
    while (waitpid(g_namespaceChild, &status, 0) < 0 && errno == EINTR) {
    }
    std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    std::perror("mount /proc");
    std::exit(1);
  }
  return true;
}

// Orphans (children of a killed service) come to this first process.
inline void reapOrphans() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// ---- the protocol ----

// Opens the service's socket; -1 when nothing listens. Reads time out after `limit`.
inline int dialService(const std::string& socketPath, std::chrono::seconds limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval t{static_cast<time_t>(limit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request on an open connection; the answer's line without "\n", or none
// when the connection failed or ended first.
inline std::optional<std::string> requestOn(int fd, const Json& request) {
  const std::string line = request.dump() + "\n";
  if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return std::nullopt;
  }
  // One byte at a time, so nothing of a later answer is read ahead.
  std::string answer;
  for (char ch;;) {
    const ssize_t n = recv(fd, &ch, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (ch == '\n') return answer;
    answer += ch;
  }
}

inline std::optional<Json> ask(const std::string& socketPath, const Json& request,
                               std::chrono::seconds limit = 30s) {
  const int fd = dialService(socketPath, limit);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> line = requestOn(fd, request);
  close(fd);
  if (!line) return std::nullopt;
  Json answer = Json::parse(*line, nullptr, false);
  if (!answer.is_object()) return std::nullopt;
  return answer;
}

inline std::string field(const std::optional<Json>& answer, const char* key) {
  if (!answer || !answer->contains(key) || !(*answer)[key].is_string()) return "(none)";
  return (*answer)[key].get<std::string>();
}

// ---- the network left behind ----

inline std::string ipShow(const std::vector<std::string>& args) {
  SystemRunner runner(10s);
  return runner.runOut("ip", args);
}

// One line for each route (the server's host route included), IPv6 block or
// tunnel program that a tunnel leaves; empty when there is none. Programs get
// a moment to die of their SIGKILL.
inline std::vector<std::string> leftovers() {
  std::vector<std::string> left;
  std::vector<std::string> v4 = {"0.0.0.0/1", "128.0.0.0/1", std::string(kServer) + "/32"};
  for (const std::string& prefix : v4) {
    std::string route = ipShow({"-4", "route", "show", "exact", prefix});
    if (!route.empty()) left.push_back("route " + prefix + ": " + route);
  }
  for (const char* prefix : {"::/1", "8000::/1"}) {
    std::string route = ipShow({"-6", "route", "show", "exact", prefix});
    if (!route.empty()) left.push_back("IPv6 route " + std::string(prefix) + ": " + route);
  }
  for (const char* name : {"xray", "tun2socks"}) {
    eventually(
        [&] {
          reapOrphans();
          return processesNamed(name).empty();
        },
        3s);
    for (pid_t pid : processesNamed(name)) {
      left.push_back(std::string(name) + " process " + std::to_string(pid));
    }
  }
  return left;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "\n  " + line;
  return text;
}

// The half-default routes point into the adapter, as a connected tunnel's do.
inline bool routedIntoTunnel() {
  for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/1"}) {
    if (ipShow({"-4", "route", "show", "exact", prefix}).find("dev Orvu") == std::string::npos) {
      return false;
    }
  }
  return true;
}

inline bool ipv6Blocked() {
  return ipShow({"-6", "route", "show", "exact", "::/1", "type", "unreachable"}).size() > 0 &&
         ipShow({"-6", "route", "show", "exact", "8000::/1", "type", "unreachable"}).size() > 0;
}

// ---- the service ----

// Holds the program @NAME@ at its start while the file hold-@NAME@ exists, and
// says where it waits in at-@NAME@ (written whole, then renamed).
// The service's question of the core's version is never held, only a start.
inline constexpr const char* kShellGate =
    R"sh(if [ "$*" != version ] && [ -e '@G@/hold-@NAME@' ]; then
  echo $$ > '@G@/at-@NAME@.'$$; mv '@G@/at-@NAME@.'$$ '@G@/at-@NAME@'
  while [ -e '@G@/hold-@NAME@' ]; do sleep 0.02; done
fi
)sh";

inline constexpr const char* kPythonGate = R"sh(import os, time
if os.path.exists('@G@/hold-@NAME@'):
    open('@G@/at-@NAME@.%d' % os.getpid(), 'w').write(str(os.getpid()))
    os.rename('@G@/at-@NAME@.%d' % os.getpid(), '@G@/at-@NAME@')
    while os.path.exists('@G@/hold-@NAME@'):
        time.sleep(0.02)
)sh";

// The core is Debian's v2ray; argv[0] stays ".../xray", as the sweep knows it.
inline constexpr const char* kCoreFront = R"sh(exec -a "$0" /usr/bin/v2ray "$@"
)sh";

// In front of iproute2's ip: holds only a command that contains hold-ip's text.
inline constexpr const char* kIpFront = R"sh(#!/bin/sh
if [ -e '@G@/hold-ip' ]; then
  case "$*" in
    *"$(cat '@G@/hold-ip')"*)
      echo $$ > '@G@/at-ip.'$$; mv '@G@/at-ip.'$$ '@G@/at-ip'
      while [ -e '@G@/hold-ip' ]; do sleep 0.02; done ;;
  esac
fi
exec @IP@ "$@"
)sh";

// One orvusvc in service mode (as its unit starts it) with its own program,
// data and gate directories. The gates: a file "hold-NAME" holds the program
// NAME ("xray", "tun2socks", or "ip" at a command containing the file's text)
// at its start; it writes its process id to "at-NAME" while it waits.
class ServiceUnderTest {
 public:
  ServiceUnderTest() {
    char dir[] = "/tmp/orvusvc-netns-XXXXXX";
    if (mkdtemp(dir) != nullptr) m_root = dir;
  }
  ~ServiceUnderTest() {
    if (m_pid > 0) kill9();
    // Only inside the program's own namespaces is every such process ours.
    if (m_prepared) {
      for (const char* name : {"xray", "tun2socks"}) {
        for (pid_t pid : processesNamed(name)) kill(pid, SIGKILL);
      }
      reapOrphans();
    }
    std::error_code ec;
    if (!m_root.empty()) std::filesystem::remove_all(m_root, ec);
  }

  // Call only inside the program's own namespaces (isolateThisProgram).
  // The machine's network, a persistent "Orvu" adapter (so routes into it
  // outlive a killed stand-in and only our deletions or the sweep remove them),
  // and the program directory. Empty on success, else what failed.
  std::string prepare() {
    namespace fs = std::filesystem;
    if (m_root.empty()) return "mkdtemp failed";
    m_prepared = true;
    SystemRunner runner(10s);
    if (ipShow({"link", "show", "dev", "eth-test"}).empty()) {
      if (std::string failed = setUpMachineNetwork(runner); !failed.empty()) return failed;
    }
    if (ipShow({"link", "show", "dev", "Orvu"}).empty() &&
        !runner.run("ip", {"tuntap", "add", "dev", "Orvu", "mode", "tun"}).ok) {
      return "ip tuntap add dev Orvu failed";
    }
    for (const char* sub : {"program", "data", "gates", "path"}) {
      fs::create_directories(m_root + "/" + sub);
    }
    std::error_code ec;
    fs::copy_file(ORVUSVC_PATH, program() + "/orvusvc", ec);
    if (ec) return "copy of orvusvc: " + ec.message();
    std::string realIp;
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (access(candidate, X_OK) == 0) {
        realIp = candidate;
        break;
      }
    }
    if (realIp.empty()) return "no ip program";
    std::string standIn = orvu::test::tun2socksStandIn();
    standIn.insert(standIn.find('\n') + 1, kPythonGate);
    auto filled = [&](std::string text, const std::string& name) {
      for (const auto& [mark, value] : {std::pair<std::string, std::string>{"@G@", gates()},
                                        {"@NAME@", name},
                                        {"@IP@", realIp}}) {
        for (size_t at; (at = text.find(mark)) != std::string::npos;) {
          text.replace(at, mark.size(), value);
        }
      }
      return text;
    };
    const std::pair<std::string, std::string> files[] = {
        {program() + "/xray",
         filled(std::string("#!/bin/bash\n") + kShellGate + kCoreFront, "xray")},
        {program() + "/tun2socks", filled(standIn, "tun2socks")},
        {m_root + "/path/ip", filled(kIpFront, "ip")},
    };
    for (const auto& [path, text] : files) {
      std::ofstream(path, std::ios::trunc) << text;
      if (chmod(path.c_str(), 0755) != 0) return "chmod " + path;
    }
    if (chmod((program() + "/orvusvc").c_str(), 0755) != 0) return "chmod orvusvc";
    return "";
  }

  // Starts the service and waits until it answers; empty on success.
  std::string start() {
    const std::string out = m_root + "/orvusvc.out";
    std::vector<std::string> env = {"ORVU_DATA_DIR=" + data(), "ORVU_PIPE=" + socket(),
                                    "INVOCATION_ID=orvusvc-netns-test",
                                    "PATH=" + m_root + "/path:/usr/sbin:/usr/bin:/sbin:/bin"};
    std::vector<std::string> argv = {program() + "/orvusvc"};
    std::vector<char*> cargv, cenv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const int rc = posix_spawn(&m_pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      m_pid = -1;
      return std::string("spawn orvusvc: ") + strerror(rc);
    }
    // The socket exists a moment before it listens.
    const bool answered = eventually(
        [&] {
          return !alive() || field(ask({{"op", "status"}}, 2s), "state") != "(none)";
        },
        10s);
    if (!alive()) return "orvusvc ended at start: " + readText(out);
    if (!answered) return "orvusvc never answered: " + readText(out);
    return "";
  }

  bool alive() const {
    if (m_pid <= 0) return false;
    const std::string stat = readText("/proc/" + std::to_string(m_pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
  }

  void kill9() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

  // SIGTERM, as the service manager stops it; its exit code, or -1.
  int stop(std::chrono::seconds limit) {
    if (m_pid <= 0) return -1;
    kill(m_pid, SIGTERM);
    int status = 0;
    const bool ended = eventually([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, limit);
    if (!ended) kill9();
    m_pid = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::optional<Json> ask(const Json& request, std::chrono::seconds limit = 30s) const {
    return netns::ask(socket(), request, limit);
  }
  std::optional<Json> connect() const {
    return ask(
        {{"op", "connect"}, {"config", kCoreConfig}, {"serverIp", kServer}, {"label", "netns"}},
        60s);
  }

  void hold(const std::string& name, const std::string& text = "held") {
    std::remove((gates() + "/at-" + name).c_str());
    std::ofstream(gates() + "/hold-" + name, std::ios::trunc) << text;
  }
  void release(const std::string& name) { std::remove((gates() + "/hold-" + name).c_str()); }
  // The process that waits at the gate, or -1 when none came within `limit`.
  pid_t heldAt(const std::string& name, std::chrono::milliseconds limit) const {
    pid_t pid = -1;
    eventually(
        [&] {
          pid = std::atoi(readText(gates() + "/at-" + name).c_str());
          return pid > 0;
        },
        limit);
    return pid > 0 ? pid : -1;
  }

  pid_t pid() const { return m_pid; }
  std::string program() const { return m_root + "/program"; }
  std::string data() const { return m_root + "/data"; }
  std::string gates() const { return m_root + "/gates"; }
  std::string socket() const { return m_root + "/orvu.sock"; }
  std::string log() const { return readText(data() + "/service.log"); }

 private:
  std::string m_root;
  pid_t m_pid = -1;
  bool m_prepared = false;
};

// Set by main once the program runs in its own namespaces.
inline bool g_isolated = false;

// A service started before each test; its log's end is printed when one fails.
class RunningServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_isolated) GTEST_SKIP() << "needs root for private network, PID and mount namespaces";
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/v2ray")) << "Debian's v2ray is the core here";
    ASSERT_EQ(m_svc.prepare(), "");
    ASSERT_EQ(m_svc.start(), "");
  }
  void TearDown() override {
    if (!HasFailure()) return;
    const std::string log = m_svc.log();
    std::fprintf(stderr, "service.log (last 8 kB):\n%s\n",
                 log.substr(log.size() > 8192 ? log.size() - 8192 : 0).c_str());
  }

  ServiceUnderTest m_svc;
};

// ---- the service's own figures ----

inline size_t entriesIn(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

struct ProcessFigures {
  size_t fds = 0;
  size_t threads = 0;
  long rssKb = 0;
};

inline ProcessFigures figuresOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  ProcessFigures f;
  f.fds = entriesIn(dir + "/fd");
  f.threads = entriesIn(dir + "/task");
  std::istringstream status(readText(dir + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) f.rssKb = std::atol(line.c_str() + 6);
  }
  return f;
}

}  // namespace orvusvc::netns
