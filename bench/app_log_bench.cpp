// The app log's cost to the thread that logs (the UI thread in the app):
// 10,000 lines of the kinds the app writes, each formatted and handed to the
// log, timed on the calling thread; then how long the writer thread took to
// get them all to disk. Baseline: the same lines redacted and written to a
// file on the calling thread, as a log without its own thread would.
// The log goes to a temp directory.
//
//   orvu_app_log_bench [RUNS]   (default 7)
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/app_log.h"
#include "core/redact.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLines = 10000;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// A connect outcome, an HTTP failure and a pipe error, in turn; one in ten
// carries a link the log must take out.
QString lineText(int i) {
  switch (i % 3) {
    case 0:
      return QStringLiteral("connect to Singapore %1: connected").arg(i);
    case 1:
      return i % 10 == 1 ? QStringLiteral(
                               "pasted vless://1c9e4f7a-3b2d-4e6f-8a9b-0c1d2e3f4a5b@"
                               "203.0.113.%1:443?type=ws#Node")
                               .arg(i % 250)
                         : QStringLiteral("GET api.example.com: status %1").arg(500 + i % 4);
    default:
      return QStringLiteral("stats: no answer from the service within %1 ms").arg(8000 + i % 7);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  QTemporaryDir dir;
  if (!dir.isValid()) return 1;

  std::vector<double> callerMs, writtenMs, syncMs;
  for (int run = 0; run < runs; ++run) {
    const QString folder = dir.filePath(QStringLiteral("run%1").arg(run));
    auto log = std::make_unique<orvu::AppLog>(orvu::AppLog::Options{.directory = folder});
    orvu::AppLog::install(log.get());
    const auto start = Clock::now();
    for (int i = 0; i < kLines; ++i) orvu::logInfo("session", lineText(i));
    callerMs.push_back(msSince(start));
    log->flush();
    writtenMs.push_back(msSince(start));
    orvu::AppLog::install(nullptr);
    const bool complete = !log->silent();
    log.reset();
    if (!complete) {
      std::fprintf(stderr, "the log fell silent\n");
      return 1;
    }

    QFile sync(dir.filePath(QStringLiteral("sync%1.log").arg(run)));
    if (!sync.open(QIODevice::WriteOnly)) return 1;
    const auto syncStart = Clock::now();
    for (int i = 0; i < kLines; ++i) {
      sync.write(QByteArray::fromStdString(orvu::redactSecrets(lineText(i).toStdString())) + '\n');
      sync.flush();
    }
    syncMs.push_back(msSince(syncStart));
  }

  std::printf("%d runs of %d lines\n", runs, kLines);
  std::printf("calling thread: median %.2f ms; all written: median %.2f ms\n", median(callerMs),
              median(writtenMs));
  std::printf("redacted and written on the calling thread: median %.2f ms\n", median(syncMs));
  std::printf("RESULT log_10k_caller %.3f ms\nRESULT log_10k_written %.3f ms\n", median(callerMs),
              median(writtenMs));
  std::printf("RESULT log_10k_sync %.3f ms\n", median(syncMs));
  return 0;
}
