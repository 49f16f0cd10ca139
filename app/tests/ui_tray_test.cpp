// The notification-area icon's model against the real controller over a
// scripted engine, with the test as the tray host (no desktop shows an icon
// here); where the window opens; starting at sign-in through the XDG entry.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "controllers/vpn_controller.h"
#include "platform/gui_platform.h"
#include "qt_wait.h"
#include "services/lang.h"
#include "support/fake_engine.h"
#include "support/share_links.h"
#include "ui/startup_model.h"
#include "ui/tray_model.h"
#include "ui/window_placement.h"

using namespace std::chrono_literals;
using orvu::ConnectError;
using orvu::TrayModel;
using orvu::VpnStatus;
using orvu::test::vless;

namespace {

// Each test gets its own engine, preferences, controller and tray, so no stored switch or session
// carries over to the next one. Tests push states through the engine and read the result back from
// the tray's properties and from the collected messages.
class TrayTest : public ::testing::Test {
 protected:
  TrayTest() {
    // The language is process-wide and outlives the fixture, and one test switches it to Burmese.
    // It is reset before and after each test because the expected texts are English.
    orvu::Lang::I().resetForTests();
    controller = std::make_unique<orvu::VpnController>(engine, prefs, http, settings);
    // The load is a coroutine. Waiting here finishes it before the tray is built on the controller
    // and before a test adds keys.
    QCoro::waitFor(controller->loadPersisted());
    tray = std::make_unique<TrayModel>(*controller, prefs);
    QObject::connect(tray.get(), &TrayModel::message, [this](const QString& t, const QString& b) {
      messages.push_back({t, b});
    });
  }
  ~TrayTest() override { orvu::Lang::I().resetForTests(); }

  // Imports two keys with different hosts and ends with Tokyo selected. The explicit selection
  // keeps the tests from depending on which key an import leaves selected, and Osaka stays as the
  // target for a switch.
  void addKey() {
    for (const char* name : {"Osaka", "Tokyo"}) {
      const std::string host = name[0] == 'T' ? "203.0.113.1" : "203.0.113.2";
      ASSERT_TRUE(QCoro::waitFor(
          controller->keys().importFromRaw(QString::fromStdString(vless(host, name)))));
    }
    selectServer("Tokyo");
  }
  // Through the controller, as the screens do: a connected session moves along.
  void selectServer(const std::string& name) {
    // A key is matched by the name of its first server, and the empty check keeps index 0 valid
    // for a key without servers. An unknown name selects nothing and is caught by the name check
    // below.
    for (const orvu::VpnKey& key : controller->keys().keys()) {
      if (!key.servers.empty() && key.servers[0].name == name) {
        QCoro::waitFor(controller->selectKey(key));
      }
    }
    ASSERT_TRUE(controller->keys().selectedServer());
    ASSERT_EQ(controller->keys().selectedServer()->name, name);
  }
  // Drives the session directly and waits for it to finish, so the status can be checked at once.
  // The tray's own toggle returns earlier, so the test that uses it has to poll.
  void connect() {
    QCoro::waitFor(controller->session().connectTunnel());
    ASSERT_EQ(controller->session().status(), VpnStatus::connected);
  }
  // The host shows the icon, and the window is shown or hidden.
  void host(bool windowShown) {
    tray->setHostAvailable(true);
    tray->setWindowShown(windowShown);
  }

