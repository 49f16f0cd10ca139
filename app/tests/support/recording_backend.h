// The provider's backend as the app's tests serve it on a LocalHttp server:
// each path answers what the test set for it, and every request is recorded.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvu::test {

class RecordingBackend {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    httplib::Headers headers;
    // Held back this long, so that a later request can overtake it.
    std::chrono::milliseconds delay{0};
  };

  // What `path` answers from now on. A path ending in '/' answers for every
  // path below it that has no reply of its own; any other path answers 404.
  void set(const std::string& path, Reply reply) {
    std::lock_guard lock(m_mutex);
    m_replies[path] = std::move(reply);
  }
  void set(const std::string& path, int status, std::string body,
           std::chrono::milliseconds delay = {}) {
    set(path, Reply{status, std::move(body), {}, delay});
  }

  // The handlers for LocalHttp: GET and POST of every path.
  void route(httplib::Server& s) {
    auto answer = [this](const httplib::Request& req, httplib::Response& res) {
      respond(req, res);
    };
    s.Get(".*", answer);
    s.Post(".*", answer);
  }

  // "METHOD path", followed by " body" where there is one, of every request
  // since the last call.
  std::vector<std::string> taken() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_requests, {});
  }
  size_t count(const std::string& request) {
    std::lock_guard lock(m_mutex);
    return size_t(std::count(m_requests.begin(), m_requests.end(), request));
  }
  size_t countStartingWith(const std::string& prefix) {
    std::lock_guard lock(m_mutex);
    return size_t(std::count_if(m_requests.begin(), m_requests.end(),
                                [&](const std::string& r) { return r.rfind(prefix, 0) == 0; }));
  }
  // Every POST so far, headers and all.
  std::vector<httplib::Request> posts() {
    std::lock_guard lock(m_mutex);
    return m_posts;
  }

 private:
  void respond(const httplib::Request& req, httplib::Response& res) {
    std::optional<Reply> reply;
    {
      std::lock_guard lock(m_mutex);
      m_requests.push_back(req.method + " " + req.path + (req.body.empty() ? "" : " " + req.body));
      if (req.method == "POST") m_posts.push_back(req);
      reply = replyFor(req.path);
    }
    if (!reply) {
      res.status = 404;
      return;
    }
    std::this_thread::sleep_for(reply->delay);
    // The backend reads only JSON: a body sent as anything else is refused.
    if (!req.body.empty() && req.get_header_value("Content-Type") != "application/json") {
      res.status = 415;
      return;
    }
    res.status = reply->status;
    for (const auto& [name, value] : reply->headers) res.set_header(name, value);
    res.set_content(reply->body, "application/json");
  }

  std::optional<Reply> replyFor(const std::string& path) const {
    if (auto it = m_replies.find(path); it != m_replies.end()) return it->second;
    const std::pair<const std::string, Reply>* below = nullptr;
    for (const auto& entry : m_replies) {
      const std::string& key = entry.first;
      if (key.ends_with('/') && path.starts_with(key) &&
          (!below || key.size() > below->first.size()))
        below = &entry;
    }
    return below ? std::optional(below->second) : std::nullopt;
  }

  std::mutex m_mutex;
  std::map<std::string, Reply> m_replies;
  std::vector<std::string> m_requests;
  std::vector<httplib::Request> m_posts;
};

}  // namespace orvu::test
