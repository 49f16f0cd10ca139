// The app log against real files: its lines, rotation at its real limit, and
// folders and disks it cannot write to.
#include "platform/app_log.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "platform/http_client.h"
#include "platform/preferences.h"
#include "services/service_engine.h"

using orvu::AppLog;
using orvu::LogLevel;

namespace {

QString readAll(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(file.readAll());
}

// Standard error of this process, captured into a file for the life of the object.
class StderrCapture {
 public:
  StderrCapture() : m_path(m_dir.filePath("stderr.txt")) {
    // Flushes first, so that text still buffered from before goes to the real standard error and
    // not into the capture file.
    std::fflush(stderr);
    // Keeps the real standard error open under a second descriptor, which restore() later puts
    // back.
    m_saved = dup(STDERR_FILENO);
    std::FILE* file = std::fopen(m_path.toLocal8Bit().constData(), "w");
    // Descriptor 2 now refers to the capture file. The fclose below gives up only the stream's own
    // descriptor, so the file stays open for whatever is printed to standard error.
    dup2(fileno(file), STDERR_FILENO);
    std::fclose(file);
  }
  ~StderrCapture() { restore(); }

  // Ends the capture before reading, so buffered output has reached the file. Anything printed
  // after this call goes to the real standard error again.
  QString text() {
    restore();
    return readAll(m_path);
  }

 private:
  // Runs from both text() and the destructor. Setting m_saved to -1 marks the work as done, so the
  // second run returns at once and does not close a descriptor that may since belong to something
  // else.
  void restore() {
    if (m_saved < 0) return;
    std::fflush(stderr);
    dup2(m_saved, STDERR_FILENO);
    close(m_saved);
    m_saved = -1;
  }

  // Must stay above m_path: members are built in the order they are declared, and m_path's
  // initialiser asks this folder for a file name.
  QTemporaryDir m_dir;
  QString m_path;
  int m_saved = -1;
};

class AppLogTest : public ::testing::Test {
 protected:
  // An empty directory means the fixture's own folder, so a test can change another option, such
  // as queueLimit, without repeating the path. The folder under "data" is not made here; the log
  // has to make it.
  std::unique_ptr<AppLog> open(AppLog::Options options = {}) {
    if (options.directory.isEmpty()) options.directory = dir.filePath("data/Orvu VPN");
    return std::make_unique<AppLog>(options);
  }
  QString logPath() const { return dir.filePath("data/Orvu VPN/orvu_vpn.log"); }

  // Outlives the logs that the test bodies hold as locals, so the folder is removed only after
  // they have closed their files.
  QTemporaryDir dir;
};

TEST_F(AppLogTest, OneLinePerEventWithTimeLevelAreaAndNoSecret) {
  auto log = open();
  log->write(LogLevel::info, "session", "connect to Tokyo 1: connected");
  // The message holds a line feed, a carriage return with a line feed, and a link with an id in
  // it. It must still come out as one line: each break character becomes a space, so
  // "lines:\r\nfailed" turns into "lines:  failed" with two spaces, and the link is cut down to
  // its scheme.
  log->write(LogLevel::error, "session",
             "connect to Home failed: xray exited during startup\nlast lines:\r\nfailed to read "
             "vless://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@203.0.113.5:443");
  log->write(LogLevel::warning, "http",
             QString::fromUtf8("GET 127.0.0.1: status 503 \xE1\x80\x99"));
  log->flush();

  const QStringList lines = readAll(logPath()).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 3) << readAll(logPath()).toStdString();
  const QRegularExpression shape(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (INFO |WARN |ERROR) [a-z]+: .+$)");
  for (const QString& line : lines) EXPECT_TRUE(shape.match(line).hasMatch()) << line.toStdString();
  EXPECT_TRUE(lines[0].endsWith("INFO  session: connect to Tokyo 1: connected"));
  EXPECT_TRUE(
      lines[1].contains("ERROR session: connect to Home failed: xray exited during startup "
                        "last lines:  failed to read vless://[redacted]"))
      << lines[1].toStdString();
  EXPECT_FALSE(lines[1].contains("8c0f2a4e"));
  EXPECT_TRUE(
      lines[2].endsWith(QString::fromUtf8("WARN  http: GET 127.0.0.1: status 503 \xE1\x80\x99")));
}