  struct Message {
    QString title, body;
  };
  // Declared ahead of the controller, and the controller ahead of the tray. Members are destroyed
  // in reverse, so the tray goes before the controller it refers to, and the controller before the
  // objects it was given.
  orvu::AppSettings settings;
  orvu::HttpClient http;
  FakeEngine engine;
  // Also handed to further models that tests build, which is how a restart is played: new object,
  // same store.
  orvu::MemoryPreferences prefs;
  std::unique_ptr<orvu::VpnController> controller;
  std::unique_ptr<TrayModel> tray;
  // Filled in order of arrival and never cleared, so the sizes checked in a test are running
  // totals.
  std::vector<Message> messages;
};

TEST_F(TrayTest, IconTooltipAndMenuFollowTheSession) {
  EXPECT_EQ(tray->state(), "disconnected");
  EXPECT_EQ(tray->tooltip(), QStringLiteral("Orvu VPN — Not connected"));
  EXPECT_EQ(tray->serverText(), QStringLiteral("No key added yet"));
  EXPECT_FALSE(tray->canToggle()) << "nothing to connect to";
  // The toggle must check for a server itself. A tray that only greyed out the menu entry would
  // still start the engine here.
  tray->toggleConnection();
  EXPECT_TRUE(engine.started.empty());

  addKey();
  EXPECT_TRUE(tray->canToggle());
  EXPECT_EQ(tray->toggleText(), QStringLiteral("Connect"));
  EXPECT_EQ(tray->serverText(), QStringLiteral("Server: Tokyo"));

  struct Case {
    const char* what;
    std::function<void()> step;
    const char* state;
    QString tooltip;
    QString toggle;
  };
  // The cases form one sequence, not independent setups: each step starts from the state the one
  // before it left. The last one shows precedence, since a block together with a failure reads as
  // "blocked", not "failed".
  const std::vector<Case> cases = {
      {"connected", [&] { connect(); }, "connected",
       QStringLiteral("Orvu VPN — Connected to Tokyo"), QStringLiteral("Disconnect")},
      {"connecting", [&] { engine.send(VpnStatus::connecting); }, "connecting",
       QStringLiteral("Orvu VPN — Connecting to Tokyo…"), QStringLiteral("Disconnect")},
      {"failed",
       [&] {
         engine.sendFailure({ConnectError::coreExited, QStringLiteral("x"), {}});
       },
       "failed", QStringLiteral("Orvu VPN — Connection failed"), QStringLiteral("Connect")},
      {"blocked",
       [&] {
         engine.sendBlock(true);
         engine.sendFailure({ConnectError::tunnelDied, {}, {}});
       },
       "blocked", QStringLiteral("Orvu VPN — Traffic blocked until the VPN connects"),
       QStringLiteral("Connect")},
  };
  for (const Case& c : cases) {
    c.step();
    // Gives queued signals time to reach the tray before its properties are read.
    spinFor(10ms);
    EXPECT_EQ(tray->state(), c.state) << c.what;
    EXPECT_EQ(tray->tooltip(), c.tooltip) << c.what;
    EXPECT_EQ(tray->toggleText(), c.toggle) << c.what;
    // Drawn at build time into the resources, one picture per state.
    const QString file = tray->iconSource().mid(3);  // "qrc:/tray/x.png" -> ":/tray/x.png"
    EXPECT_TRUE(QFile::exists(file)) << c.what << ": " << file.toStdString();
  }

  orvu::Lang::I().set(QStringLiteral("my"));
  // The prefix is 11 characters: "Orvu VPN" is 8, then a space, the dash and a space. The session
  // is still blocked from the last case, so the next check compares the same state in two
  // languages.
  EXPECT_EQ(tray->tooltip().left(11), QStringLiteral("Orvu VPN — ")) << "the same name in Burmese";
  EXPECT_NE(tray->tooltip(), QStringLiteral("Orvu VPN — Traffic blocked until the VPN connects"));
  EXPECT_NE(tray->openText(), QStringLiteral("Open Orvu VPN"));
}

TEST_F(TrayTest, MenuConnectsAndDisconnects) {
  addKey();
  tray->toggleConnection();
  EXPECT_TRUE(spinUntil([&] { return tray->state() == "connected"; }));
  ASSERT_EQ(engine.started.size(), 1u);
  EXPECT_EQ(engine.started[0].name, "Tokyo");
  tray->toggleConnection();
  EXPECT_TRUE(spinUntil([&] { return tray->state() == "disconnected"; }));
  // The state alone would not show that the engine was told to stop, so its call log is checked
  // too.
  EXPECT_NE(std::find(engine.calls.begin(), engine.calls.end(), "stop"), engine.calls.end());
}

TEST_F(TrayTest, ClosingHidesOnlyWithAnIconAndSaysSoOnce) {
  // This refused call must not use up the one-time notice, which is still expected from the first
  // successful hide below.
  EXPECT_FALSE(tray->hideOnClose()) << "no icon: closing quits as before";
  EXPECT_TRUE(messages.empty());

  tray->setHostAvailable(true);
  EXPECT_TRUE(tray->hideOnClose());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].title, QStringLiteral("Orvu VPN is still running"));
  EXPECT_TRUE(tray->hideOnClose());
  EXPECT_EQ(messages.size(), 1u) << "told only the first time";

  // Nor after a restart: the store remembers it was said.
  TrayModel again(*controller, prefs);
  int more = 0;
  QObject::connect(&again, &TrayModel::message, [&] { ++more; });
  again.setHostAvailable(true);
  EXPECT_TRUE(again.hideOnClose());
  EXPECT_EQ(more, 0);
}

