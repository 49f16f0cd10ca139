// The Linux counterpart of the named pipe: the service's Unix socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pipe/service_pipe.h"

namespace orvu::ServicePipe {

std::string defaultPath() {
  // A variable set to nothing counts as unset.
  const char* env = std::getenv("ORVU_PIPE");
  return env && *env ? env : "/run/orvuvpn/OrvuVPN.v1";
}

std::string defaultAccount() { return "0"; }

std::string currentAccount() { return std::to_string(geteuid()); }

namespace {

// Owns the descriptor, so each early return in exchangeOnce closes it. Copying is deleted because
// two owners would close the same number twice.
class Socket {
 public:
  Socket() : m_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (m_fd >= 0) close(m_fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return m_fd; }

 private:
  int m_fd;
};

// The kernel supplies the uid, not the peer's own data. It is compared as decimal text, so root
// must be given as "0", and a failed lookup counts as a mismatch.
bool peerIs(int fd, const std::string& account) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  return std::to_string(cred.uid) == account;
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into an
    // error return instead of a SIGPIPE that would end the process.
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> exchangeOnce(const std::string& text, const ExchangeOptions& options,
                                        Failure& failure) {
  const std::string path = options.path.empty() ? defaultPath() : options.path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The equal case is refused too, because the copy below includes the terminating zero.
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  Socket sock;
  if (sock.fd() < 0) return std::nullopt;
  if (connect(sock.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    failure = errno == EACCES || errno == EPERM ? Failure::accessDenied : Failure::notRunning;
    return std::nullopt;
  }
  // Must come before the write: the request may not leave until the peer's account is known.
  if (!peerIs(sock.fd(),
              options.expectedAccount.empty() ? defaultAccount() : options.expectedAccount)) {
    failure = Failure::notOurService;
    return std::nullopt;
  }
  // The peer is accepted from here on, so a failed write or an empty read reports noAnswer.
  failure = Failure::noAnswer;
  if (!writeAll(sock.fd(), text + "\n")) return std::nullopt;
  std::string answer = gatherLine([&](char* buffer, std::size_t size) -> long {
    ssize_t n;
    // gatherLine takes a negative count as the end, so an interrupted recv has to be repeated here
    // or the answer would be cut short.
    do {
      n = recv(sock.fd(), buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
  });
  std::optional<std::string> decoded = decodeAnswer(answer);
  if (decoded) failure = Failure::none;
  return decoded;
}

std::string accessHint() { return "run Orvu VPN as root or as a member of the group orvuvpn"; }

}  // namespace orvu::ServicePipe
