/*
 * Plays the pipe script over a Unix socket: one acceptor thread gives each accepted descriptor its
 * own thread, which records the request line, sends the chunks and closes.
 */
#include <cstdlib>

#include "fake_pipe_server.h"
#include "support/socket_server.h"

using namespace std::chrono_literals;

FakePipeServer::FakePipeServer(PipeScript script, PipePlace place)
    : m_script(std::move(script)), m_place(std::move(place)) {
  const int fd = orvu::test::listenOnFreshUnixSocket("orvu-fake-pipe", 16, &m_path);
  if (fd < 0) std::abort();
  m_listener = fd;
  m_acceptor = std::thread([this] { serve(); });
}

FakePipeServer::~FakePipeServer() {
  m_stop = true;
  m_acceptor.join();
  // The acceptor is the one thread that grows m_connections, so it is joined before this walk.
  for (auto& t : m_connections) t.join();
  close(static_cast<int>(m_listener));
  unlink(m_path.c_str());
}

void FakePipeServer::serve() {
  orvu::test::acceptUntilStopped(m_stop, static_cast<int>(m_listener), 20ms, [this](int fd) {
    m_connections.emplace_back([this, fd] {
      record(orvu::test::readLine(fd));
      std::this_thread::sleep_for(m_script.delay);
      for (std::size_t i = 0; i < m_script.chunks.size() && !m_stop; ++i) {
        if (i > 0) std::this_thread::sleep_for(m_script.gap);
        const std::string& chunk = m_script.chunks[i];
        // MSG_NOSIGNAL makes a client that hung up a failed send, not a SIGPIPE that would end the
        // test process.
        if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
      }
      close(fd);
    });
  });
}
