// A "status" round trip through PipeClient::request (worker thread, event loop)
// next to the bare exchange, against a status server on a Unix socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "services/pipe_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers each connection's line with an idle status, one connection at a time.
class StatusServer {
 public:
  explicit StatusServer(std::string path) : m_path(std::move(path)) {
    // Removes a socket file already at this path, since bind fails when the name exists.
    unlink(m_path.c_str());
    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, m_path.c_str(), sizeof addr.sun_path - 1);
    bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(m_fd, 64);
    // Started last, so serve() finds a socket that already listens and a client may connect as
    // soon as the constructor returns.
    m_thread = std::thread([this] { serve(); });
  }
  ~StatusServer() {
    // The flag goes up first and the join comes before the close, so serve() is never left polling
    // a closed descriptor.
    m_stop = true;
    m_thread.join();
    close(m_fd);
    unlink(m_path.c_str());
  }

 private:
  void serve() {
    static const std::string answer = R"({"ok":true,"state":"idle","version":"1.1.0"})"
                                      "\n";
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      // The 20 ms limit is also how often an idle server looks at m_stop, so the destructor's join
      // doesn't hang when no client comes.
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[512];
      ssize_t n;
      // Reads on until a chunk holds the newline or the client is gone. The request itself is
      // dropped, because the answer is the same for each one.
      while ((n = recv(c, buf, sizeof buf, 0)) > 0 && !std::memchr(buf, '\n', n)) {
      }
      send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  std::string m_path;
  int m_fd = -1;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Works on its own sorted copy: with 2000 runs the median is element 1000 and the p99 element
// 1980.
void report(const char* name, std::vector<double> us, int failures) {
  std::sort(us.begin(), us.end());
  std::printf("%-28s median %8.1f us   p99 %8.1f us   (%zu runs, %d failed)\n", name,
              us[us.size() / 2], us[us.size() * 99 / 100], us.size(), failures);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::string path = "/tmp/orvu-pipe-client-bench-" + std::to_string(getpid());
  StatusServer server(path);

  orvu::ServicePipe::ExchangeOptions options;
  options.path = path;
  // The server is a thread of this process, so the account at the other end is our own.
  options.expectedAccount = orvu::ServicePipe::currentAccount();
  orvu::PipeClient pipe(options);

  // Calls once() 100 times untimed, then times each run by itself. A failed run keeps its time
  // among the samples and is also counted in failures.
  auto measure = [&](const std::function<bool()>& once, const char* name) {
    for (int i = 0; i < 100; ++i) once();  // warm-up
    std::vector<double> us;
    int failures = 0;
    for (int i = 0; i < runs; ++i) {
      auto start = Clock::now();
      if (!once()) ++failures;
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    report(name, std::move(us), failures);
  };
  measure(
      [&] { return orvu::ServicePipe::exchangeLine(R"({"op":"status"})", options).has_value(); },
      "bare exchangeLine");
  measure(
      [&] {
        // waitFor runs an event loop here until the task finishes, so the sample covers the whole
        // trip to the answer and not just the start of the request.
        return QCoro::waitFor(pipe.request({{"op", "status"}}, std::chrono::seconds(5)))
            .has_value();
      },
      "PipeClient::request");
  return 0;
}
