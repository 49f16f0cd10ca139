// A stand-in for the service on a Unix socket that answers each request by a
// function of it, for the engine's cases a real service cannot easily produce
// (answers without counts, malformed answers, silence mid-session).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class ScriptedService {
 public:
  using Json = nlohmann::ordered_json;
  // The answer line to send (a line feed is added), or none to close without one.
  using Responder = std::function<std::optional<std::string>(const Json& request)>;

  explicit ScriptedService(Responder respond) : m_respond(std::move(respond)) {
    static std::atomic<int> serial{0};
    m_path = "/tmp/orvu-scripted-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    unlink(m_path.c_str());
    m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, m_path.c_str(), sizeof addr.sun_path - 1);
    if (bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(m_listener, 64) != 0) {
      std::abort();
    }
    m_acceptor = std::thread([this] { serve(); });
  }

  ~ScriptedService() {
    m_stop = true;
    m_acceptor.join();
    for (auto& t : m_connections) t.join();
    close(m_listener);
    unlink(m_path.c_str());
  }

  const std::string& path() const { return m_path; }

  std::vector<Json> requests() {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }
  // The "op" of every request so far, in arrival order.
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    for (const Json& r : requests()) out.push_back(r.value("op", std::string("?")));
    return out;
  }

 private:
  void serve() {
    while (!m_stop) {
      pollfd p{m_listener, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      m_connections.emplace_back([this, fd] {
        std::string line;
        char c = 0;
        while (recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
        Json request = Json::parse(line, nullptr, false);
        {
          std::lock_guard lock(m_mutex);
          m_requests.push_back(request);
        }
        if (std::optional<std::string> answer = m_respond(request)) {
          *answer += '\n';
          ssize_t sent = send(fd, answer->data(), answer->size(), MSG_NOSIGNAL);
          (void)sent;
        }
        close(fd);
      });
    }
  }

  Responder m_respond;
  std::string m_path;
  int m_listener = -1;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::vector<Json> m_requests;
  std::vector<std::thread> m_connections;
  std::thread m_acceptor;
};