TEST_F(AppLogTest, RotatesAtOneMebibyteIntoOnePredecessor) {
  auto log = open();
  const QString filler(180, u'x');
  // Past the limit twice: the second rotation replaces the first predecessor.
  const int perMebibyte = int(AppLog::kRotateBytes / 220) + 1;
  for (int i = 0; i < 2 * perMebibyte + 10; ++i)
    log->write(LogLevel::info, "test",
               QStringLiteral("line %1 ").arg(i, 6, 10, QChar('0')) + filler);
  log->write(LogLevel::info, "test", "the last line");
  log->flush();

  const QFileInfo current(logPath()), previous(logPath() + ".1");
  ASSERT_TRUE(previous.exists());
  EXPECT_LE(current.size(), AppLog::kRotateBytes);
  EXPECT_LE(previous.size(), AppLog::kRotateBytes);
  // Full up to the last line that fitted.
  EXPECT_GT(previous.size(), AppLog::kRotateBytes - 300);
  // Two rotations have happened by now, so a scheme that kept more than one predecessor would have
  // left this file behind.
  EXPECT_FALSE(QFile::exists(logPath() + ".2"));
  EXPECT_TRUE(readAll(logPath()).endsWith("test: the last line\n"));
  // Nothing between the two files went missing.
  const QStringList older = readAll(logPath() + ".1").split('\n', Qt::SkipEmptyParts);
  const QStringList newer = readAll(logPath()).split('\n', Qt::SkipEmptyParts);
  const QRegularExpression number(R"(line (\d{6}))");
  // Each line carries its loop number, so the last one in the older file and the first one in the
  // newer file must be neighbours if rotation lost or repeated nothing.
  const int lastOlder = number.match(older.last()).captured(1).toInt();
  const int firstNewer = number.match(newer.first()).captured(1).toInt();
  EXPECT_EQ(firstNewer, lastOlder + 1);

  // The tail reads across both files, oldest first.
  const QStringList tail = AppLog::readTail(QFileInfo(logPath()).path(), int(newer.size()) + 2);
  // The call asks for two lines more than the newer file holds, so tail[0] and tail[1] are the
  // last two of the older file and tail[2] is the first of the newer one.
  ASSERT_EQ(tail.size(), newer.size() + 2);
  EXPECT_EQ(tail[0], older[older.size() - 2]);
  EXPECT_EQ(tail[2], newer[0]);
  EXPECT_TRUE(tail.last().endsWith("the last line"));
}

