#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "fake_pipe_server.h"

FakePipeServer::FakePipeServer(PipeScript script) : m_script(std::move(script)) {
  static std::atomic<int> serial{0};
  m_path = "/tmp/orvu-fake-pipe-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  unlink(m_path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, m_path.c_str(), sizeof addr.sun_path - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    std::abort();
  }
  m_listener = fd;
  m_acceptor = std::thread([this] { serve(); });
}

FakePipeServer::~FakePipeServer() {
  m_stop = true;
  m_acceptor.join();
  for (auto& t : m_connections) t.join();
  close(static_cast<int>(m_listener));
  unlink(m_path.c_str());
}

void FakePipeServer::serve() {
  while (!m_stop) {
    pollfd p{static_cast<int>(m_listener), POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept4(static_cast<int>(m_listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    m_connections.emplace_back([this, fd] {
      std::string line;
      char c = 0;
      while (recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
      record(line);
      std::this_thread::sleep_for(m_script.delay);
      for (std::size_t i = 0; i < m_script.chunks.size() && !m_stop; ++i) {
        if (i > 0) std::this_thread::sleep_for(m_script.gap);
        const std::string& chunk = m_script.chunks[i];
        if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
      }
      close(fd);
    });
  }
}
