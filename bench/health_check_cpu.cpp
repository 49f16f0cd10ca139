// What the tunnel's health check costs the app: CPU time per check (one GET of
// generate_204 with its 5 s limit) against a loopback server in a forked child,
// so the figure is the app's side alone, and that cost as a share of one core
// at the product's one check every 10 s.
//
//   orvu_health_check_bench [CHECKS]   (default 300)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "controllers/health_watch.h"

namespace {

double cpuSeconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return use.ru_utime.tv_sec + use.ru_stime.tv_sec +
         (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// Answers every request on 127.0.0.1 with a bare 204, one connection at a time.
[[noreturn]] void serve(int listener) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  static const char kAnswer[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  for (;;) {
    const int c = accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    char buf[2048];
    ssize_t got = 0, n = 0;
    while ((n = read(c, buf + got, sizeof buf - 1 - static_cast<size_t>(got))) > 0) {
      got += n;
      buf[got] = 0;
      if (std::strstr(buf, "\r\n\r\n")) break;
    }
    [[maybe_unused]] ssize_t w = write(c, kAnswer, sizeof kAnswer - 1);
    close(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int checks = argc > 1 ? std::atoi(argv[1]) : 300;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    std::perror("listener");
    return 1;
  }
  // Before Qt starts any thread.
  const pid_t server = fork();
  if (server == 0) serve(listener);
  close(listener);

  QCoreApplication app(argc, argv);
  QLoggingCategory::setFilterRules(QStringLiteral("*.info=false"));
  orvu::AppSettings settings = orvu::AppSettings::compiled();
  settings.connectivityCheckBaseUrl =
      QStringLiteral("http://127.0.0.1:%1").arg(ntohs(addr.sin_port));
  orvu::ControllerTimings timings;
  timings.healthInterval = std::chrono::milliseconds(20);
  orvu::HealthWatch watch(settings, timings);
  int passed = 0, failed = 0;
  QObject::connect(&watch, &orvu::HealthWatch::healthy, [&] {
    if (++passed >= checks) app.quit();
  });
  QObject::connect(&watch, &orvu::HealthWatch::dark, [&] { ++failed; });

  // The first checks warm the client up; they are not counted.
  const double before = cpuSeconds();
  const auto wallStart = std::chrono::steady_clock::now();
  watch.start();
  app.exec();
  const double cpu = cpuSeconds() - before;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  watch.stop();
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);

  const double perCheckMs = cpu * 1000.0 / passed;
  // One check every 10 s: the CPU of one check over 10 s of one core.
  const double sharePercent = perCheckMs / 10000.0 * 100.0;
  std::fprintf(stderr, "checks %d (dark runs %d) in %.1f s wall\n", passed, failed, wall);
  std::printf("RESULT health_check_cpu %.4f ms\n", perCheckMs);
  std::printf("RESULT health_check_share %.5f %%\n", sharePercent);
  return failed == 0 ? 0 : 1;
}
