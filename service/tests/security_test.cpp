// Who may reach the running service over its Linux socket, and what a socket
// name taken before start-up does to it. The service runs as the first process
// of its own network, PID and mount namespaces, so its start-up sweep touches
// nothing of the host, and it reads a group list of the test's own making.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = ORVUSVC_PATH;
const std::string kNobody = "65534";  // user and group "nobody"

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// A fresh directory that other users may pass through, removed with its contents.
class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    m_path = fs::temp_directory_path() /
             ("orvusvc-sec-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    fs::create_directories(m_path);
    fs::permissions(m_path, fs::perms(0755));
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

struct Outcome {
  std::optional<int> exitCode;  // none when it had to be killed
  std::string out;
};

// Starts `argv` with exactly `env`, its output to files under `dir`.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& dir) {
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> cargv, cenv;
  for (auto& s : a) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  for (auto& s : e) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The exit code of `pid` once it ends within `limit`; killed and none otherwise.
std::optional<int> waitOrKill(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  const bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return std::nullopt;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One status request over the socket at `path`, as the test's own user (root).
std::string askAsRoot(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  const std::string line = "{\"op\":\"status\"}\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    char c = 0;
    while (recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
  }
  close(fd);
  return answer;
}

// The same request from another user: prints the answer line, or the errno
// name of a failed connect and exits 3.
constexpr const char* kClientScript = R"(import errno, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(5)
try:
    s.connect(sys.argv[1])
except OSError as e:
    print(errno.errorcode.get(e.errno, e.errno))
    sys.exit(3)
s.sendall(b'{"op":"status"}\n')
print(s.makefile('rb').readline().decode().rstrip('\n'))
)";

Outcome askAs(const std::string& path, const std::string& groups, const fs::path& dir) {
  std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + kNobody, "--regid=" + kNobody};
  argv.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
  argv.insert(argv.end(), {"/usr/bin/python3", "-c", kClientScript, path});
  fs::create_directories(dir);
  const pid_t pid = start(argv, {"PATH=/usr/bin:/bin"}, dir);
  if (pid < 0) return {};
  Outcome r{waitOrKill(pid, 20s), readText(dir / "out")};
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r;
}

// A group id that names no group here.
gid_t unusedGid() {
  gid_t gid = 42420;
  while (getgrgid(gid) != nullptr) ++gid;
  return gid;
}

// orvusvc in debug mode, in namespaces of its own, reading `groupFile` as
// /etc/group. Killed with its namespaces at destruction.
class Service {
 public:
  Service(const fs::path& dir, const fs::path& groupFile) : m_dir(dir) {
    fs::create_directories(dir / "svc");
    const std::string script = "mount --bind \"$0\" /etc/group && exec \"$1\" debug";
    m_pid = start({"/usr/bin/unshare", "--net", "--pid", "--fork", "--kill-child", "--mount-proc",
                   "--", "/bin/sh", "-c", script, groupFile.string(), kProgram},
                  {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "ORVU_DATA_DIR=" + (dir / "data").string(),
                   "ORVU_PIPE=" + socket()},
                  dir / "svc");
  }
  ~Service() {
    if (m_pid > 0 && !m_exit) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }

  std::string socket() const { return (m_dir / "run" / "orvu.sock").string(); }
  std::string out() const { return readText(m_dir / "svc" / "out"); }
  std::string err() const { return readText(m_dir / "svc" / "err"); }

  // Until the service answers at its socket, or has ended.
  bool serving() {
    return eventually([&] { return !askAsRoot(socket()).empty() || ended(); }, 30s) && !ended();
  }
  bool ended() {
    if (m_exit) return true;
    int status = 0;
    if (m_pid <= 0 || waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
    m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  std::optional<int> exitWithin(std::chrono::milliseconds limit) {
    eventually([&] { return ended(); }, limit);
    return m_exit;
  }

 private:
  fs::path m_dir;
  pid_t m_pid = -1;
  std::optional<int> m_exit;
};

class Security : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root: starts the service in namespaces of its own and its "
                      "clients as other users";
    }
  }

  // The machine's group list without any "orvuvpn", plus one with `gid` if given.
  fs::path groupFile(std::optional<gid_t> gid) {
    std::ifstream in("/etc/group");
    std::ofstream out(m_dir.path() / "group");
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("orvuvpn:")) out << line << "\n";
    }
    if (gid) out << "orvuvpn:x:" << *gid << ":\n";
    return m_dir.path() / "group";
  }

  TempDir m_dir;
};

