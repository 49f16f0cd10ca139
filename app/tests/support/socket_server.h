// The parts the tests' small socket servers share (POSIX): a Unix socket to
// listen on, the accept loop, and reading one request line.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

namespace orvu::test {

// A listening Unix socket at a path of its own under /tmp, named after `stem`;
// -1 if it cannot be made.
inline int listenOnFreshUnixSocket(const std::string& stem, int backlog, std::string* path) {
  static std::atomic<int> serial{0};
  *path = "/tmp/" + stem + "-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  unlink(path->c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path->c_str(), sizeof addr.sun_path - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Hands every connection made to `listener` to `serve` until `stop` is set;
// polling, so that a stop is seen within `tick`.
template <typename Serve>
void acceptUntilStopped(const std::atomic<bool>& stop, int listener, std::chrono::milliseconds tick,
                        Serve serve) {
  while (!stop) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(tick.count())) <= 0) continue;
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) serve(fd);
  }
}

// The bytes up to the first line feed, or up to the peer's close.
inline std::string readLine(int fd) {
  std::string line;
  char c = 0;
  while (recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace orvu::test