TEST_F(TrayTest, NoticesForWhatTheUserShouldKnow) {
  addKey();
  // Connected while the window is shown: the window says it, the system does not.
  host(true);
  connect();
  EXPECT_TRUE(messages.empty());
  // Disconnected while the window is still shown, so the hidden part starts from a fresh
  // connection.
  QCoro::waitFor(controller->session().disconnectTunnel());

  // Connected while hidden.
  host(false);
  connect();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages.back().title, QStringLiteral("Connected to Tokyo"));

  // A server switch while connected.
  selectServer("Osaka");
  spinFor(10ms);
  // A total of 2 also shows that the move to Osaka does not add a separate "Connected" notice.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages.back().title, QStringLiteral("Switched to Osaka"));

  // A drop, with the block that follows it, in one notice.
  engine.sendBlock(true);
  // The block arrives first, yet the total rises only from 2 to 3: the failure gives the title and
  // the block adds a sentence to the body.
  engine.sendFailure({ConnectError::tunnelDied, QStringLiteral("tun2socks exited"), {}});
  spinFor(10ms);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages.back().title, QStringLiteral("The VPN connection was lost"));
  EXPECT_TRUE(messages.back().body.startsWith(orvu::t(QStringLiteral("error.tunnelDied"))))
      << messages.back().body.toStdString();
  EXPECT_TRUE(messages.back().body.contains(QStringLiteral("keeps internet traffic blocked")));

  // A failed attempt is not a drop.
  engine.sendBlock(false);
  // Passing through connecting is what sets this apart from the drop above. The session was not
  // connected when the failure came, so the title is "Could not connect".
  engine.send(VpnStatus::connecting);
  engine.sendFailure({ConnectError::serverUnresolved, QStringLiteral("no such host"), {}});
  spinFor(10ms);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages.back().title, QStringLiteral("Could not connect"));

  // The block alone, with no failure: the service holds it while nothing runs.
  engine.send(VpnStatus::disconnected);
  engine.sendBlock(true);
  engine.send(VpnStatus::disconnected);
  // The signal is emitted by hand so that the tray looks at the session again with the block held
  // and no failure.
  controller->session().changed();
  spinFor(10ms);
  // Only a lower bound, because the last notice is what matters here and not how many came before
  // it.
  ASSERT_GE(messages.size(), 5u);
  EXPECT_EQ(messages.back().title, QStringLiteral("Traffic blocked"));
}

TEST_F(TrayTest, NoNoticesWhenTurnedOffOrWithoutAnIcon) {
  addKey();
  tray->setHostAvailable(false);
  // The window is hidden, so the missing icon is the only thing that keeps the notice back.
  tray->setWindowShown(false);
  connect();
  EXPECT_TRUE(messages.empty()) << "nothing to show them through";
  QCoro::waitFor(controller->session().disconnectTunnel());

  host(false);
  tray->setNoticesEnabled(false);
  EXPECT_FALSE(TrayModel(*controller, prefs).noticesEnabled()) << "the switch is stored";
  connect();
  // A connection and a drop, each of which gives a notice when the switch is on.
  engine.sendFailure({ConnectError::tunnelDied, {}, {}});
  spinFor(10ms);
  EXPECT_TRUE(messages.empty());
  // The first-time notice of closing is not one of those notices.
  EXPECT_TRUE(tray->hideOnClose());
  EXPECT_EQ(messages.size(), 1u);
}

// ---- where the window opens ----

TEST(WindowPlacement, FitsTheScreenAndComesBackWhereItWas) {
  const QRect laptop(0, 0, 1366, 728);  // 1366x768 less a 40 px taskbar
  const QRect tall(0, 0, 1920, 1040);
  // Starts at x 1920, where the tall screen ends: all screens share one coordinate space, so a
  // stored position also tells which screen it belongs to.
  const QRect second(1920, 0, 1280, 984);
  struct Case {
    const char* what;
    QList<QRect> screens;
    std::optional<QRect> stored;
    QRect expected;
  };
  // The default is 420 wide and 90 % of the height, between 520 and 860, centred. Laptop: 728 *
  // 0.9 gives 655, x = (1366 - 420) / 2 = 473, y = 73 / 2 = 36. Tall: 936 is cut to 860. Tiny: 432
  // is raised to 520, and the centred y of -20 becomes 0. A stored window is resized first and
  // then moved: 1000 high becomes 728, and x 900 becomes 1366 - 600 = 766.
  const std::vector<Case> cases = {
      {"first start on a laptop: 90 % of the height, centred",
       {laptop},
       {},
       QRect(473, 36, 420, 655)},
      {"first start on a tall screen: the design size", {tall}, {}, QRect(750, 90, 420, 860)},
      {"a tiny screen: never below the minimum, title bar on it",
       {QRect(0, 0, 640, 480)},
       {},
       QRect(110, 0, 420, 520)},
      {"where it was", {laptop}, QRect(100, 50, 700, 600), QRect(100, 50, 700, 600)},
      {"on the second screen",
       {tall, second},
       QRect(2000, 100, 500, 700),
       QRect(2000, 100, 500, 700)},
      {"its screen is gone: the default",
       {laptop},
       QRect(2000, 100, 500, 700),
       QRect(473, 36, 420, 655)},
      {"too tall for the screen now: shrunk and moved in",
       {laptop},
       QRect(900, 300, 600, 1000),
       QRect(766, 0, 600, 728)},
      {"smaller than the minimum: grown",
       {laptop},
       QRect(10, 10, 100, 100),
       QRect(10, 10, 360, 520)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orvu::placeWindow(c.screens, c.stored), c.expected) << c.what;
  }
}

