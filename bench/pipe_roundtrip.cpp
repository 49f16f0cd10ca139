// Round trips of the control pipe next to a bare echo over the same kind of
// socket, idle and while a connect waits on a core that never opens its port;
// then with 50 silent connections held open (each one the server drops is
// opened again); then many concurrent clients. Linux only: Unix sockets, temp directories.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "paths_log.h"
#include "server.h"
#include "tunnel.h"

namespace {

using namespace orvusvc;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Samples kept per mode; the loops make 200 more requests first, which are not timed into the
// figures.
constexpr int kSamples = 5000;
constexpr int kClients = 50;
constexpr int kSilent = 50;
constexpr int kPerClient = 200;

// Reports success for each change and makes none, so a connect can go ahead without touching the
// host's addresses, routes or DNS.
class FakeNet : public NetConfig {
 public:
  bool setAdapterAddress() override { return true; }
  void cleanupSweep() override {}
  std::string readDefaultGateway() override { return "192.0.2.254"; }
  std::pair<int64_t, int64_t> readAdapterBytes() override { return {0, 0}; }
  std::string leakProbe() override { return kAdapterName; }
  std::vector<std::string> localAddresses() override { return {}; }

 private:
  bool addHostRoute(const std::string&, const std::string&) override { return true; }
  bool setAdapterMetric() override { return true; }
  bool setAdapterDns() override { return true; }
  bool addHalfDefault(const std::string&) override { return true; }
  void deleteHalfDefaults() override {}
  void deleteHostRoute(const std::string&, const std::string&) override {}
  std::string applyIPv6Block() override { return "ON"; }
};

// Starts no program: each command gets a default outcome or empty output at once.
class NullRunner : public CommandRunner {
 public:
  CommandOutcome run(const std::string&, const std::vector<std::string>&,
                     const std::vector<std::string>&) override {
    return {};
  }
  std::string runOut(const std::string&, const std::vector<std::string>&) override { return ""; }
};

// Never opens its port; exits once the "stop" file appears.
constexpr const char* kSleepingCore = R"(#!/usr/bin/python3
import os, time
here = os.path.dirname(os.path.abspath(__file__))
while not os.path.exists(os.path.join(here, "stop")):
    time.sleep(0.05)
)";

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int dial(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends one line and reads one back; false on any failure or after 5 s.
bool roundTrip(int fd, const std::string& line, std::string* reply) {
  // A short send counts as a failure too. MSG_NOSIGNAL turns a closed peer into an error return,
  // where a plain send would raise SIGPIPE and end the benchmark.
  if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return false;
  }
  reply->clear();
  char buf[4096];
  // A stream may deliver the reply in pieces, so chunks are joined until the last byte is a
  // newline. The 5 s limit applies to each wait for a chunk.
  while (reply->empty() || reply->back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    reply->append(buf, static_cast<size_t>(n));
  }
  return true;
}

