// The real app, started as a user starts it (drawn offscreen, no service,
// nothing outside reachable): what its log says first, and that a log it
// cannot write leaves it running.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <functional>

namespace {

QString readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

class AppProcessTest : public ::testing::Test {
 protected:
  void start(const QString& dataHome) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("XDG_RUNTIME_DIR", home.path());
    env.insert("XDG_DATA_HOME", dataHome);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("ORVU_PIPE", home.filePath("no-service.sock"));
    for (const char* name : {"BACKEND", "CONNECTIVITY_CHECK", "GEO_IP_PRIMARY", "GEO_IP_FALLBACK",
                             "WARP_API", "PRODUCT_SITE", "FLAG_IMAGE"})
      env.insert(QStringLiteral("ORVU_%1_BASE_URL").arg(name), "http://127.0.0.1:1");
    env.insert("ORVU_TELEGRAM_LINK_BASE", "http://127.0.0.1:1");
    env.insert("ORVU_WARP_DEFAULT_ENDPOINT", "127.0.0.1:1");
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(ORVU_VPN_PATH, {});
    ASSERT_TRUE(app.waitForStarted(10000));
  }

  void TearDown() override {
    if (app.state() == QProcess::NotRunning) return;
    app.terminate();
    if (!app.waitForFinished(10000)) {
      app.kill();
      app.waitForFinished(5000);
    }
  }

  // Reads what the app printed while waiting, so its pipe never fills.
  bool waitUntil(const std::function<bool()>& done, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
      if (clock.elapsed() > limitMs) return false;
      app.waitForReadyRead(50);
      output += QString::fromUtf8(app.readAll());
    }
    return true;
  }

  QTemporaryDir home;
  QProcess app;
  QString output;
};

TEST_F(AppProcessTest, TheLogTellsWhoStartedAndWhatTheServiceDidNot) {
  start(home.filePath("data"));
  const QString log = home.filePath("data/Orvu/Orvu VPN/orvu_vpn.log");
  // The service's first status request fails at once: no one serves the pipe.
  ASSERT_TRUE(waitUntil(
      [&] {
        const QString text = readAll(log);
        return text.contains("pipe: status") && text.contains("keys: loaded");
      },
      30000))
      << readAll(log).toStdString() << output.toStdString();
  const QString text = readAll(log);
  EXPECT_TRUE(text.contains(
      QStringLiteral("INFO  app: Orvu VPN %1 starting: Qt %2, ").arg(ORVU_APP_VERSION, qVersion())))
      << text.toStdString();
  EXPECT_TRUE(text.contains(", language en\n")) << text.toStdString();
  EXPECT_TRUE(text.contains("INFO  keys: loaded 0 of 0 stored keys")) << text.toStdString();
  EXPECT_TRUE(text.contains("WARN  pipe: status: the service is not running"))
      << text.toStdString();
  EXPECT_EQ(app.state(), QProcess::Running);
}

TEST_F(AppProcessTest, AnUnwritableLogFolderLeavesTheAppRunning) {
  // A folder under a regular file cannot be made, even by root.
  QFile blocker(home.filePath("file.txt"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  start(home.filePath("file.txt/sub"));

  ASSERT_TRUE(waitUntil(
      [&] {
        return output.contains("orvu_vpn: the app log") || app.state() == QProcess::NotRunning;
      },
      30000))
      << output.toStdString();
  // Well after the log gave up, the app still runs and has said so once.
  waitUntil([] { return false; }, 1500);
  EXPECT_EQ(app.state(), QProcess::Running) << output.toStdString();
  EXPECT_EQ(output.count("orvu_vpn: the app log"), 1) << output.toStdString();
  EXPECT_TRUE(output.contains("its folder cannot be made")) << output.toStdString();
}

}  // namespace