// ---- starting at sign-in ----

TEST(Autostart, TheXdgEntryStartsTheAppMinimized) {
  QTemporaryDir config;
  ASSERT_TRUE(config.isValid());
  // Points the entry at a temporary directory, so the test neither reads nor changes the real
  // sign-in settings of whoever runs it.
  qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
  // The space in the path makes the quotes in the Exec line necessary; without them the path would
  // split into two arguments.
  const QString program = QStringLiteral("/opt/Orvu VPN/bin/orvu_vpn");
  std::unique_ptr<orvu::Autostart> autostart = orvu::makeSystemAutostart(program);
  EXPECT_FALSE(autostart->enabled());

  ASSERT_TRUE(autostart->setEnabled(true));
  EXPECT_TRUE(autostart->enabled());
  QFile entry(config.path() + QStringLiteral("/autostart/orvu-vpn.desktop"));
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(entry.readAll());
  EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"/opt/Orvu VPN/bin/orvu_vpn\" --minimized\n")))
      << text.toStdString();
  // A fresh object reads the system's entry, not a remembered flag.
  EXPECT_TRUE(orvu::makeSystemAutostart(program)->enabled());

  ASSERT_TRUE(autostart->setEnabled(false));
  // Turning it off removes the file instead of writing a disabled entry.
  EXPECT_FALSE(entry.exists());
  EXPECT_TRUE(autostart->setEnabled(false)) << "already off is not a failure";
  qunsetenv("XDG_CONFIG_HOME");

  // Characters the entry's reader would take as its own are escaped.
  struct Case {
    const char* program;
    const char* exec;
  };
  // A plain path is quoted too. Inside the quotes a backslash goes before each double quote,
  // dollar sign, backtick and backslash, while a percent sign is doubled because Exec uses it for
  // field codes: 100% becomes 100%%.
  const std::vector<Case> quoting = {
      {"/usr/bin/orvu_vpn", R"("/usr/bin/orvu_vpn" --minimized)"},
      {R"(/home/a"b/$x/`y`/c\d/100%/orvu_vpn)",
       R"("/home/a\"b/\$x/\`y\`/c\\d/100%%/orvu_vpn" --minimized)"},
  };
  for (const Case& c : quoting) {
    EXPECT_EQ(orvu::autostartCommand(QString::fromUtf8(c.program)), QString::fromUtf8(c.exec))
        << c.program;
  }
}

TEST_F(TrayTest, ConnectAtStartOnlyWhenAsked) {
  orvu::StartupModel startup(*controller, prefs);
  addKey();
  // A key is already selected, so only the switch can hold the connection back.
  QCoro::waitFor(startup.connectIfAsked());
  EXPECT_TRUE(engine.started.empty()) << "off by default";

  startup.setConnectAtStart(true);
  // A second model over the same preferences plays the next start of the app.
  orvu::StartupModel next(*controller, prefs);
  EXPECT_TRUE(next.connectAtStart()) << "the switch is stored";
  EXPECT_FALSE(next.startAtSignIn()) << "no system entry given: off";
  QCoro::waitFor(next.connectIfAsked());
  ASSERT_EQ(engine.started.size(), 1u);
  EXPECT_EQ(engine.started[0].name, "Tokyo") << "the selected server";
  // A repeated call must leave the running session alone, so the count of starts stays at 1.
  QCoro::waitFor(next.connectIfAsked());
  EXPECT_EQ(engine.started.size(), 1u) << "already connected";
}

}  // namespace