TEST_F(Security, OnlyRootAndTheSocketGroupMayConnect) {
  const gid_t gid = unusedGid();
  struct Case {
    std::optional<gid_t> socketGroup;  // the "orvuvpn" group the service finds
    unsigned mode;
    gid_t owningGroup;
    std::string clientGroups;  // supplementary groups of the client "nobody"
    bool admitted;
  };
  const std::string g = std::to_string(gid);
  const std::vector<Case> cases{
      {gid, 0660, gid, "", false},         // a user of no group
      {gid, 0660, gid, g, true},           // a member of the socket's group
      {gid, 0660, gid, "0", false},        // root's group is not the socket's group
      {std::nullopt, 0600, 0, "", false},  // no such group: root alone
      {std::nullopt, 0600, 0, "0", false},
  };
  std::optional<gid_t> running;
  std::unique_ptr<Service> svc;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("socket group " + (c.socketGroup ? std::to_string(*c.socketGroup) : "none") +
                 ", client groups \"" + c.clientGroups + "\"");
    if (!svc || running != c.socketGroup) {
      svc.reset();
      const fs::path dir = m_dir.path() / ("svc" + std::to_string(++round));
      svc = std::make_unique<Service>(dir, groupFile(c.socketGroup));
      running = c.socketGroup;
      ASSERT_TRUE(svc->serving()) << svc->err();
    }
    struct stat st {};
    ASSERT_EQ(lstat(svc->socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, c.owningGroup);

    const Outcome r = askAs(svc->socket(), c.clientGroups, m_dir.path() / "client");
    if (c.admitted) {
      EXPECT_EQ(r.exitCode, std::optional<int>(0)) << r.out;
      const auto answer = nlohmann::json::parse(r.out, nullptr, false);
      EXPECT_TRUE(answer.is_object() && answer.value("ok", false) &&
                  answer.value("state", "") == "idle")
          << r.out;
    } else {
      EXPECT_EQ(r.exitCode, std::optional<int>(3)) << r.out;
      EXPECT_EQ(r.out, "EACCES");
    }
  }
  // The refusals were the socket's doing: root is still served.
  EXPECT_NE(askAsRoot(svc->socket()), "");
}

// A socket made and left by the test: listening, or closed (a dead server's).
class SquatSocket {
 public:
  SquatSocket(const std::string& path, bool listening, int backlog = 16) {
    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address(path);
    m_ok = bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
           (!listening || listen(m_fd, backlog) == 0);
    if (!listening) {
      close(m_fd);
      m_fd = -1;
    }
  }
  ~SquatSocket() {
    for (int fd : m_queued) close(fd);
    if (m_fd >= 0) close(m_fd);
  }
  bool ok() const { return m_ok; }
  // Connects without being accepted until the backlog takes no more.
  void fillBacklog(const std::string& path) {
    for (int i = 0; i < 64; ++i) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_un addr = address(path);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return;
      }
      m_queued.push_back(fd);
    }
  }
  // True when a new connection to `path` reaches this socket, i.e. the name
  // still leads to the squatter.
  bool reachedBy(const std::string& path) {
    for (pollfd p{m_fd, POLLIN, 0}; poll(&p, 1, 0) == 1;) {
      close(accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC));
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr = address(path);
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    pollfd p{m_fd, POLLIN, 0};
    const bool reached = poll(&p, 1, 2000) == 1;
    close(fd);
    return reached;
  }

  static sockaddr_un address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    return addr;
  }

 private:
  int m_fd = -1;
  bool m_ok = false;
  std::vector<int> m_queued;
};

TEST_F(Security, ATakenSocketNameStopsStartUpWithThePipeError) {
  enum class Squat { listening, fullBacklog, plainFile, symlinkToListener };
  struct Case {
    const char* name;
    Squat squat;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"live listener", Squat::listening, "address already in use"},
      // Its connect queue is full: a blocking probe would wait for ever.
      {"listener with a full backlog", Squat::fullBacklog, "address already in use"},
      {"plain file", Squat::plainFile, "file exists and is not a socket"},
      {"symlink to a live listener", Squat::symlinkToListener, "file exists and is not a socket"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = m_dir.path() / ("squat" + std::to_string(++round));
    fs::create_directories(dir / "run");
    const std::string path = (dir / "run" / "orvu.sock").string();
    std::unique_ptr<SquatSocket> squatter;
    switch (c.squat) {
      case Squat::listening:
      case Squat::fullBacklog:
        squatter =
            std::make_unique<SquatSocket>(path, true, c.squat == Squat::fullBacklog ? 0 : 16);
        if (c.squat == Squat::fullBacklog) squatter->fillBacklog(path);
        break;
      case Squat::plainFile:
        std::ofstream(path) << "keep";
        break;
      case Squat::symlinkToListener:
        squatter = std::make_unique<SquatSocket>((dir / "elsewhere.sock").string(), true);
        fs::create_symlink(dir / "elsewhere.sock", path);
        break;
    }
    ASSERT_TRUE(!squatter || squatter->ok());
    struct stat before {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);

    Service svc(dir, groupFile(std::nullopt));
    EXPECT_EQ(svc.exitWithin(30s), std::optional<int>(1)) << "the service did not give up";
    EXPECT_EQ(svc.err(), "error: could not create the pipe: listen unix " + path + ": " + c.reason +
                             "\n(run this from an ELEVATED terminal)\n");
    EXPECT_EQ(svc.out().find("running in debug mode"), std::string::npos) << svc.out();

    // What held the name still holds it, untouched.
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (c.squat == Squat::plainFile) {
      EXPECT_EQ(readText(path), "keep");
    }
    if (c.squat == Squat::listening) {
      EXPECT_TRUE(squatter->reachedBy(path));
    }
  }
}

// A socket file whose server died is no one's: the service takes the name over.
TEST_F(Security, AStaleSocketIsReplaced) {
  const fs::path dir = m_dir.path() / "stale";
  fs::create_directories(dir / "run");
  const std::string path = (dir / "run" / "orvu.sock").string();
  ASSERT_TRUE(SquatSocket(path, false).ok());
  ASSERT_EQ(askAsRoot(path), "");

  Service svc(dir, groupFile(std::nullopt));
  ASSERT_TRUE(svc.serving()) << svc.err();
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const auto answer = nlohmann::json::parse(askAsRoot(path), nullptr, false);
  EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << answer;
}

}  // namespace