// A bare line echo: what the transport alone costs.
class EchoServer {
 public:
  explicit EchoServer(std::string path) : m_path(std::move(path)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", m_path.c_str());
    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(m_fd, SOMAXCONN);
    // One thread accepts and hands each connection to a detached thread of its own, which echoes
    // until the client closes. A client that stays connected therefore doesn't hold up the next
    // one.
    m_accepting = std::thread([this] {
      for (;;) {
        const int c = accept(m_fd, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          char buf[4096];
          for (ssize_t n; (n = recv(c, buf, sizeof buf, 0)) > 0;) send(c, buf, n, MSG_NOSIGNAL);
          close(c);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    // Shutting the listener down makes the blocked accept fail, which ends the accepting thread.
    // The close waits for the join, so the descriptor number can't be reused while that thread
    // still holds it.
    shutdown(m_fd, SHUT_RDWR);
    m_accepting.join();
    close(m_fd);
    unlink(m_path.c_str());
  }

 private:
  std::string m_path;
  int m_fd = -1;
  std::thread m_accepting;
};

struct Figures {
  double median = 0, p99 = 0;  // microseconds
  int errors = 0;
};

// Without samples the median and p99 stay 0 and the error count still comes through. With 5000
// samples the median is element 2500 and the p99 element 4950 of the sorted times.
Figures summarise(std::vector<double> us, int errors) {
  Figures f;
  f.errors = errors;
  if (us.empty()) return f;
  std::sort(us.begin(), us.end());
  f.median = us[us.size() / 2];
  f.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return f;
}

const std::string kStatus = "{\"op\":\"status\"}\n";

// Sends all its requests over one connection, so the samples hold no connect or close. If the dial
// fails, the loop is skipped and the whole kSamples count is reported as errors.
Figures sameConnection(const std::string& path, const std::string& expect) {
  const int fd = dial(path);
  std::vector<double> us;
  int errors = fd < 0 ? kSamples : 0;
  std::string reply;
  for (int i = 0; fd >= 0 && i < kSamples + 200; ++i) {
    const auto t0 = Clock::now();
    const bool ok = roundTrip(fd, kStatus, &reply);
    const auto t1 = Clock::now();
    // Checked after t1, so the search isn't part of the sample. The echo server sends the request
    // itself back, which is why "status" is a fitting text to expect from it.
    if (!ok || reply.find(expect) == std::string::npos) ++errors;
    // The first 200 round trips warm both sides up and leave no sample, though a failure among
    // them still counts as an error.
    if (i >= 200) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  if (fd >= 0) close(fd);
  return summarise(std::move(us), errors);
}

// Makes a new connection for each request. The dial and the close lie between t0 and t1, so a
// sample is the cost of a whole short-lived client.
Figures freshConnections(const std::string& path, const std::string& expect) {
  std::vector<double> us;
  int errors = 0;
  std::string reply;
  for (int i = 0; i < kSamples + 200; ++i) {
    const auto t0 = Clock::now();
    const int fd = dial(path);
    const bool ok = fd >= 0 && roundTrip(fd, kStatus, &reply);
    if (fd >= 0) close(fd);
    const auto t1 = Clock::now();
    if (!ok || reply.find(expect) == std::string::npos) ++errors;
    if (i >= 200) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return summarise(std::move(us), errors);
}

// Prints the median as a multiple of the echo's median for the same mode. An echo row is given its
// own figures and shows 1.00x; an echo without samples gives 0.00x, which avoids a division by
// zero.
void row(const char* target, const char* mode, const char* state, const Figures& f,
         const Figures& echo) {
  std::printf("%-8s %-16s %-11s %10.1f %10.1f %9.2fx %7d\n", target, mode, state, f.median, f.p99,
              echo.median > 0 ? f.median / echo.median : 0.0, f.errors);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("orvu-pipe-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "data");
  // Set while the process still has one thread, because changing the environment is not
  // thread-safe on Linux.
  setenv("ORVU_DATA_DIR", (dir / "data").c_str(), 1);
  {
    const fs::path core = dir / "bin" / xrayProgramName();
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before it is made executable and started.
    std::ofstream(core) << kSleepingCore;
    fs::permissions(core, fs::perms::owner_all);
  }

  FakeNet net;
  NullRunner runner;
  Tunnel::Options o;
  o.binaryDir = [bin = (dir / "bin").string()] { return binaryDirFrom(bin); };
  o.dataDir = (dir / "data").string();
  o.socksPort = 1;  // nothing answers there
  // Far longer than the measurements should need, so the tunnel stays in its connecting state
  // while they run.
  o.socksWait = 120s;
  auto tunnel = Tunnel::create(net, runner, o);

  const std::string pipe = (dir / "pipe").string();
  Server server(tunnel, pipe);
  if (auto err = server.Listen()) {
    std::fprintf(stderr, "listen: %s\n", err->message().c_str());
    return 1;
  }
  std::thread serving([&] { server.Serve(); });
  // Held by pointer so that it can be stopped before the directory with its socket is removed.
  auto echo = std::make_unique<EchoServer>((dir / "echo").string());
  const std::string echoPath = (dir / "echo").string();

  // One client per request, as the app does: the figures bench/run reads.
  Figures idleEcho, idleStatus;
  std::printf("%-8s %-16s %-11s %10s %10s %10s %7s\n", "target", "connection", "tunnel",
              "median us", "p99 us", "vs echo", "errors");
  // The idle pass has to come first, since the second pass starts a connect on the same tunnel.
  // Both take the echo figures anew, so each status row is compared with an echo taken under the
  // same load.
  for (const char* state : {"idle", "connecting"}) {
    std::thread connecting;
    if (std::string(state) == "connecting") {
      // The connect needs its own thread and connection, because its answer comes only once the
      // attempt is over. The 130 s wait outlasts the tunnel's 120 s wait for the port.
      connecting = std::thread([&] {
        const int fd = dial(pipe);
        std::string reply;
        const std::string line =
            R"({"op":"connect","config":"{\"inbounds\":[{\"port\":10087,\"protocol\":\"socks\"}]}","serverIp":"198.51.100.7"})"
            "\n";
        send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 130000);
        close(fd);
      });
      while (tunnel->State() != TunnelState::Connecting) std::this_thread::sleep_for(10ms);
    }
    // For the second pass this is "state":"connecting". A connect that ended too early would thus
    // show up as errors and not pass for a valid measurement.
    const std::string expect = std::string("\"state\":\"") + state + "\"";
    const Figures echoSame = sameConnection(echoPath, "status");
    const Figures svcSame = sameConnection(pipe, expect);
    const Figures echoFresh = freshConnections(echoPath, "status");
    const Figures svcFresh = freshConnections(pipe, expect);
    row("echo", "same", state, echoSame, echoSame);
    row("status", "same", state, svcSame, echoSame);
    row("echo", "fresh each", state, echoFresh, echoFresh);
    row("status", "fresh each", state, svcFresh, echoFresh);
    // Only the idle pass with fresh connections feeds the RESULT lines; the other figures appear
    // in the table alone.
    if (std::string(state) == "idle") {
      idleEcho = echoFresh;
      idleStatus = svcFresh;
    }
    if (connecting.joinable()) {
      // The sleeping core looks for this file every 0.05 s and exits when it appears. That lets
      // the pending connect finish now, where the join below could otherwise last until the
      // tunnel's 120 s wait runs out.
      std::ofstream(dir / "bin" / "stop") << "";
      connecting.join();
    }
  }

  // 50 silent connections, kept at 50 while the status requests run.
  Figures silentStatus;
  {
    std::atomic<bool> stop{false};
    std::atomic<int> held{0};
    // Keeps the silent connections topped up from its own thread, which alone owns the
    // descriptors. It shares just two atomics with the main thread: held reports the size of the
    // crowd and stop ends it.
    std::thread crowd([&] {
      std::vector<int> fds;
      while (!stop) {
        while (fds.size() < kSilent) {
          const int fd = dial(pipe);
          // A failed dial ends this round of refilling; the next try comes after the 5 ms pause,
          // so a busy server isn't hammered.
          if (fd < 0) break;
          fds.push_back(fd);
        }
        held = static_cast<int>(fds.size());
        for (int& fd : fds) {
          pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, 0) == 1) {  // the server's 2 s ran out: closed
            close(fd);
            // Marks the entry for the erase below, so the vector doesn't change while the loop
            // walks over it. The next round dials a replacement.
            fd = -1;
          }
        }
        fds.erase(std::remove(fds.begin(), fds.end(), -1), fds.end());
        std::this_thread::sleep_for(5ms);
      }
      for (int fd : fds) close(fd);
    });
    while (held < kSilent) std::this_thread::sleep_for(5ms);
    // Asks only for "ok":true, so the result doesn't depend on the state in which the connecting
    // pass left the tunnel.
    silentStatus = freshConnections(pipe, "\"ok\":true");
    stop = true;
    crowd.join();
    row("status", "fresh each", "50 silent", silentStatus, idleEcho);
  }

  // Load: every client opens a fresh connection per request, as the app does.
  std::atomic<int> errors{0};
  std::vector<std::thread> clients;
  // The clock runs from before the first client thread starts until the last one is joined, so the
  // rate covers all 50 x 200 = 10000 requests, thread start-up included.
  const auto t0 = Clock::now();
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      std::string reply;
      for (int i = 0; i < kPerClient; ++i) {
        const int fd = dial(pipe);
        if (fd < 0 || !roundTrip(fd, kStatus, &reply) ||
            reply.find("\"ok\":true") == std::string::npos) {
          ++errors;
        }
        if (fd >= 0) close(fd);
      }
    });
  }
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("\nload: %d requests from %d concurrent clients in %.2f s (%.0f/s), %d errors\n",
              kClients * kPerClient, kClients, seconds, kClients * kPerClient / seconds,
              errors.load());

  std::printf("RESULT echo_p50 %.1f us\nRESULT echo_p99 %.1f us\n", idleEcho.median, idleEcho.p99);
  std::printf("RESULT status_p50 %.1f us\nRESULT status_p99 %.1f us\n", idleStatus.median,
              idleStatus.p99);
  std::printf("RESULT status_p99_silent50 %.1f us\n", silentStatus.p99);
  std::printf("RESULT status_errors %d count\n",
              idleStatus.errors + silentStatus.errors + errors.load());

  // The order matters: Close() lets Serve() return so its thread can be joined, the tunnel shuts
  // down once no request can reach it, and the directory that holds the sockets and the core goes
  // last.
  echo.reset();
  server.Close();
  serving.join();
  tunnel->Shutdown();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return errors == 0 ? 0 : 1;
}
