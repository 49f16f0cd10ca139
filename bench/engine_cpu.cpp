// The engine's CPU while connected and idle: nothing but its 3 s traffic polls
// and 10 s latency probes. A scripted service (and the port the probes reach)
// runs in a forked child, so the figure is the engine's side alone.
//
//   orvu_engine_cpu_bench [SECONDS] [--no-connect]   (default 60)
//
// --no-connect leaves the engine disconnected: the same process's baseline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QLoggingCategory>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/preferences.h"
#include "services/service_engine.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Returns a listening socket or ends the process, so callers need no error check.
int unixListener(const std::string& path) {
  // bind() fails if the path exists, for instance as a leftover of a killed run that had the same
  // process id.
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the zeroed struct supplies the terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 16) != 0) {
    std::perror("service socket");
    std::exit(1);
  }
  return fd;
}

// A loopback TCP listener on a free port; the port through `port`.
int tcpListener(quint16& port) {
  // The port in addr stays 0, which lets the kernel pick a free one; getsockname() then reads back
  // the choice.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    std::perror("probe socket");
    std::exit(1);
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// The caller keeps rx between requests, so the counters grow over the whole run: the first stats
// answer reports 49152 bytes received and 6144 sent, the second 98304 and 12288.
std::string answerTo(const std::string& line, long long& rx) {
  // With exceptions off, malformed text gives a discarded value instead of a throw. It is not an
  // object, so op stays empty and the plain ok is sent.
  const Json request = Json::parse(line, nullptr, false);
  const std::string op = request.is_object() ? request.value("op", "") : "";
  if (op == "stats") {
    rx += 48 * 1024;
    return Json{{"ok", true}, {"state", "connected"}, {"rxBytes", rx}, {"txBytes", rx / 8}}.dump();
  }
  if (op == "status") return R"({"ok":true,"state":"connected"})";
  return R"({"ok":true})";  // connect, disconnect
}

// The child: answers the pipe's requests and takes the probes' connections.
[[noreturn]] void serve(int service, int probes) {
  // The loop below never ends by itself, so the kernel is asked to kill the child when the parent
  // dies without doing so.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  long long rx = 0;
  for (;;) {
    pollfd fds[2] = {{service, POLLIN, 0}, {probes, POLLIN, 0}};
    // Waits without a timeout, so the child sleeps between requests; an interrupted wait is simply
    // repeated.
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) {
      // A probe gets a completed connection and nothing else: no bytes are read or sent.
      int c = accept4(probes, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) close(c);
    }
    if (fds[0].revents & POLLIN) {
      int c = accept4(service, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // One request per connection: read up to the newline or the end of the stream, answer with
      // one line, close.
      std::string line;
      char ch = 0;
      while (recv(c, &ch, 1, 0) == 1 && ch != '\n') line += ch;
      const std::string answer = answerTo(line, rx) + "\n";
      // Without MSG_NOSIGNAL, a client that has already hung up would raise SIGPIPE and end the
      // child.
      send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(c);
    }
  }
}

// User plus system time of all threads of this process. RUSAGE_SELF leaves out the forked child,
// which is why the service lives there.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  bool connect = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-connect") == 0) {
      connect = false;
    } else {
      // Text that is no number becomes 0 and ends in the usage message below.
      seconds = std::atoi(argv[i]);
    }
  }
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: orvu_engine_cpu_bench [SECONDS] [--no-connect]\n");
    return 1;
  }

  // The process id keeps parallel runs on separate sockets.
  const std::string path = "/tmp/orvu-engine-cpu-bench-" + std::to_string(getpid());
  // Both sockets listen before the fork, so connections made before the child reaches poll() wait
  // in the backlog instead of being refused.
  const int service = unixListener(path);
  quint16 probePort = 0;
  const int probes = tcpListener(probePort);
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  // serve() never returns, so everything below runs in the parent only.
  if (child == 0) serve(service, probes);
  close(service);
  close(probes);

  // Only once the child is off: it must not inherit Qt's state.
  QCoreApplication app(argc, argv);
  QLoggingCategory::setFilterRules(QStringLiteral("default.info=false"));

  orvu::EngineOptions options;
  options.pipe.path = path;
  // The forked child keeps this process's user, so the current account is the one to expect.
  options.pipe.expectedAccount = orvu::ServicePipe::currentAccount();
  options.latencyPort = probePort;
  orvu::MemoryPreferences prefs;
  orvu::ServiceEngine engine(orvu::TrafficTotal(prefs), options);

  int polls = 0;
  int probesSeen = 0;
  int lastLatency = 0;
  QObject::connect(&engine, &orvu::ServiceEngine::trafficChanged, [&](qint64) { ++polls; });
  QObject::connect(&engine, &orvu::ServiceEngine::latencyChanged, [&](int ms) {
    ++probesSeen;
    lastLatency = ms;
  });

  orvu::VpnServer server;
  server.name = "Bench";
  server.link = "vless://6f1c2a3e-1b2c-4d5e-8f90-123456789abc@127.0.0.1:8443?type=tcp#Bench";
  // Without a connect, a default result takes the place of start() and passes through the same
  // check.
  const orvu::StartResult started =
      connect ? QCoro::waitFor(engine.start(server, orvu::connectOptionsFrom(prefs)))
              : orvu::StartResult{};
  if (!started.ok()) {
    std::fprintf(stderr, "connect failed: %s\n", started.error->toUtf8().constData());
    // The child has to be killed before waitpid(), which would otherwise block forever.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    unlink(path.c_str());
    return 1;
  }

  // Read after start() has finished, so the cost of connecting is not counted.
  const double cpuBefore = cpuSeconds();
  const auto wallBefore = Clock::now();
  QTimer::singleShot(std::chrono::seconds(seconds), &app, &QCoreApplication::quit);
  app.exec();
  // Both differences are taken before stop(), which keeps the disconnect out. Wall time is
  // measured because the event loop may run slightly longer than asked.
  const double cpu = cpuSeconds() - cpuBefore;
  const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
  // A failed poll would have dropped the session and with it the polls.
  const bool stayedConnected = !connect || engine.status() == orvu::VpnStatus::connected;

  // Has to come before the kill: the child is still needed to answer the disconnect.
  if (connect) QCoro::waitFor(engine.stop());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  unlink(path.c_str());

  // For example, 60 ms of CPU over 60 s gives 0.1 %.
  const double percent = 100.0 * cpu / wall;
  std::printf(
      "%s and idle for %.1f s: %.1f ms of CPU = %.3f %% of one core "
      "(target under 0.2 %%)\n",
      connect ? "connected" : "not connected", wall, cpu * 1000.0, percent);
  std::printf("traffic polls %d, latency probes %d (last %d ms)%s\n", polls, probesSeen,
              lastLatency, stayedConnected ? "" : ", but the session ended early");
  std::printf("RESULT %s %.4f %%\n", connect ? "idle_cpu_connected" : "idle_cpu_disconnected",
              percent);
  // A session that ended early was not connected for the whole time, so its figure is reported as
  // a failure.
  return stayedConnected ? 0 : 1;
}
