// Leaving a server that stopped carrying traffic: the health check through the
// tunnel against a local connectivity-check server, the choice of the next
// server, and the session's failover against a scripted engine.
#include <gtest/gtest.h>

#include <QCoroTask>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "controllers/health_watch.h"
#include "controllers/vpn_controller.h"
#include "local_http.h"
#include "qt_wait.h"
#include "support/fake_engine.h"
#include "support/share_links.h"

using namespace std::chrono_literals;
using orvu::ConnectError;
using orvu::StartResult;
using orvu::VpnController;
using orvu::VpnKey;
using orvu::VpnProtocol;
using orvu::VpnServer;
using orvu::VpnStatus;
using orvu::test::vless;
using orvu::test::vlessId;

namespace {

// The connectivity check: its answer and delay are set by the test.
struct Check {
  // Atomic because the server's handler runs on another thread while the test changes the answer.
  std::atomic<int> status{204};
  std::atomic<int> delayMs{0};
  // Goes up when a request arrives, before the delay, so checks that time out are counted too.
  std::atomic<int> count{0};

  void route(httplib::Server& s) {
    // The handler keeps a pointer to this object, so a Check must be declared before the server
    // that uses it and thus outlive it.
    s.Get("/generate_204", [this](const httplib::Request&, httplib::Response& res) {
      ++count;
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
      // Read after the sleep, so a status changed during the delay already applies to the request
      // being answered.
      res.status = status;
    });
  }
};

orvu::ControllerTimings fastTimings() {
  orvu::ControllerTimings t;
  // Short enough for a dark server to be found in a fraction of a second. The live ping interval
  // is longer than any wait in these tests, which keeps periodic pings out of them.
  t.watchdog = 2s;
  t.retryPause = 20ms;
  t.livePingInterval = 60s;
  t.livePingLimit = 200ms;
  t.geoIpLimit = 100ms;
  t.healthInterval = 40ms;
  // A check gets 150 ms. The delayed answer in the test below takes 400 ms and so counts as a
  // failure.
  t.healthLimit = 150ms;
  return t;
}

// The id doubles as the name. An empty latency means never measured, and -1 means that the probe
// failed.
VpnServer server(const std::string& id, std::optional<int> latency,
                 VpnProtocol protocol = VpnProtocol::vless) {
  VpnServer s;
  s.id = id;
  s.name = id;
  s.protocol = protocol;
  s.latencyMs = latency;
  return s;
}

TEST(NextServer, FastestMeasuredFirstThenTheKeysOrderSkippingTheGivenOnes) {
  VpnKey key;
  // The servers are listed out of latency order, so taking the first one would be noticed. The
  // expected order is 20, 40 and 300 ms, then the two without a usable latency as they stand in
  // the key. The outline server has the lowest latency, 5 ms, and must still lose because its
  // protocol differs.
  key.servers = {server("slow", 300),  server("unmeasured1", std::nullopt),
                 server("fast", 40),   server("failedProbe", -1),
                 server("faster", 20), server("outline", 5, VpnProtocol::outline)};
  struct Case {
    const char* name;
    std::set<std::string> skipped;
    std::optional<std::string> next;
  };
  // The skipped set grows from case to case, as it does when a failover tries one server after
  // another. The last case leaves only the outline server, and the result must then be empty.
  const Case cases[] = {
      {"the lowest latency of the protocol", {}, "faster"},
      {"the next lowest", {"faster"}, "fast"},
      {"unmeasured and failed probes after every measured one",
       {"faster", "fast", "slow"},
       "unmeasured1"},
      {"then in the key's order", {"faster", "fast", "slow", "unmeasured1"}, "failedProbe"},
      {"another protocol never", {"faster", "fast", "slow", "unmeasured1", "failedProbe"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<VpnServer> next = orvu::nextServer(
        key, VpnProtocol::vless, [&](const std::string& id) { return c.skipped.contains(id); });
    // Stops before the comparison below if a server was expected and none was found, or the
    // reverse.
    ASSERT_EQ(next.has_value(), c.next.has_value());
    if (next) {
      EXPECT_EQ(next->id, *c.next);
    }
  }
}

class HealthWatchTest : public ::testing::Test {
 protected:
  HealthWatchTest() {
    settings.connectivityCheckBaseUrl = QString::fromStdString(http.http());
    // Blocks are timed with this clock, so a test can let minutes pass at once, while the checks
    // themselves run in real time.
    timings.now = [this] { return clock; };
  }

  // Declared ahead of the server, whose handler uses it; members are destroyed in reverse order,
  // so it is still alive when the server goes.
  Check check;
  LocalHttp http{[this](httplib::Server& s) { check.route(s); }};
  orvu::AppSettings settings = orvu::AppSettings::compiled();
  orvu::ControllerTimings timings = fastTimings();
  QDateTime clock = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000);
};

TEST_F(HealthWatchTest, AnythingButA204InTimeCountsAndThreeInARowAreDark) {
  struct Case {
    const char* name;
    int status;
    int delayMs;
    bool dark;
  };
  // Only a 204 within the limit passes. The 200 matters because a captive portal answers the
  // request itself, although nothing gets through to the internet.
  const Case cases[] = {
      {"204 in time", 204, 0, false},
      {"a captive portal's 200", 200, 0, true},
      {"a server error", 503, 0, true},
      {"a 204 after the limit", 204, 400, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check.status = c.status;
    check.delayMs = c.delayMs;
    // A new watch for each case, so failures counted in one case can't make the next one dark
    // early.
    orvu::HealthWatch watch(settings, timings);
    int dark = 0, healthy = 0;
    QObject::connect(&watch, &orvu::HealthWatch::dark, [&] { ++dark; });
    QObject::connect(&watch, &orvu::HealthWatch::healthy, [&] { ++healthy; });
    watch.start();
    if (c.dark) {
      // Dark must come without a single pass before it, so healthy is still 0 at that point.
      ASSERT_TRUE(spinUntil([&] { return dark == 1; }, 5s));
      EXPECT_EQ(healthy, 0);
    } else {
      // Four passes are more checks than the three that would have made a failing server dark, so
      // a wrong count would have shown by now.
      ASSERT_TRUE(spinUntil([&] { return healthy >= 4; }, 5s));
      EXPECT_EQ(dark, 0);
    }
    // The counters are declared after the watch and so are destroyed before it; the checks are
    // ended while the slots can still write to them.
    watch.stop();
  }
}

TEST_F(HealthWatchTest, OnePassInBetweenStartsTheCountAgainAndAStopEndsTheChecks) {
  orvu::HealthWatch watch(settings, timings);
  int dark = 0;
  QObject::connect(&watch, &orvu::HealthWatch::dark, [&] { ++dark; });
  check.status = 503;
  watch.start();
  // Two failures are one short of dark. The answer is changed at this point so that the third
  // check passes and sets the count back to 0.
  ASSERT_TRUE(spinUntil([&] { return watch.failuresInARow() == 2; }));
  check.status = 204;
  ASSERT_TRUE(spinUntil([&] { return watch.failuresInARow() == 0; }));
  check.status = 503;
  ASSERT_TRUE(spinUntil([&] { return watch.failuresInARow() == 2; }));
  EXPECT_EQ(dark, 0) << "two failures, a pass, two failures: never three in a row";

  watch.stop();
  EXPECT_FALSE(watch.running());
  spinFor(200ms);  // a check in flight ends
  // Taken only after the wait, which is longer than the 150 ms a check may last, so a late request
  // can't raise the number afterwards.
  const int after = check.count;
  spinFor(200ms);
  EXPECT_EQ(check.count, after);
  EXPECT_EQ(dark, 0);
}

TEST_F(HealthWatchTest, ABlockLastsItsTimeOnly) {
  orvu::HealthWatch watch(settings, timings);
  watch.block("a");
  EXPECT_TRUE(watch.isBlocked("a"));
  EXPECT_FALSE(watch.isBlocked("b"));
  // This makes 599 seconds. The next step reaches 600, where the block has ended, so the limit
  // itself no longer counts as blocked.
  clock = clock.addSecs(9 * 60 + 59);
  EXPECT_TRUE(watch.isBlocked("a"));
  clock = clock.addSecs(1);
  EXPECT_FALSE(watch.isBlocked("a")) << "ten minutes";
}

class Failover : public ::testing::Test {
 protected:
  void SetUp() override {
    orvu::AppSettings s = orvu::AppSettings::compiled();
    // No route exists under /nowhere or the two geo paths, so these requests get a 404 from the
    // local server and none leaves the machine.
    s.backendBaseUrl = QString::fromStdString(http.http("/nowhere"));
    s.connectivityCheckBaseUrl = QString::fromStdString(http.http());
    s.geoIpPrimaryBaseUrl = QString::fromStdString(http.http("/geo1"));
    s.geoIpFallbackBaseUrl = QString::fromStdString(http.http("/geo2"));
    controller = std::make_unique<VpnController>(engine, prefs, client, s, fastTimings());
    // Each switch is recorded as "from>to", which lets a test compare the whole chain of servers
    // in one step.
    QObject::connect(&controller->session(), &orvu::SessionController::failedOver,
                     [this](const VpnServer& from, const VpnServer& to) {
                       switches.push_back(from.name + ">" + to.name);
                     });
    // One key of three servers; Tokyo answered fastest, then Osaka.
    ASSERT_TRUE(QCoro::waitFor(
        controller->keys().importFromRaw(QString::fromStdString(http.http("/sub")))));
    // Set before the refresh that reads them. The latencies of 30, 50 and 80 ms fix the order of
    // every failover here: Tokyo, Osaka, Seoul.
    engine.pings = {
        {vlessId("127.0.0.11"), 30}, {vlessId("127.0.0.12"), 50}, {vlessId("127.0.0.13"), 80}};
    QCoro::waitFor(controller->keys().refreshPings());
    spinFor(20ms);
  }

  void TearDown() override {
    if (controller->session().status() != VpnStatus::disconnected)
      QCoro::waitFor(controller->session().disconnectTunnel());
    // Longer than the 150 ms limit of a check, so one still in flight ends before the controller
    // is destroyed.
    spinFor(200ms);
    // The failover slot writes to switches, which is declared after the controller and would be
    // destroyed first. Resetting here ends the connection while the list still exists.
    controller.reset();
  }

  void connectTokyo() {
    // Automatic choice picks the lowest latency, which is Tokyo. A failed assertion leaves only
    // this helper, not the test that called it.
    ASSERT_TRUE(QCoro::waitFor(controller->session().connectTunnel()).ok());
    ASSERT_EQ(controller->keys().selectedServer()->name, "Tokyo");
    // Drops the first start from the record, so tests see only the calls that a failover or a
    // disconnect made.
    engine.calls.clear();
  }

  std::vector<std::string> startsAndStops() const { return engine.startsAndStops(); }

  Check check;
  LocalHttp http{[this](httplib::Server& s) {
    check.route(s);
    s.Get("/sub", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(vless("127.0.0.11", "Tokyo") + "\n" + vless("127.0.0.12", "Osaka") + "\n" +
                          vless("127.0.0.13", "Seoul"),
                      "text/plain");
    });
  }};
  orvu::HttpClient client;
  FakeEngine engine;
  orvu::MemoryPreferences prefs;
  // Declared after the client, engine and preferences it was built with, so it is destroyed before
  // them.
  std::unique_ptr<VpnController> controller;
  std::vector<std::string> switches;
};

TEST_F(Failover, ADarkServerIsReplacedByTheNextFastestUnderTheBlockWithoutADisconnect) {
  controller->settings().setKillSwitch(true);
  connectTokyo();
  // The scripted engine reports the block itself. The test later checks that the session still
  // holds it after the switch.
  engine.sendBlock(true);
  ASSERT_TRUE(controller->session().healthWatchRunning());
  // Time for about three checks at 40 ms each, as many as would be needed to leave the server if
  // they failed.
  spinFor(150ms);
  EXPECT_TRUE(switches.empty()) << "the check passes";

  check.status = 503;
  ASSERT_TRUE(spinUntil([&] { return !switches.empty(); }));
  // The check passes again as soon as the switch is seen; otherwise Osaka would go dark as well
  // and the failover would move on to Seoul.
  check.status = 204;
  ASSERT_TRUE(spinUntil([&] { return controller->session().connected(); }));
  EXPECT_EQ(switches, std::vector<std::string>{"Tokyo>Osaka"});
  // Only Osaka's start is recorded. A failover that disconnected first would leave a "stop" in
  // front of it.
  EXPECT_EQ(startsAndStops(), std::vector<std::string>{"start:" + vlessId("127.0.0.12")})
      << "a connect replaces the tunnel; no stop ever lifts the block";
  EXPECT_TRUE(controller->session().blockEngaged());
  EXPECT_EQ(controller->keys().selectedServer()->name, "Osaka");
  EXPECT_TRUE(controller->keys().autoFastest()) << "not made the user's own choice";
  // The server that was left is blocked by its id, so the next choice passes over it.
  EXPECT_TRUE(controller->session().serverBlocked(vlessId("127.0.0.11")));
  EXPECT_FALSE(controller->session().serverBlocked(vlessId("127.0.0.12")));
  EXPECT_TRUE(controller->session().healthWatchRunning()) << "the new server is watched";
}

TEST_F(Failover, EveryServerDarkEndsWithItsOwnKindAfterEachWasTriedOnce) {
  controller->settings().setKillSwitch(true);
  connectTokyo();
  check.status = 503;
  // Each of the three servers needs three failed checks of its own before the session gives up,
  // hence the longer limit.
  ASSERT_TRUE(spinUntil([&] { return controller->session().status() == VpnStatus::error; }, 10s));
  EXPECT_EQ(controller->session().failure().kind, ConnectError::noServerAnswers);
  // After Seoul no server is left to try. Going back to Tokyo would add a third switch and loop
  // without end.
  EXPECT_EQ(switches, (std::vector<std::string>{"Tokyo>Osaka", "Osaka>Seoul"}));
  EXPECT_EQ(startsAndStops(), (std::vector<std::string>{"start:" + vlessId("127.0.0.12"),
                                                        "start:" + vlessId("127.0.0.13")}));
  EXPECT_FALSE(controller->session().healthWatchRunning());
  const int checks = check.count;
  // Several check intervals of 40 ms, enough for a leftover timer to show itself.
  spinFor(300ms);
  EXPECT_EQ(check.count, checks) << "nothing checks a stopped session";
  EXPECT_EQ(startsAndStops().size(), 2u) << "nor connects again";
}

TEST_F(Failover, AServerThatFailsToStartIsPassedOverToo) {
  connectTokyo();
  // Set after Tokyo connected, so only the starts made by the failover fail.
  engine.startOutcome =
      StartResult::failed({ConnectError::configRefused, QStringLiteral("config rejected"), {}});
  check.status = 503;
  ASSERT_TRUE(spinUntil([&] { return switches.size() == 2; }, 10s));
  EXPECT_EQ(switches, (std::vector<std::string>{"Tokyo>Osaka", "Osaka>Seoul"}));
  ASSERT_TRUE(spinUntil([&] { return controller->session().status() == VpnStatus::error; }, 10s));
  // The user gets the overall result, not the refused config of the last server tried.
  EXPECT_EQ(controller->session().failure().kind, ConnectError::noServerAnswers);
}

TEST_F(Failover, SwitchedOffOrDisconnectedNothingIsCheckedOrSwitched) {
  struct Case {
    const char* name;
    std::function<void(VpnController&)> end;
  };
  const Case cases[] = {
      {"switched off", [](VpnController& c) { c.settings().setAutoFailover(false); }},
      {"disconnected", [](VpnController& c) { QCoro::waitFor(c.session().disconnectTunnel()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first round leaves failover switched off, so each round turns it on again before
    // connecting.
    controller->settings().setAutoFailover(true);
    check.status = 204;
    connectTokyo();
    ASSERT_TRUE(controller->session().healthWatchRunning());
    c.end(*controller);
    // A preference that was never stored reads as on, the same default the comparison assumes.
    EXPECT_EQ(prefs.getBool(QStringLiteral("auto_failover")).valueOr(true),
              controller->settings().autoFailover())
        << "stored";
    EXPECT_FALSE(controller->session().healthWatchRunning());
    check.status = 503;
    spinFor(200ms);  // a check in flight ends
    const int checks = check.count;
    spinFor(300ms);
    EXPECT_EQ(check.count, checks);
    EXPECT_TRUE(switches.empty());
    // Switching the feature off leaves the tunnel alone, so no call is recorded; disconnecting
    // records exactly one stop.
    EXPECT_TRUE(startsAndStops().empty() || startsAndStops() == std::vector<std::string>{"stop"});
    if (controller->session().status() != VpnStatus::disconnected)
      QCoro::waitFor(controller->session().disconnectTunnel());
  }
}

TEST_F(Failover, TheUsersOwnServerChoiceEndsAFailoverUnderWay) {
  connectTokyo();
  // Without an outcome the fake engine leaves the start unanswered until release is called, which
  // holds the failover in the middle of its connect.
  engine.startOutcome.reset();  // the failover's connect hangs
  check.status = 503;
  ASSERT_TRUE(spinUntil([&] { return !switches.empty(); }));
  engine.startOutcome = StartResult{};
  // Index 2 is Seoul. The choice is made while the start of Osaka is still hanging.
  QCoro::waitFor(controller->selectServer(controller->keys().keys()[0].servers[2]));
  // The late answer to the old start arrives after the user's choice and must not bring the
  // session back to Osaka.
  engine.release(StartResult{});
  check.status = 204;
  ASSERT_TRUE(spinUntil([&] { return controller->session().connected(); }));
  spinFor(100ms);
  EXPECT_EQ(controller->keys().selectedServer()->name, "Seoul");
  EXPECT_FALSE(controller->keys().autoFastest());
  // Only the switch from Tokyo to Osaka is counted; the user's own change is not reported as a
  // failover.
  EXPECT_EQ(switches.size(), 1u);
}

}  // namespace
