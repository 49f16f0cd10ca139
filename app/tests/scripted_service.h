// A stand-in for the service on a Unix socket that answers each request by a
// function of it, for the engine's cases a real service cannot easily produce
// (answers without counts, malformed answers, silence mid-session).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/socket_server.h"

class ScriptedService {
 public:
  using Json = nlohmann::ordered_json;
  // The answer line to send (a line feed is added), or none to close without one.
  using Responder = std::function<std::optional<std::string>(const Json& request)>;

  explicit ScriptedService(Responder respond) : m_respond(std::move(respond)) {
    m_listener = orvu::test::listenOnFreshUnixSocket("orvu-scripted", 64, &m_path);
    if (m_listener < 0) std::abort();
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
    orvu::test::acceptUntilStopped(
        m_stop, m_listener, std::chrono::milliseconds(10), [this](int fd) {
          m_connections.emplace_back([this, fd] {
            Json request = Json::parse(orvu::test::readLine(fd), nullptr, false);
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
        });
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