TEST_F(AppLogTest, AFolderOrDiskItCannotWriteSilencesItOnceAndNothingElse) {
  // A folder under a regular file cannot be made, even by root; /dev/full
  // takes the open and fails every write, as a full disk does.
  QFile blocker(dir.filePath("file.txt"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  ASSERT_TRUE(QDir().mkpath(dir.filePath("full")));
  // The link has the log's own file name, so opening the log in this folder opens the device.
  ASSERT_TRUE(QFile::link("/dev/full", dir.filePath("full/orvu_vpn.log")));

  const struct {
    const char* what;
    QString directory;
    const char* why;
  } cases[] = {
      {"unwritable folder", dir.filePath("file.txt/sub"), "its folder cannot be made"},
      {"full disk", dir.filePath("full"), "a write failed"},
  };
  for (const auto& c : cases) {
    // Starts before the log is opened, so a complaint made while opening is caught as well.
    StderrCapture err;
    auto log = open({.directory = c.directory});
    // Fifty lines with a flush after each give the log fifty chances to complain, and the count
    // below allows just one.
    for (int i = 0; i < 50; ++i) {
      log->write(LogLevel::info, "test", QStringLiteral("line %1").arg(i));
      log->flush();
    }
    EXPECT_TRUE(log->silent()) << c.what;
    // The log is destroyed before text() ends the capture, so anything it prints while closing is
    // counted too.
    log.reset();
    const QString said = err.text();
    EXPECT_EQ(said.count("orvu_vpn: the app log"), 1) << c.what << ": " << said.toStdString();
    EXPECT_TRUE(said.contains(c.why)) << c.what << ": " << said.toStdString();
  }
}

TEST_F(AppLogTest, LinesBeyondTheQueueAreCountedNotKept) {
  // With a limit of zero no line fits the queue, so all five writes below are dropped and the
  // count in the file must be 5.
  auto log = open({.directory = {}, .queueLimit = 0});
  for (int i = 0; i < 5; ++i) log->write(LogLevel::info, "test", "never queued");
  log.reset();
  const QString text = readAll(logPath());
  EXPECT_FALSE(text.contains("never queued"));
  EXPECT_TRUE(text.contains("WARN  log: 5 lines dropped")) << text.toStdString();
}

TEST_F(AppLogTest, QtMessagesReachTheInstalledLog) {
  auto log = open();
  // The log is handed over as a plain pointer and the unique_ptr still owns it. Once it is
  // destroyed, installed() must give null, or later lines would go to a dead object.
  AppLog::install(log.get());
  orvu::routeQtMessagesToLog();
  qInfo("a line of Qt's own");
  qWarning("a QML warning with token=abc123");
  qDebug("debug chatter");
  orvu::logInfo("keys", "imported subscription, 12 servers");
  log.reset();
  EXPECT_EQ(AppLog::installed(), nullptr);
  orvu::logInfo("keys", "after the log is gone");  // nowhere to go, and no crash

  const QString text = readAll(logPath());
  EXPECT_TRUE(text.contains("INFO  qt: a line of Qt's own")) << text.toStdString();
  EXPECT_TRUE(text.contains("WARN  qt: a QML warning with token=[redacted]"));
  EXPECT_FALSE(text.contains("debug chatter"));
  EXPECT_TRUE(text.contains("INFO  keys: imported subscription, 12 servers"));
}

TEST_F(AppLogTest, TheEnginesLinesLandUnderItsArea) {
  auto log = open();
  AppLog::install(log.get());
  orvu::MemoryPreferences prefs;
  orvu::EngineOptions options;
  options.pipe.path = dir.filePath("nobody.sock").toStdString();  // nothing serves it
  // Answers with loopback for whatever name is asked, so the test needs no DNS.
  options.resolver = [](const std::string&, std::chrono::milliseconds) {
    return std::vector<std::string>{"127.0.0.1"};
  };
  orvu::ServiceEngine engine(orvu::TrafficTotal(prefs), options);
  orvu::VpnServer server;
  server.name = "Home";
  server.link = "vless://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@127.0.0.1:8443?type=tcp#Home";
  // waitFor blocks until the coroutine has finished, so the engine has logged its failure before
  // the log is closed.
  ASSERT_FALSE(QCoro::waitFor(engine.start(server, {})).ok());
  log.reset();

  const QString text = readAll(logPath());
  EXPECT_TRUE(text.contains("INFO  engine: service engine starting")) << text.toStdString();
  EXPECT_TRUE(text.contains("INFO  engine: start failed (serviceNotRunning): " +
                            orvu::ServiceEngine::kServiceNotRunning))
      << text.toStdString();
  EXPECT_FALSE(text.contains("orvu-win"));
}

TEST_F(AppLogTest, HttpFailuresNameTheHostAndTheOutcomeOnly) {
  httplib::Server server;
  // The server closes a connection after one answer, so no idle keep-alive connection holds up the
  // join below.
  server.set_keep_alive_max_count(1);
  server.Get(R"(/sub/.*)",
             [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
  // Binds before the thread starts, so the port the system picked is known here.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  // Waits at most 500 times 10 ms, five seconds, so a server that never comes up cannot hang the
  // test here.
  for (int i = 0; i < 500 && !server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  auto log = open();
  AppLog::install(log.get());
  orvu::HttpClient http;
  const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
  QCoro::waitFor(http.get(QUrl(base + "/sub/Xk33cGm8Ik8pCe0e?both=1")));
  // Nothing is expected to listen on port 1, so the connection is refused. The query and the body
  // are there to show that neither reaches the log.
  QCoro::waitFor(http.post(QUrl("http://127.0.0.1:1/resolve-sub?k=vless"), {}, "secret body"));
  // A limit of zero runs out before the server can answer, which gives the timeout line.
  QCoro::waitFor(http.get(QUrl(base + "/sub/ok-but-empty"), {}, std::chrono::milliseconds(0)));
  server.stop();
  // Needed before the test returns: destroying a std::thread that was never joined ends the
  // process.
  serving.join();
  log.reset();

  const QString text = readAll(logPath());
  EXPECT_TRUE(text.contains("WARN  http: GET 127.0.0.1: status 403\n")) << text.toStdString();
  EXPECT_TRUE(text.contains("WARN  http: POST 127.0.0.1: ConnectionRefusedError\n"))
      << text.toStdString();
  EXPECT_TRUE(text.contains("WARN  http: GET 127.0.0.1: no response within 0 ms\n"))
      << text.toStdString();
  for (const char* never : {"Xk33cGm8Ik8pCe0e", "/sub/", "resolve-sub", "secret body", "both=1"})
    EXPECT_FALSE(text.contains(never)) << never;
}

}  // namespace
