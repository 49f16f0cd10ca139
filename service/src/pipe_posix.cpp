#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "paths_log.h"
#include "pipe.h"
#include "server.h"

namespace orvusvc {

namespace {

constexpr const char* kSocketGroup = "orvuvpn";

Error sysError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

int msUntil(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1000000 ? 1000000 : static_cast<int>(left.count());
}

// Waits for `events` on `fd` until the deadline; false on timeout or error.
bool waitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, msUntil(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The uid of the client's process, as the kernel recorded it at connect.
std::string peerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return {};
  return std::to_string(cred.uid);
}

class UnixConn : public PipeConn {
 public:
  explicit UnixConn(int fd) : m_fd(fd), m_account(peerUid(fd)) {}
  ~UnixConn() override { ::close(m_fd); }

  long read(char* buf, size_t size, Deadline deadline) override {
    for (;;) {
      if (m_interrupted) return -1;
      const ssize_t n = ::recv(m_fd, buf, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!waitFor(m_fd, POLLIN, deadline)) return -1;
    }
  }

  bool writeAll(std::string_view data, Deadline deadline) override {
    while (!data.empty()) {
      if (m_interrupted) return false;
      // MSG_NOSIGNAL: a client that has gone must not raise SIGPIPE in the service.
      const ssize_t n = ::send(m_fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!waitFor(m_fd, POLLOUT, deadline)) return false;
    }
    return true;
  }

  void interrupt() override {
    m_interrupted = true;
    ::shutdown(m_fd, SHUT_RDWR);  // wakes a poll in progress
  }

  std::string peerAccount() const override { return m_account; }

 private:
  int m_fd;
  std::string m_account;
  std::atomic<bool> m_interrupted{false};
};

void logPeer(int fd) {
  if (!debugLogging()) return;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    logf("[svc] pipe client credentials unreadable: %s", std::strerror(errno));
    return;
  }
  logf("[svc] pipe client pid %d uid %u gid %u", static_cast<int>(cred.pid),
       static_cast<unsigned>(cred.uid), static_cast<unsigned>(cred.gid));
}

class UnixListener : public PipeListener {
 public:
  UnixListener(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
  ~UnixListener() override {
    close();
    ::close(m_fd);
  }

  Result<std::unique_ptr<PipeConn>> accept() override {
    for (;;) {
      if (m_closed) return Error("accept " + m_path + ": use of closed listener");
      const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        if (m_closed) {
          ::close(fd);
          continue;
        }
        logPeer(fd);
        return std::unique_ptr<PipeConn>(std::make_unique<UnixConn>(fd));
      }
      const int err = errno;
      // Errors of one half-made connection, or a passing shortage of
      // descriptors, must not end the service's only door.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (!m_closed && (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)) {
        logf("[svc] accept: %s; retrying", std::strerror(err));
        ::usleep(100000);
        continue;
      }
      if (m_closed) return Error("accept " + m_path + ": use of closed listener");
      return sysError("accept " + m_path, err);
    }
  }

  void close() override {
    if (m_closed.exchange(true)) return;
    // Wakes an accept in progress; the descriptor itself is closed with the
    // listener, so its number cannot be reused under a running accept.
    ::shutdown(m_fd, SHUT_RDWR);
    ::unlink(m_path.c_str());
  }

 private:
  int m_fd;
  std::string m_path;
  std::atomic<bool> m_closed{false};
};

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// True when a live server answers at `addr`. The probe must not block: a
// listener that never accepts fills its queue, and a blocking connect would
// then hold start-up for ever. A full queue (EAGAIN) is a live listener too.
bool someoneListens(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const bool live =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN;
  ::close(fd);
  return live;
}

}  // namespace

std::string defaultPipeName() {
  if (const char* p = std::getenv("ORVU_PIPE"); p && *p) return p;
  return "/run/orvuvpn/OrvuVPN.v1";
}

Result<std::unique_ptr<PipeListener>> listenPipe(const std::string& path) {
  const std::string what = "listen unix " + path;
  sockaddr_un addr;
  if (!fillAddress(path, addr)) return Error(what + ": invalid socket path");

  namespace fs = std::filesystem;
  const fs::path parent = fs::path(path).parent_path();
  std::error_code ec;
  if (!parent.empty() && !fs::exists(parent, ec)) {
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
      return sysError("mkdir " + parent.string(), errno);
    }
  }

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Error(what + ": file exists and is not a socket");
    if (someoneListens(addr)) return Error(what + ": address already in use");
    if (::unlink(path.c_str()) != 0) return sysError(what, errno);
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError(what, errno);
  auto fail = [&](int err) {
    ::close(fd);
    return sysError(what, err);
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(errno);

  // Access is settled before listen(): until then nobody can connect.
  mode_t mode = 0600;
  std::vector<char> buf(16384);
  group grp{};
  group* found = nullptr;
  if (::getgrnam_r(kSocketGroup, &grp, buf.data(), buf.size(), &found) == 0 && found &&
      ::chown(path.c_str(), static_cast<uid_t>(-1), found->gr_gid) == 0) {
    mode = 0660;
  }
  if (::chmod(path.c_str(), mode) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return fail(err);
  }
  return std::unique_ptr<PipeListener>(std::make_unique<UnixListener>(fd, path));
}

}  // namespace orvusvc
