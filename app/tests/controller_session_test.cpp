// The controller's connection and session: choosing the server, the status
// shown for the engine's events, the one retry, reattaching after a restart,
// the stored connection record, and the live values, against a scripted engine
// and local geo-IP and connectivity-check servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocale>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "controllers/vpn_controller.h"
#include "core/display.h"
#include "local_http.h"
#include "platform/app_log.h"
#include "qt_wait.h"
#include "services/advanced_settings.h"
#include "services/kill_switch_setting.h"
#include "support/fake_engine.h"
#include "support/share_links.h"
#include "support/shown_country.h"

using namespace std::chrono_literals;
using orvu::StartResult;
using orvu::VpnController;
using orvu::VpnProtocol;
using orvu::VpnServer;
using orvu::VpnStatus;
using orvu::test::ss;
using orvu::test::vless;

// The session's own look-ups, which it starts itself on a connect, called here
// one at a time to see each answer's effect.
namespace orvu {
// The functions hand back the session's own tasks without waiting for them. A test can therefore
// wait for one to finish, or change the engine's state while a look-up is still under way.
struct SessionTestSeam {
  static QCoro::Task<> lookupFlag(SessionController& session, QString host) {
    return session.lookupFlag(std::move(host));
  }
  static QCoro::Task<> measureLatency(SessionController& session) {
    // Writes the status field and nothing else. No engine event passes through, so the look-up
    // that a connected event would start does not run and a test can count exactly the requests it
    // made itself.
    return session.measureLatency();
  }
  // The look-ups go out only through a tunnel that is up.
  static void markConnected(SessionController& session) { session.m_status = VpnStatus::connected; }
};
}  // namespace orvu
using orvu::SessionTestSeam;

namespace {

// The connectivity check and the two geo-IP services.
struct Services {
  // The defaults are the answer for a host that has no table entry: 404 with an empty body, at
  // once. A service that does not know the address therefore needs no set-up.
  struct Answer {
    int status = 404;
    std::string body;
    int delayMs = 0;
  };

  // Guards targets and both tables. The handlers run on the HTTP server's threads while the test
  // reads and changes the same data from its own.
  std::mutex mutex;
  std::vector<std::string> targets;                 // path and query of every request
  std::map<std::string, Answer> primary, fallback;  // by host
  // The three check values are atomic rather than under the mutex, because a test changes them
  // while a handler may be sleeping or about to answer.
  std::atomic<int> checkStatus{204};
  std::atomic<int> checkDelayMs{0};
  // Counts checks that the handler has finished, after its delay, whereas targets records a
  // request as it arrives. The difference shows when the client gives up on a slow check before
  // the server is done with it.
  std::atomic<int> checks{0};

  // Installs handlers that capture this, so the Services object must outlive the server that runs
  // them.
  void route(httplib::Server& s) {
    // The request is recorded before the delay, so a check the client abandons still counts as
    // sent. The status is read after the delay, so it is the value in force when the answer goes
    // out.
    s.Get("/generate_204", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::this_thread::sleep_for(std::chrono::milliseconds(checkDelayMs.load()));
      res.status = checkStatus;
      ++checks;
    });
    // The captured path segment is the host, which selects the answer from the table. A query
    // string takes no part in the match but is kept in the recorded target.
    s.Get(R"(/geo1/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      answer(req, res, primary);
    });
    s.Get(R"(/geo2/json/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      answer(req, res, fallback);
    });
  }

  // Replaces the host's earlier answer. A request whose handler has already copied the old one
  // still gets that.
  void set(std::map<std::string, Answer>& table, const std::string& host, Answer a) {
    std::lock_guard lock(mutex);
    table[host] = std::move(a);
  }
  // Compares the whole path and query, so a request to the second geo-IP service is found only
  // with its "?fields=countryCode,country" suffix.
  size_t count(const std::string& target) {
    std::lock_guard lock(mutex);
    return static_cast<size_t>(std::count(targets.begin(), targets.end(), target));
  }

 private:
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    targets.push_back(req.target);
  }
  // The answer is copied out under the lock and the delay is slept without it. Holding the lock
  // through a 900 ms delay would stall the test's own set and count calls and the other handlers.
  void answer(const httplib::Request& req, httplib::Response& res,
              std::map<std::string, Answer>& table) {
    // This call takes and releases the mutex itself. It has to stay outside the locked block
    // below, since a std::mutex cannot be locked twice by one thread.
    record(req);
    Answer a;
    {
      std::lock_guard lock(mutex);
      auto it = table.find(req.matches[1]);
      if (it != table.end()) a = it->second;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
    res.status = a.status;
    res.set_content(a.body, "application/json");
  }
};

// Joins one controller to a scripted engine, a memory store and the local services. A test adjusts
// timings first, then calls make(), imports keys and drives the session through engine. The
// controller receives the timings when it is built, so a change belongs before make().
class ControllerSession : public ::testing::Test {
 protected:
  // Two kinds of time are in play. The watchdog, pauses and ticks run in real time and are cut to
  // milliseconds, while the grace keeps its default of 12 s and is measured with clock, so it
  // passes when a test moves clock and not by waiting.
  ControllerSession() {
    timings.watchdog = 150ms;
    timings.retryPause = 20ms;
    timings.uptimeTick = 20ms;
    timings.livePingInterval = 60s;  // one measurement at the start unless a test wants more
    timings.livePingLimit = 1s;
    // Short enough that the 900 ms answer in the country test runs into the limit, and longer than
    // the 200 ms answer that another test needs to arrive.
    timings.geoIpLimit = 300ms;
    // Reads the member at every call, so assigning to clock changes the session's time at once, in
    // either direction.
    timings.now = [this] { return clock; };
  }

  // Runs before the members are destroyed, so the last controller is shut down while the engine,
  // the store and the server it uses are still there.
  void TearDown() override { finish(); }

  // Points every service address at the local server. No route exists for /nowhere, so a request
  // to the backend is answered with 404.
  orvu::AppSettings settings() const {
    orvu::AppSettings s = orvu::AppSettings::compiled();
    s.backendBaseUrl = QString::fromStdString(server.http("/nowhere"));
    s.connectivityCheckBaseUrl = QString::fromStdString(server.http());
    s.geoIpPrimaryBaseUrl = QString::fromStdString(server.http("/geo1"));
    s.geoIpFallbackBaseUrl = QString::fromStdString(server.http("/geo2"));
    return s;
  }

  // Can be called again within a test, which the table-driven tests do once per case. The store,
  // clock, notifications and the engine's recorded calls carry over, so a case resets what matters
  // to it or compares with a count taken beforehand.
  VpnController& make() {
    finish();
    controller = std::make_unique<VpnController>(engine, prefs, http, settings(), timings);
    // Counts the changed signals. Tests compare differences, never the total, because imports and
    // set-up steps add to it as well.
    QObject::connect(controller.get(), &VpnController::changed, [this] { ++notifications; });
    return *controller;
  }

  // Ends what the last controller left running, so nothing outlives it.
  void finish() {
    // Makes a second call harmless, as well as the first make() of a test, when there is no
    // controller to end.
    if (!controller) return;
    // A test may have silenced the engine's confirmation of a stop. It is needed again here so
    // that the disconnect below can complete with the engine's report.
    engine.stopReports = true;
    // A start that hangs would otherwise keep its coroutine suspended inside a controller that is
    // about to be destroyed. Releasing it with an error lets it run to its end first.
    engine.release(StartResult{QStringLiteral("test over"), {}});  // starts still waiting fail
    spinFor(20ms);
    // Checks the measurement loop as well as the status, so a loop that is still running is also
    // ended by a disconnect.
    if (controller->session().status() != VpnStatus::disconnected ||
        controller->session().livePingRunning()) {
      QCoro::waitFor(controller->session().disconnectTunnel());
    }
    spinFor(40ms);
    // The controller goes before the engine is put back to its defaults, so none of the resets
    // below can reach it.
    controller.reset();
    // An empty StartResult means the start succeeds at once, and std::nullopt means it hangs until
    // release(). The next controller begins with an engine that succeeds and reports both
    // connecting and connected.
    engine.startOutcome = StartResult{};
    engine.emitConnecting = engine.emitConnectedOnSuccess = true;
  }

  // Imports one at a time, in the given order. The order matters, because the server of the last
  // import is left selected. ASSERT_TRUE needs a function that returns void, and it leaves this
  // helper only, not the calling test.
  void addKeys(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
      ASSERT_TRUE(QCoro::waitFor(controller->keys().importFromRaw(QString::fromStdString(text))))
          << text;
    }
    spinFor(20ms);  // what the imports started without waiting
  }

  // Searches every key and returns the first server with that host. Calling it anew after an event
  // shows the server as it now stands, for example with a new latencyMs. An unknown host throws,
  // which the test framework reports as a failure.
  const VpnServer& serverAt(const std::string& host) const {
    for (const auto& key : controller->keys().keys()) {
      for (const auto& s : key.servers) {
        if (s.host == host) return s;
      }
    }
    throw std::runtime_error("no server at " + host);
  }

  // Matches the full text of a call, such as "stop" or "start:" followed by the server's id. The
  // cast is there because std::count returns a signed number and the tests compare with unsigned
  // ones.
  size_t callsOf(const std::string& call) const {
    return static_cast<size_t>(std::count(engine.calls.begin(), engine.calls.end(), call));
  }

  // Leaves out the engine's other calls, so a question about the tunnel's state does not disturb a
  // comparison of what was started and stopped.
  std::vector<std::string> startsAndStops() const { return engine.startsAndStops(); }

  // Members are destroyed in reverse order, which this order relies on: the controller goes first,
  // then what it uses, then the server, and last the services that the server's handlers point to.
  Services services;
  LocalHttp server{[this](httplib::Server& s) { services.route(s); }};
  orvu::HttpClient http;
  FakeEngine engine;
  orvu::MemoryPreferences prefs;
  orvu::ControllerTimings timings;
  // The 123 ms past the whole second make a loss of precision visible: the connection record must
  // hold 1800000000123, not a value rounded to seconds.
  QDateTime clock = QDateTime::fromMSecsSinceEpoch(1'800'000'000'123);
  int notifications = 0;
  std::unique_ptr<VpnController> controller;
};

// A plain TEST, because the fixture overrides several of these values. The 12 s grace is also
// built into cases below, such as 11999 ms against 12 s, so a change here has to be carried over
// to them.
TEST(ControllerSessionTimings, DefaultsAreTheProductsOwn) {
  const orvu::ControllerTimings t;
  EXPECT_EQ(t.watchdog, 40s);
  EXPECT_EQ(t.retryPause, 500ms);
  EXPECT_EQ(t.grace, 12s);
  EXPECT_EQ(t.uptimeTick, 1s);
  EXPECT_EQ(t.livePingInterval, 5s);
  EXPECT_EQ(t.livePingLimit, 5s);
  EXPECT_EQ(t.geoIpLimit, 6s);
  EXPECT_EQ(t.healthInterval, 10s);
  EXPECT_EQ(t.healthLimit, 5s);
  EXPECT_EQ(t.healthFailures, 3);
  EXPECT_EQ(t.blockFor, 10min);
}

// ---- connect ----

TEST_F(ControllerSession, AutomaticChoiceConnectsTheFastestWhichStaysSelected) {
  make();
  addKeys({vless("198.51.100.1", "A"), vless("198.51.100.2", "B"), vless("198.51.100.3", "C")});
  // The second server is the fastest at 45 ms, while the third is the one selected. The connect
  // therefore has to change the selection to pass.
  engine.pings = {{serverAt("198.51.100.1").id, 120},
                  {serverAt("198.51.100.2").id, 45},
                  {serverAt("198.51.100.3").id, 80}};
  QCoro::waitFor(controller->keys().refreshPings());
  ASSERT_EQ(controller->keys().selectedServer()->host, "198.51.100.3")
      << "the last import's server";
  ASSERT_TRUE(controller->keys().autoFastest());
  // Forgets what the import and the ping refresh asked of the engine, so the list checked below
  // holds the calls of this connect alone.
  engine.calls.clear();

  const StartResult result = QCoro::waitFor(controller->session().connectTunnel());
  EXPECT_TRUE(result.ok());
  ASSERT_EQ(engine.started.size(), 1u);
  EXPECT_EQ(engine.started[0].host, "198.51.100.2");
  EXPECT_EQ(startsAndStops(), std::vector<std::string>{"start:" + serverAt("198.51.100.2").id});
  EXPECT_EQ(controller->session().status(), VpnStatus::connected);
  // Gives work queued by the connect time to run, so the check that follows would notice a
  // selection that slips back to the imported server.
  spinFor(50ms);
  EXPECT_EQ(controller->keys().selectedServer()->host, "198.51.100.2");
  EXPECT_TRUE(controller->session().uptimeTickerRunning());
  EXPECT_TRUE(controller->session().livePingRunning());
  EXPECT_FALSE(controller->session().watchdogArmed()) << "cancelled by the connected event";
  // An empty attempt start means the grace is over, so a failure from now on is no longer held
  // back as part of connecting.
  EXPECT_FALSE(controller->session().attemptStartedAt());
}

// With no server selected, connectTunnel reports success rather than an error and leaves
// everything untouched: no engine call, no record, no timer and no notification. In the second
// case a server exists, but it belongs to the other protocol and so cannot be selected.
TEST_F(ControllerSession, NothingToConnectToChangesNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"no key", {}},
      {"only an outline server while on vless", {ss("198.51.100.9", "Shadow")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The keys live in the store, so without a fresh one the previous case's import would give
    // this case a server.
    prefs = orvu::MemoryPreferences();
    make();
    addKeys(c.keys);
    // Comes after the import, so the case ends on vless whichever protocol the import left in
    // force.
    QCoro::waitFor(controller->switchProtocol(VpnProtocol::vless));
    ASSERT_FALSE(controller->keys().selectedServer());
    engine.calls.clear();
    // Taken after the set-up, whose imports and protocol switch may notify on their own.
    const int before = notifications;

    const StartResult result = QCoro::waitFor(controller->session().connectTunnel());
    EXPECT_TRUE(result.ok());
    EXPECT_TRUE(startsAndStops().empty());
    EXPECT_EQ(controller->session().status(), VpnStatus::disconnected);
    EXPECT_FALSE(controller->session().sessionStart());
    EXPECT_FALSE(controller->session().attemptStartedAt());
    EXPECT_FALSE(controller->session().watchdogArmed());
    EXPECT_FALSE(controller->session().uptimeTickerRunning());
    EXPECT_FALSE(prefs.values().contains("orvu_conn"));
    EXPECT_EQ(notifications, before);
  }
}

TEST_F(ControllerSession, AFailedStartReachesTheCallerAndStartsNoMeasurements) {
  make();
  addKeys({vless("198.51.100.1", "A")});
  // An error text with an empty failure, so it has no kind. Such a failure counts as one that may
  // pass, which is why the status below stays at connecting inside the grace although the caller
  // already has the error.
  engine.startOutcome = StartResult{QStringLiteral("could not reach the service"), {}};
  const StartResult result = QCoro::waitFor(controller->session().connectTunnel());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(*result.error, "could not reach the service");
  EXPECT_FALSE(controller->session().livePingRunning());
  EXPECT_EQ(controller->session().status(), VpnStatus::connecting)
      << "the engine's error came at once";

  // toggle treats connecting like connected and ends the attempt, so a user can cancel one that
  // has failed but is still being held.
  const StartResult toggled = QCoro::waitFor(controller->session().toggle());
  EXPECT_TRUE(toggled.ok()) << "connecting: toggle disconnects";
  EXPECT_EQ(controller->session().status(), VpnStatus::disconnected);
}

TEST_F(ControllerSession, EarlyFailuresShowAsConnectingUntilTheGraceEnds) {
  // The watchdog runs in real time. At the fixture's 150 ms it could start a retry in the middle
  // of the table and change the status under test.
  timings.watchdog = 60s;
  make();
  addKeys({vless("198.51.100.1", "A")});
  engine.emitConnectedOnSuccess = false;  // the attempt stays under way
  struct Case {
    std::chrono::milliseconds after;
    VpnStatus event;
    VpnStatus shown;
  };
  // The grace is 12 s and its end is exclusive: 11999 ms after the start a failure still shows as
  // connecting, and at exactly 12 s it shows as it is. Both error and disconnected count as
  // failures here, and past the grace each shows as itself.
  const Case cases[] = {
      {3s, VpnStatus::error, VpnStatus::connecting},
      {11999ms, VpnStatus::disconnected, VpnStatus::connecting},
      {12s, VpnStatus::error, VpnStatus::error},
      {20s, VpnStatus::error, VpnStatus::error},
      {20s, VpnStatus::disconnected, VpnStatus::disconnected},
  };
  const QDateTime start = clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.after.count()) + " ms, " + std::string(orvu::name(c.event)));
    // Goes back to the same instant before connecting, so the attempt starts at start and the
    // case's offset is measured from there.
    clock = start;
    QCoro::waitFor(controller->session().connectTunnel());
    ASSERT_EQ(controller->session().status(), VpnStatus::connecting);
    clock = start.addMSecs(c.after.count());
    const int before = notifications;
    engine.send(c.event);
    EXPECT_EQ(controller->session().status(), c.shown);
    // A held failure notifies too, even though the status it shows has not changed.
    EXPECT_EQ(notifications, before + 1);
  }

  // Once connected, the attempt is over and a failure shows at once.
  clock = start;
  // The failure below comes 1 s after the attempt's start, well inside the 12 s. It shows because
  // the connected event has ended the attempt, not because time has passed.
  engine.send(VpnStatus::connected);
  EXPECT_FALSE(controller->session().attemptStartedAt());
  clock = start.addSecs(1);
  engine.send(VpnStatus::error);
  EXPECT_EQ(controller->session().status(), VpnStatus::error);
}

TEST_F(ControllerSession, FailuresThatCannotPassEndTheAttemptAtOnceAndOthersWaitForTheGrace) {
  using orvu::ConnectError;
  timings.watchdog = 60s;
  make();
  addKeys({vless("198.51.100.1", "A")});
  engine.emitConnectedOnSuccess = false;  // the attempt stays under way
  struct Case {
    ConnectError kind;
    VpnStatus shownAtOnce;
  };
  // The first twelve kinds will not go away by waiting, so they end the attempt 1 s after its
  // start. The last three are held as connecting. A new ConnectError has to be placed in one group
  // or the other.
  const Case cases[] = {
      {ConnectError::serviceNotRunning, VpnStatus::error},
      {ConnectError::accessDenied, VpnStatus::error},
      {ConnectError::notOurService, VpnStatus::error},
      {ConnectError::coreMissing, VpnStatus::error},
      {ConnectError::tun2socksMissing, VpnStatus::error},
      {ConnectError::configRefused, VpnStatus::error},
      {ConnectError::coreExited, VpnStatus::error},
      {ConnectError::portInUse, VpnStatus::error},
      {ConnectError::serverAddressRefused, VpnStatus::error},
      {ConnectError::killSwitchFailed, VpnStatus::error},
      {ConnectError::dnsGuardFailed, VpnStatus::error},
      {ConnectError::transportUnsupported, VpnStatus::error},
      {ConnectError::coreNeverAccepted, VpnStatus::connecting},
      {ConnectError::serverUnresolved, VpnStatus::connecting},
      {ConnectError::none, VpnStatus::connecting},  // no kind: as the service refused it
  };
  const QDateTime start = clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(orvu::name(c.kind)));
    clock = start;
    QCoro::waitFor(controller->session().connectTunnel());
    ASSERT_EQ(controller->session().status(), VpnStatus::connecting);
    // The previous case left a failure behind, so this shows that a connect clears it before
    // anything new is reported.
    EXPECT_EQ(controller->session().failure().kind, ConnectError::none) << "a new attempt";
    clock = start.addSecs(1);
    engine.sendFailure({c.kind, QStringLiteral("the service's words"), QStringLiteral("more")});
    const orvu::SessionController& session = controller->session();
    EXPECT_EQ(session.status(), c.shownAtOnce);
    // A failure that ends the attempt is stored whole, with its kind, message and detail, and
    // takes the watchdog and the attempt's start with it.
    if (c.shownAtOnce == VpnStatus::error) {
      EXPECT_EQ(session.failure().kind, c.kind);
      EXPECT_EQ(session.failure().message, "the service's words");
      EXPECT_EQ(session.failure().detail, "more");
      EXPECT_FALSE(session.watchdogArmed()) << "nothing is left to retry";
      EXPECT_FALSE(session.attemptStartedAt());
    } else {
      // While a failure is held, failure() stays empty, so the kind never contradicts a status of
      // connecting.
      EXPECT_EQ(session.failure().kind, ConnectError::none);
      // Past the grace the same failure shows with its kind.
      clock = start.addSecs(13);
      engine.sendFailure({c.kind, QStringLiteral("again"), {}});
      EXPECT_EQ(session.status(), VpnStatus::error);
      // A failure that arrives without a kind is shown as serviceFailed, so a status of error
      // comes with a kind other than none.
      EXPECT_EQ(session.failure().kind,
                c.kind == ConnectError::none ? ConnectError::serviceFailed : c.kind);
    }
  }
  // A disconnect clears the failure too, so the disconnected state does not carry an old reason.
  QCoro::waitFor(controller->session().disconnectTunnel());
  EXPECT_EQ(controller->session().failure().kind, ConnectError::none);
}

TEST_F(ControllerSession, ALinkThatDoesNotConvertShowsAtOnceThoughTheEngineSentNoStatus) {
  make();
  addKeys({vless("198.51.100.1", "A")});
  // Silences the engine's connecting event. The status can then come only from the failure inside
  // the start's result, which is the path this test covers.
  engine.emitConnecting = false;
  engine.startOutcome =
      StartResult::failed({orvu::ConnectError::linkInvalid, QStringLiteral("url is invalid"), {}});
  const StartResult result = QCoro::waitFor(controller->session().connectTunnel());
  // The caller gets the same failure the session shows, so either one can be used to explain the
  // problem.
  EXPECT_EQ(result.failure.kind, orvu::ConnectError::linkInvalid);
  EXPECT_EQ(controller->session().status(), VpnStatus::error);
  EXPECT_EQ(controller->session().failure().message, "url is invalid");
  EXPECT_FALSE(controller->session().watchdogArmed());
}

TEST_F(ControllerSession, TheLogNamesEachFailuresKindAndTheServicesWords) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // The log writes into the temporary directory, which is declared first and therefore removed
  // after the log is gone.
  auto log = std::make_unique<orvu::AppLog>(orvu::AppLog::Options{.directory = dir.path()});
  // install() takes a plain pointer and the test keeps ownership, so it has to be uninstalled
  // before the unique_ptr releases the log.
  orvu::AppLog::install(log.get());
  make();
  addKeys({vless("198.51.100.1", "Tokyo")});
  // The detail contains a line break on purpose. It must come out as "first | second", so that one
  // failure stays on one line of the log.
  engine.startOutcome = StartResult::failed({orvu::ConnectError::coreMissing,
                                             QStringLiteral("xray not found — expected it in /opt"),
                                             QStringLiteral("first\nsecond")});
  QCoro::waitFor(controller->session().connectTunnel());
  engine.startOutcome = StartResult{};
  ASSERT_TRUE(QCoro::waitFor(controller->session().connectTunnel()).ok());
  // The tunnel is up at this point, so the failure is logged as a lost connection and not as a
  // connect that failed.
  engine.sendFailure({orvu::ConnectError::tunnelDied, QStringLiteral("tun2socks exited"),
                      QStringLiteral("code 1")});
  // Writes out what is still buffered before the file is read back.
  log->flush();
  orvu::AppLog::install(nullptr);
  const QString text = orvu::AppLog::readTail(dir.path(), 50).join(u'\n');
  EXPECT_TRUE(
      text.contains("WARN  session: connect to Tokyo failed (coreMissing): xray not found "
                    "— expected it in /opt | first | second"))
      << text.toStdString();
  EXPECT_TRUE(text.contains("INFO  session: connect to Tokyo: connected")) << text.toStdString();
  EXPECT_TRUE(
      text.contains("WARN  session: connection lost (tunnelDied): tun2socks exited | code 1"))
      << text.toStdString();
}

TEST_F(ControllerSession, AnEarlyFailureThatMayPassIsRetriedAtOnceAndEndsWithTheRetry) {
  // A watchdog far beyond the wait: only the failures themselves move the attempt on.
  timings.watchdog = 60s;
  struct Case {
    const char* name;
    orvu::ConnectError retryFails;  // none: the retry connects
    VpnStatus shown;
  };
  // The clock does not move in this test, so the retry's failure falls inside the grace as well.
  // It still shows as an error in the first two cases, because the one retry has been used and
  // nothing is left to wait for.
  const Case cases[] = {
      {"the retry fails the same way", orvu::ConnectError::coreNeverAccepted, VpnStatus::error},
      {"the retry fails for good", orvu::ConnectError::coreMissing, VpnStatus::error},
      {"the retry connects", orvu::ConnectError::none, VpnStatus::connected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    addKeys({vless("198.51.100.1", "A")});
    const std::string start = "start:" + serverAt("198.51.100.1").id;
    engine.calls.clear();
    engine.startOutcome = StartResult::failed(
        {orvu::ConnectError::coreNeverAccepted, QStringLiteral("never accepted"), {}});
    QCoro::waitFor(controller->session().connectTunnel());
    EXPECT_EQ(controller->session().status(), VpnStatus::connecting) << "it may pass";
    // The retry is already marked as used when the first connect returns, before the second start
    // has gone out.
    EXPECT_TRUE(controller->session().retriedOnce());
    // Set before the event loop runs again. The retry waits for the 20 ms pause, so it is the one
    // that meets this outcome.
    engine.startOutcome =
        c.retryFails == orvu::ConnectError::none
            ? StartResult{}
            : StartResult::failed({c.retryFails, QStringLiteral("the retry's words"), {}});
    // The 2 s limit is far below the 60 s watchdog, so passing within it proves that the failure
    // itself triggered the retry.
    ASSERT_TRUE(
        spinUntil([&] { return controller->session().status() != VpnStatus::connecting; }, 2s))
        << "held for the watchdog";
    EXPECT_EQ(controller->session().status(), c.shown);
    // The retry starts over the failed attempt without stopping it first, because a stop would
    // lift the kill switch's block.
    EXPECT_EQ(startsAndStops(), (std::vector<std::string>{start, start})) << "no stop between";
    EXPECT_EQ(controller->session().failure().kind, c.retryFails);
    EXPECT_FALSE(controller->session().watchdogArmed());
    // Four pauses, 80 ms, leave enough room for an unwanted third start to show itself.
    spinFor(timings.retryPause * 4);
    EXPECT_EQ(startsAndStops().size(), 2u) << "one retry only";
  }
}

TEST_F(ControllerSession, AHeldFailureIsWhatTheGivenUpRetryShows) {
  make();
  addKeys({vless("198.51.100.1", "A")});
  // This failure is held, not dropped. The session keeps it in case the retry ends without a
  // reason of its own.
  engine.startOutcome = StartResult::failed(
      {orvu::ConnectError::coreNeverAccepted, QStringLiteral("xray never accepted"), {}});
  QCoro::waitFor(controller->session().connectTunnel());
  EXPECT_EQ(controller->session().status(), VpnStatus::connecting) << "it may pass";
  engine.startOutcome = std::nullopt;  // the retry hangs
  // The retry goes out after about 20 ms and its watchdog gives up some 150 ms later, so the limit
  // of 640 ms leaves a wide margin.
  ASSERT_TRUE(spinUntil([&] { return controller->session().status() == VpnStatus::error; },
                        timings.watchdog * 4 + timings.retryPause * 2));
  EXPECT_EQ(startsAndStops().size(), 2u) << "the start and its retry";
  // The first attempt's reason is shown in place of timedOut, which is what a hanging retry gives
  // when no earlier failure was held.
  EXPECT_EQ(controller->session().failure().kind, orvu::ConnectError::coreNeverAccepted);
  EXPECT_EQ(controller->session().failure().message, "xray never accepted");
}

TEST_F(ControllerSession, TheWatchdogRetriesAHangingAttemptOnce) {
  struct Case {
    const char* name;
    bool engineSaysConnecting;
    bool userDisconnects;
    std::vector<const char*> calls;  // "start" and "stop", in order
  };
  // The watchdog retries an attempt whose status is still connecting. If the engine never reported
  // connecting, the status is still disconnected when the watchdog fires, so no second start
  // follows. A disconnect by the user cancels the retry in the same way.
  const Case cases[] = {
      {"still connecting", true, false, {"start", "start"}},
      {"the engine reported nothing", false, false, {"start"}},
      {"the user disconnected", true, true, {"start", "stop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    addKeys({vless("198.51.100.1", "A")});
    const std::string start = "start:" + serverAt("198.51.100.1").id;
    engine.startOutcome = std::nullopt;
    engine.emitConnecting = c.engineSaysConnecting;
    engine.calls.clear();

    // The task is kept and not awaited, because the start hangs until release() near the end of
    // the case.
    QCoro::Task<StartResult> pending = controller->session().connectTunnel();
    EXPECT_TRUE(controller->session().watchdogArmed());
    if (c.userDisconnects) QCoro::waitFor(controller->session().disconnectTunnel());
    // The same condition as in the table: a second start is due if the engine reported connecting
    // and the user stayed out of it.
    const bool retries = c.engineSaysConnecting && !c.userDisconnects;
    if (retries) {
      ASSERT_TRUE(spinUntil([&] { return startsAndStops().size() == 2; }));
      EXPECT_TRUE(controller->session().retriedOnce());
      EXPECT_TRUE(controller->session().watchdogArmed()) << "the retry has its own watchdog";
    }
    // Long enough for the watchdog to fire several times over.
    spinFor(timings.watchdog * 4 + timings.retryPause * 2);
    // Turns the table's short words into the engine's call texts, since the server's id is known
    // only after the import.
    std::vector<std::string> expected;
    for (const char* call : c.calls)
      expected.push_back(std::string(call) == "stop" ? "stop" : start);
    EXPECT_EQ(startsAndStops(), expected);
    EXPECT_FALSE(controller->session().watchdogArmed());
    // A retry that hangs as well is given up, and the wait is what failed.
    EXPECT_EQ(controller->session().status(), c.engineSaysConnecting && !c.userDisconnects
                                                  ? VpnStatus::error
                                                  : VpnStatus::disconnected);
    // No failure was reported during either attempt, so the session names the wait itself as the
    // reason.
    if (c.engineSaysConnecting && !c.userDisconnects) {
      EXPECT_EQ(controller->session().failure().kind, orvu::ConnectError::timedOut);
    }

    engine.startOutcome = StartResult{};
    engine.emitConnecting = true;
    // Finishes the starts that still hang, with success. Even after the attempt was given up as an
    // error, a late connected event counts and brings the session to connected.
    engine.release(StartResult{});
    spinFor(30ms);
    if (!c.userDisconnects) {
      EXPECT_EQ(controller->session().status(), VpnStatus::connected)
          << "the hanging start finished";
      // The connected event gives the retry back, so a later connect can use it again.
      EXPECT_FALSE(controller->session().retriedOnce());
    }
  }
}

TEST_F(ControllerSession, WithTheKillSwitchOnOnlyTheUserLiftsTheBlock) {
  // Each step of a session that starts a tunnel anew, under the block: each
  // is a connect that replaces what runs, never a disconnect before it.
  enum class Step { watchdogRetry, earlyRetry, serverSwitch, failedSwitch, wake, networkChange };
  struct Case {
    const char* name;
    Step step;
  };
  const Case cases[] = {
      {"the watchdog's retry of a hanging connect", Step::watchdogRetry},
      {"the retry of an early failure", Step::earlyRetry},
      {"a switch to another server", Step::serverSwitch},
      {"a switch that fails", Step::failedSwitch},
      {"a wake from sleep after the tunnel died", Step::wake},
      {"joining Wi-Fi after the tunnel failed", Step::networkChange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prefs = orvu::MemoryPreferences();
    make();
    addKeys({vless("198.51.100.1", "A"), vless("198.51.100.2", "B")});
    // Turned on before any tunnel exists, so the connects below already carry the option.
    QCoro::waitFor(controller->setKillSwitch(true));
    // The last import left the second server selected. Going back to the first makes the later
    // selection of the second a real switch.
    controller->keys().selectServer(serverAt("198.51.100.1"));
    engine.calls.clear();
    // The list of started servers is not emptied between cases, so the count of this case is
    // measured from here.
    const size_t startsBefore = engine.started.size();
    switch (c.step) {
      case Step::watchdogRetry: {
        engine.startOutcome = std::nullopt;
        QCoro::Task<StartResult> pending = controller->session().connectTunnel();
        // Waits for the hanging start and the watchdog's second one. Releasing earlier would let
        // the first start succeed, and no retry would happen.
        ASSERT_TRUE(spinUntil([&] { return engine.started.size() == startsBefore + 2; }));
        engine.startOutcome = StartResult{};
        engine.release(StartResult{});
        ASSERT_TRUE(spinUntil([&] { return controller->session().connected(); }));
        break;
      }
      case Step::earlyRetry:
        engine.startOutcome = StartResult::failed(
            {orvu::ConnectError::coreNeverAccepted, QStringLiteral("never accepted"), {}});
        QCoro::waitFor(controller->session().connectTunnel());
        engine.startOutcome = StartResult{};
        ASSERT_TRUE(spinUntil([&] { return controller->session().connected(); }));
        break;
      case Step::serverSwitch:
      case Step::failedSwitch:
        ASSERT_TRUE(QCoro::waitFor(controller->session().connectTunnel()).ok());
        // Plays the service's report that the block is in force, which is the situation a stray
        // disconnect would end.
        engine.sendBlock(true);
        // A refused configuration is final, so this switch ends in an error at once. The block
        // must survive that as well.
        if (c.step == Step::failedSwitch) {
          engine.startOutcome = StartResult::failed(
              {orvu::ConnectError::configRefused, QStringLiteral("config rejected"), {}});
        }
        QCoro::waitFor(controller->selectServer(serverAt("198.51.100.2")));
        EXPECT_EQ(engine.started.back().host, "198.51.100.2");
        break;
      case Step::wake:
        ASSERT_TRUE(QCoro::waitFor(controller->session().connectTunnel()).ok());
        engine.sendBlock(true);
        engine.send(VpnStatus::error);
        // Waking asks the engine whether the tunnel still runs. The answer no makes the session
        // start it again.
        engine.tunnelActive = false;
        QCoro::waitFor(controller->session().onResumed());
        ASSERT_TRUE(spinUntil([&] { return controller->session().connected(); }));
        break;
      case Step::networkChange:
        ASSERT_TRUE(QCoro::waitFor(controller->session().connectTunnel()).ok());
        engine.sendBlock(true);
        engine.send(VpnStatus::error);
        // Joining a network goes through the automatic connection, which does nothing unless this
        // setting is on.
        controller->settings().setAutoConnectWifi(true);
        QCoro::waitFor(controller->session().maybeAutoConnect());
        ASSERT_TRUE(spinUntil([&] { return controller->session().connected(); }));
        break;
    }
    spinFor(timings.retryPause * 2);
    // At least two starts: the first connect, and the one that replaces it by retry, switch, wake
    // or network change.
    EXPECT_GE(engine.started.size(), startsBefore + 2) << "a tunnel was started anew";
    EXPECT_EQ(callsOf("stop"), 0u) << "a disconnect would have lifted the block";

    // The user's own disconnect is the one that lifts it.
    QCoro::waitFor(controller->session().disconnectTunnel());
    // Exactly one stop, which shows that the zero above was not due to a stop going unrecorded.
    EXPECT_EQ(callsOf("stop"), 1u);
  }
}

TEST_F(ControllerSession, EventsOfTheOldAttemptAfterADisconnectAreIgnored) {
  make();
  addKeys({vless("198.51.100.1", "A")});
  engine.startOutcome = std::nullopt;
  // The engine stays silent about the stop. This holds the session in the interval between the
  // user's disconnect and the engine's confirmation.
  engine.stopReports = false;
  QCoro::Task<StartResult> pending = controller->session().connectTunnel();
  ASSERT_EQ(controller->session().status(), VpnStatus::connecting);

  QCoro::waitFor(controller->session().disconnectTunnel());
  EXPECT_TRUE(controller->session().stopRequested());
  // Two events and the late success of the old start follow. All three have to leave this count as
  // it is.
  const int before = notifications;
  engine.send(VpnStatus::connected);
  engine.send(VpnStatus::error);
  engine.release(StartResult{});  // the old start succeeds late and reports connected
  spinFor(30ms);
  EXPECT_EQ(controller->session().status(), VpnStatus::disconnected);
  EXPECT_EQ(notifications, before);
  EXPECT_FALSE(controller->session().livePingRunning())
      << "no measurements after the user's disconnect";
  EXPECT_FALSE(controller->session().uptimeTickerRunning());

  // The first disconnected event ends the interval in which events are dropped. It notifies like
  // any other event, although the status was already disconnected.
  engine.send(VpnStatus::disconnected);  // the engine confirms the stop
  EXPECT_FALSE(controller->session().stopRequested());
  EXPECT_EQ(controller->session().status(), VpnStatus::disconnected);
  EXPECT_EQ(notifications, before + 1);
  engine.send(VpnStatus::connected);
  EXPECT_EQ(controller->session().status(), VpnStatus::connected) << "events count again";
}

// ---- the connection record and reattaching ----

TEST_F(ControllerSession, TheRecordIsWrittenAtConnectAndRemovedAtDisconnect) {
  make();
  addKeys({vless("198.51.100.2", "B")});
  // The engine's running total when the tunnel comes up becomes the session's baseline, so traffic
  // from before the session is not counted.
  engine.total = 4096;
  QCoro::waitFor(controller->session().connectTunnel());
  // Compared as text, so the order of the members and the absence of spaces are part of what is
  // checked, along with the start time in milliseconds.
  const std::string expected = R"({"host":"198.51.100.2","proto":"vless","since":)" +
                               std::to_string(clock.toMSecsSinceEpoch()) + R"(,"baseline":4096})";
  EXPECT_EQ(prefs.values().value("orvu_conn").toString().toStdString(), expected);
  EXPECT_EQ(controller->session().baselineBytes(), 4096);

  // 7096 bytes in total less the baseline of 4096 gives the session's 3000.
  engine.sendTraffic(4096 + 3000);
  ASSERT_EQ(controller->session().sessionBytes(), 3000);
  // The look-up made by the connected event found nothing, since the host had no answer then. One
  // is set now and asked for directly, so there is a country to keep.
  services.set(services.primary, "198.51.100.2", {200, R"({"country_code":"NL"})"});
  QCoro::waitFor(SessionTestSeam::lookupFlag(controller->session(), "198.51.100.2"));
  engine.calls.clear();

  QCoro::waitFor(controller->session().disconnectTunnel());
  EXPECT_FALSE(prefs.values().contains("orvu_conn"));
  EXPECT_EQ(startsAndStops(), std::vector<std::string>{"stop"});
  EXPECT_EQ(controller->session().status(), VpnStatus::disconnected);
  // The start time, the seconds and the live latency belong to a running session and are cleared.
  // The traffic and the country stay, so the screen can still show them afterwards.
  EXPECT_FALSE(controller->session().sessionStart());
  EXPECT_FALSE(controller->session().sessionSeconds());
  EXPECT_EQ(controller->session().livePingMs(), 0);
  EXPECT_FALSE(controller->session().uptimeTickerRunning());
  EXPECT_FALSE(controller->session().livePingRunning());
  EXPECT_EQ(controller->session().sessionBytes(), 3000) << "kept after the session";
  EXPECT_EQ(controller->session().countryCode(), "NL") << "kept after the session";

  // A store that fails to write does not stop a connection.
  prefs.setFailWrites(true);
  // The write of the record fails here, and the result and the status are still those of a normal
  // connect.
  const StartResult again = QCoro::waitFor(controller->session().connectTunnel());
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(controller->session().status(), VpnStatus::connected);
}

TEST_F(ControllerSession, ReattachingAfterARestart) {
  // A start 65 s before the present clock, which has to show as a duration of 01:05.
  const std::string sinceMs = std::to_string(clock.addSecs(-65).toMSecsSinceEpoch());
  struct Case {
    const char* name;
    bool tunnelActive;
    std::optional<std::string> record;
    bool storeFails;
    VpnStatus status;
    VpnProtocol protocol;
    std::string selectedHost;
    const char* duration;
    qint64 sessionBytes;
    bool recordKept;
  };
  // The engine's total is 5000 throughout. A baseline of 1000 gives 4000 bytes, a missing one
  // counts as zero and gives 5000, and one of 9000 gives zero instead of a negative number. A
  // readable record without a tunnel is removed as stale, while a record that cannot be understood
  // or read is left in place.
  const Case cases[] = {
      {"no session start", true,
       R"({"host":"198.51.100.1","proto":"vless","since":null,"baseline":1000})", false,
       VpnStatus::connected, VpnProtocol::vless, "198.51.100.1", "00:00", 4000, true},
      {"outline, no baseline", true,
       R"({"host":"198.51.100.9","proto":"outline","since":)" + sinceMs + "}", false,
       VpnStatus::connected, VpnProtocol::outline, "198.51.100.9", "01:05", 5000, true},
      {"unknown protocol and host, baseline above the total", true,
       R"({"host":"192.0.2.7","proto":"wireguard","since":null,"baseline":9000})", false,
       VpnStatus::connected, VpnProtocol::vless, "198.51.100.2", "00:00", 0, true},
      {"no tunnel", false, R"({"host":"198.51.100.1","proto":"vless","since":null,"baseline":0})",
       false, VpnStatus::disconnected, VpnProtocol::vless, "198.51.100.2", "00:00", 0, false},
      {"no record", true, std::nullopt, false, VpnStatus::disconnected, VpnProtocol::vless,
       "198.51.100.2", "00:00", 0, false},
      {"not JSON", true, "{not json", false, VpnStatus::disconnected, VpnProtocol::vless,
       "198.51.100.2", "00:00", 0, true},
      {"not an object", true, "[1,2]", false, VpnStatus::disconnected, VpnProtocol::vless,
       "198.51.100.2", "00:00", 0, true},
      {"a member of the wrong type", true, R"({"host":"198.51.100.1","since":"yesterday"})", false,
       VpnStatus::disconnected, VpnProtocol::vless, "198.51.100.2", "00:00", 0, true},
      {"unreadable store", true, R"({"host":"198.51.100.1","proto":"vless"})", true,
       VpnStatus::disconnected, VpnProtocol::vless, "198.51.100.2", "00:00", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prefs = orvu::MemoryPreferences();
    make();
    addKeys({ss("198.51.100.9", "Shadow"), vless("198.51.100.1", "A"), vless("198.51.100.2", "B")});
    ASSERT_EQ(controller->keys().selectedServer()->host, "198.51.100.2");
    // Written after the imports and before the restore, as if a previous run of the app had left
    // it.
    if (c.record) prefs.setString("orvu_conn", QString::fromStdString(*c.record));
    if (c.storeFails) prefs.failReadsOf("orvu_conn");
    engine.tunnelActive = c.tunnelActive;
    engine.total = 5000;
    engine.calls.clear();
    // The requests of earlier cases are still counted, so the new look-up shows as an increase
    // over this number.
    const size_t lookups = services.count("/geo1/" + c.selectedHost);

    QCoro::waitFor(controller->session().restoreConnection());
    const bool connected = c.status == VpnStatus::connected;
    EXPECT_EQ(controller->session().status(), c.status);
    EXPECT_EQ(controller->keys().protocol(), c.protocol);
    EXPECT_EQ(controller->keys().selectedServer()->host, c.selectedHost);
    EXPECT_EQ(orvu::sessionDuration(controller->session().sessionSeconds().value_or(0)),
              c.duration);
    EXPECT_EQ(controller->session().sessionBytes(), c.sessionBytes);
    EXPECT_EQ(prefs.values().contains("orvu_conn"), c.recordKept);
    EXPECT_FALSE(controller->session().watchdogArmed());
    EXPECT_FALSE(controller->session().attemptStartedAt());
    EXPECT_EQ(controller->session().livePingRunning(), connected);
    EXPECT_EQ(controller->session().uptimeTickerRunning(), connected);
    // Restoring must not start or stop anything, because a tunnel that survived the restart is
    // already running.
    EXPECT_EQ(startsAndStops(), std::vector<std::string>{}) << "the engine is only asked";
    if (!connected) continue;

    EXPECT_TRUE(spinUntil([&] { return services.count("/geo1/" + c.selectedHost) > lookups; }))
        << "the country of the server is looked up";
    // Without a start time there is no duration to advance. The ticker is started all the same,
    // which the check above sees, and ends itself at its first tick.
    if (!controller->session().sessionStart()) {
      EXPECT_TRUE(spinUntil([&] { return !controller->session().uptimeTickerRunning(); }))
          << "a ticker without a session start stops at its first tick";
    } else {
      const int before = notifications;
      EXPECT_TRUE(spinUntil([&] { return notifications >= before + 3; })) << "it ticks";
      EXPECT_TRUE(controller->session().uptimeTickerRunning());
    }
  }
}

// ---- the engine's traffic and latency ----

TEST_F(ControllerSession, TrafficIsCountedFromTheSessionBaseline) {
  make();
  addKeys({vless("198.51.100.1", "A")});
  // Set before the connect, where it is taken as the baseline.
  engine.total = 10000;
  QCoro::waitFor(controller->session().connectTunnel());
  struct Case {
    qint64 total;
    qint64 session;
  };
  // 12048 less 10000 is 2048, and 10001 leaves 1. A total of 4000 lies below the baseline, as
  // after a counter that began again, and is shown as zero rather than as minus 6000.
  for (const Case c : {Case{12048, 2048}, Case{10001, 1}, Case{10000, 0}, Case{4000, 0}}) {
    SCOPED_TRACE(c.total);
    const int before = notifications;
    engine.sendTraffic(c.total);
    EXPECT_EQ(controller->session().sessionBytes(), c.session);
    EXPECT_EQ(notifications, before + 1);
  }
}

TEST_F(ControllerSession, LatencyEventsShowAndStampTheSelectedServer) {
  make();
  addKeys({vless("198.51.100.1", "A"), vless("198.51.100.2", "B")});
  // Chosen explicitly, since the import left the second server selected and the checks below need
  // to know which one is stamped.
  QCoro::waitFor(controller->selectServer(serverAt("198.51.100.1")));
  QCoro::waitFor(controller->session().connectTunnel());
  ASSERT_EQ(controller->session().status(), VpnStatus::connected);

  engine.sendLatency(88);
  EXPECT_EQ(controller->session().livePingMs(), 88);
  // Checked through the selected server and through the key list, since the measurement has to
  // reach both views.
  EXPECT_EQ(controller->keys().selectedServer()->latencyMs, 88);
  EXPECT_EQ(serverAt("198.51.100.1").latencyMs, 88);
  EXPECT_EQ(serverAt("198.51.100.2").latencyMs, 999) << "other servers keep their measurement";

  // Zero stands for no measurement. It clears the live value but does not overwrite the server's
  // last real one.
  engine.sendLatency(0);
  EXPECT_EQ(controller->session().livePingMs(), 0);
  EXPECT_EQ(serverAt("198.51.100.1").latencyMs, 88) << "no measurement is not stamped";

  QCoro::waitFor(controller->session().disconnectTunnel());
  // The live value follows the event even after the disconnect, while the server keeps 88.
  engine.sendLatency(50);
  EXPECT_EQ(controller->session().livePingMs(), 50);
  EXPECT_EQ(serverAt("198.51.100.1").latencyMs, 88) << "stamped only while connected";
}

TEST_F(ControllerSession, LiveLatencyIsTheTimeOfAConnectivityCheck) {
  // Lies between the slowest check that should count, 90 ms, and the 500 ms one that should not.
  timings.livePingLimit = 300ms;
  make();
  addKeys({vless("198.51.100.1", "A")});
  services.checkDelayMs = 30;
  QCoro::waitFor(controller->session().connectTunnel());
  // The next measurement would come after 60 s, so a value this early has to be from the one made
  // at the connect.
  ASSERT_TRUE(spinUntil([&] { return controller->session().livePingMs() > 0; }))
      << "measured at once";
  EXPECT_GE(controller->session().livePingMs(), 30);
  EXPECT_EQ(serverAt("198.51.100.1").latencyMs, controller->session().livePingMs());
  EXPECT_EQ(controller->keys().selectedServer()->latencyMs, controller->session().livePingMs());

  struct Case {
    int status;
    int delayMs;
    bool counts;
  };
  // An answer of 200 or 204 counts. A redirect or an error does not, however fast it comes, since
  // it does not show that the check's address was reached through the tunnel. The 204 after 500 ms
  // exceeds the 300 ms limit.
  const Case cases[] = {{200, 60, true}, {500, 0, false},   {302, 0, false},
                        {404, 0, false}, {204, 500, false}, {204, 90, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " after " + std::to_string(c.delayMs) + " ms");
    services.checkStatus = c.status;
    services.checkDelayMs = c.delayMs;
    const int last = controller->session().livePingMs();
    const int checks = services.checks;
    // Called directly, so exactly one measurement belongs to the case and its end can be awaited.
    QCoro::waitFor(SessionTestSeam::measureLatency(controller->session()));
    if (c.counts) {
      EXPECT_GE(controller->session().livePingMs(), c.delayMs);
      EXPECT_EQ(serverAt("198.51.100.1").latencyMs, controller->session().livePingMs());
    } else {
      // A failed check leaves the last value standing and does not reset it to zero.
      EXPECT_EQ(controller->session().livePingMs(), last);
    }
    // Waits until the server has finished this check. After a timeout the handler still sleeps,
    // and its late count would otherwise be taken for the next case's.
    spinUntil([&] { return services.checks > checks; });
  }

  QCoro::waitFor(controller->session().disconnectTunnel());
  const size_t asked = services.count("/generate_204");
  // The measurement returns without sending anything, because the status is no longer connected.
  QCoro::waitFor(SessionTestSeam::measureLatency(controller->session()));
  spinFor(30ms);
  EXPECT_EQ(services.count("/generate_204"), asked) << "no check while not connected";
}

TEST_F(ControllerSession, LiveLatencyRepeatsUntilTheDisconnect) {
  timings.livePingInterval = 30ms;
  make();
  addKeys({vless("198.51.100.1", "A")});
  QCoro::waitFor(controller->session().connectTunnel());
  EXPECT_TRUE(spinUntil([&] { return services.count("/generate_204") >= 3; }));
  QCoro::waitFor(controller->session().disconnectTunnel());
  EXPECT_FALSE(controller->session().livePingRunning());
  spinFor(50ms);  // a check already under way may still arrive
  const size_t asked = services.count("/generate_204");
  // Four intervals, 120 ms, in which a loop that had not ended would have sent several more
  // checks.
  spinFor(timings.livePingInterval * 4);
  EXPECT_EQ(services.count("/generate_204"), asked);
}

// ---- country ----

TEST_F(ControllerSession, TheCountryComesFromTheFirstServiceThatKnowsIt) {
  using A = Services::Answer;
  struct Case {
    const char* host;
    A primary;
    A fallback;
    std::optional<QString> code;
    std::optional<QString> name;
    bool fallbackAsked;
  };
  // Either spelling of the code's member is accepted from the first service. The code must have
  // two characters, so DEU and D both lead on to the fallback. A name that is not text, like 7, is
  // left out without losing the code. A code inside a 404 answer, an array, or an answer after 900
  // ms against the 300 ms limit gives nothing.
  const Case cases[] = {
      {"198.51.100.1", A{200, R"({"country_code":"de","country":"Germany"})"}, A{},
       QStringLiteral("de"), QStringLiteral("Germany"), false},
      {"198.51.100.2", A{200, R"({"countryCode":"NL","country":"Netherlands"})"}, A{},
       QStringLiteral("NL"), QStringLiteral("Netherlands"), false},
      {"198.51.100.3", A{500, R"({"country_code":"US"})"},
       A{200, R"({"countryCode":"JP","country":"Japan"})"}, QStringLiteral("JP"),
       QStringLiteral("Japan"), true},
      {"198.51.100.4", A{200, R"({"country_code":"DEU","country":"Germany"})"},
       A{200, R"({"countryCode":"FR","country":7})"}, QStringLiteral("FR"), std::nullopt, true},
      {"198.51.100.5", A{200, R"({"country_code":"D","country":"Germany"})"},
       A{200, R"({"countryCode":"NO"})"}, QStringLiteral("NO"), std::nullopt, true},
      {"198.51.100.6", A{200, "not json"}, A{404, R"({"countryCode":"IT"})"}, std::nullopt,
       std::nullopt, true},
      {"198.51.100.7", A{200, R"({"country_code":"CH"})", 900}, A{200, R"(["countryCode","AT"])"},
       std::nullopt, std::nullopt, true},
  };
  make();
  // The look-ups need a connected status, but a real connect would start look-ups and checks of
  // its own and upset the counts below.
  SessionTestSeam::markConnected(controller->session());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    services.set(services.primary, c.host, c.primary);
    services.set(services.fallback, c.host, c.fallback);
    const int before = notifications;
    QCoro::waitFor(SessionTestSeam::lookupFlag(controller->session(), QString::fromLatin1(c.host)));
    EXPECT_EQ(controller->session().countryCode(), c.code);
    EXPECT_EQ(controller->session().countryName(), c.name);
    EXPECT_EQ(orvu::test::shownCountry(*controller), c.name.value_or(QString()));
    // Every case has its own host, so the counts start at zero without being reset.
    EXPECT_EQ(services.count("/geo1/" + std::string(c.host)), 1u);
    EXPECT_EQ(services.count("/geo2/json/" + std::string(c.host) + "?fields=countryCode,country"),
              c.fallbackAsked ? 1u : 0u);
    // The look-up first clears the old country, which is one notification, and a code that is
    // found makes the second. In the last two cases this is also why the previous case's NO does
    // not remain.
    EXPECT_EQ(notifications, before + (c.code ? 2 : 1)) << "cleared, then found";
  }
}

TEST_F(ControllerSession, TheFlagIsMadeFromTheCountryCode) {
  make();
  SessionTestSeam::markConnected(controller->session());
  // The globe stands in while there is no country code.
  EXPECT_EQ(orvu::test::shownFlag(*controller), QStringLiteral("🌐")) << "nothing known";
  EXPECT_EQ(orvu::test::shownCountry(*controller), QString());
  // A flag is a pair of regional indicator symbols, one for each letter, with A at U+1F1E6. For
  // "de", D is three further and E four, giving U+1F1E9 and U+1F1EA. Mixed case must give the same
  // as capitals.
  const std::pair<const char*, QString> cases[] = {
      {"de", QStringLiteral("🇩🇪")},
      {"JP", QStringLiteral("🇯🇵")},
      {"gB", QStringLiteral("🇬🇧")},
  };
  for (const auto& [code, flag] : cases) {
    SCOPED_TRACE(code);
    // The same host is asked again for every code, so the flag has to follow the newest answer.
    services.set(services.primary, "198.51.100.1",
                 {200, std::string(R"({"country_code":")") + code + "\"}"});
    QCoro::waitFor(SessionTestSeam::lookupFlag(controller->session(), "198.51.100.1"));
    EXPECT_EQ(orvu::test::shownFlag(*controller), flag);
  }
}

TEST_F(ControllerSession, AConnectedEventLooksUpTheCountryOnlyWhileItIsUnknown) {
  make();
  addKeys({vless("198.51.100.1", "A")});
  QCoro::waitFor(controller->session().connectTunnel());
  // Looked up by its connected event (never before), in vain.
  const std::string asked = "/geo1/198.51.100.1";
  // The fallback is the last service asked, so its request marks the point at which the look-up is
  // nearly over. The short wait after it lets the 404 arrive.
  ASSERT_TRUE(spinUntil(
      [&] { return services.count("/geo2/json/198.51.100.1?fields=countryCode,country") == 1; }));
  spinFor(50ms);
  ASSERT_FALSE(controller->session().countryCode()) << "the services do not know it";

  services.set(services.primary, "198.51.100.1", {200, R"({"country_code":"DE"})"});
  const size_t before = services.count(asked);
  // A repeated connected event while already connected. With no country known it starts one more
  // look-up, which now succeeds.
  engine.send(VpnStatus::connected);
  EXPECT_TRUE(
      spinUntil([&] { return controller->session().countryCode() == QStringLiteral("DE"); }));
  EXPECT_EQ(services.count(asked), before + 1);

  engine.send(VpnStatus::connected);
  spinFor(50ms);
  EXPECT_EQ(services.count(asked), before + 1) << "known: not asked again";
}

// Asked outside the tunnel, the geo-IP services and the connectivity check
// would learn the user's own address: nothing goes out before the tunnel is
// up, after a failed connect, or once it has fallen.
TEST_F(ControllerSession, TheLookUpsGoOutOnlyWhileTheTunnelIsUp) {
  make();
  addKeys({vless("198.51.100.1", "A")});
  services.set(services.primary, "198.51.100.1", {200, R"({"country_code":"DE"})"});
  // Counts every request to any service, under the lock because a handler could be adding one at
  // the same moment.
  const auto requests = [&] {
    std::lock_guard lock(services.mutex);
    return services.targets.size();
  };

  // A connect that fails, at once or after the grace.
  for (const orvu::ConnectError kind :
       {orvu::ConnectError::configRefused, orvu::ConnectError::coreNeverAccepted}) {
    SCOPED_TRACE(std::string(orvu::name(kind)));
    // The first kind ends the attempt at once. The second is held and retried, and the retry fails
    // the same way.
    engine.startOutcome = StartResult::failed({kind, QStringLiteral("no"), {}});
    QCoro::waitFor(controller->session().connectTunnel());
    // Covers the 20 ms pause and the failing retry, and is longer than the 150 ms watchdog, so the
    // attempt is over in both cases.
    spinFor(400ms);
    EXPECT_EQ(requests(), 0u);
    EXPECT_FALSE(controller->session().countryCode());
    QCoro::waitFor(controller->session().disconnectTunnel());
  }

  // Nothing while connecting; the country once connected.
  engine.startOutcome.reset();
  auto connecting = controller->session().connectTunnel();
  spinFor(100ms);
  EXPECT_EQ(requests(), 0u) << "still connecting";
  engine.release(StartResult{});
  QCoro::waitFor(std::move(connecting));
  EXPECT_TRUE(
      spinUntil([&] { return controller->session().countryCode() == QStringLiteral("DE"); }));
  // One check belongs to the connect itself. The next would follow after 60 s.
  EXPECT_EQ(services.count("/generate_204"), 1u);

  // An answer that comes once the tunnel fell is not used, and the fallback
  // service is not asked.
  services.set(services.primary, "198.51.100.1", {200, R"({"country_code":"NL"})", 200});
  engine.send(VpnStatus::connected);  // the country is known: not asked again
  // The look-up has sent its request when control returns from the wait below, but its answer
  // takes 200 ms. The tunnel fails in that gap, at about 50 ms.
  auto lookup = SessionTestSeam::lookupFlag(controller->session(), "198.51.100.1");
  spinFor(50ms);
  engine.sendFailure({orvu::ConnectError::tunnelDied, QStringLiteral("gone"), {}});
  QCoro::waitFor(std::move(lookup));
  // The look-up cleared DE when it began, and NL came too late to be used, so no country is left.
  EXPECT_FALSE(controller->session().countryCode());
  EXPECT_EQ(services.count("/geo2/json/198.51.100.1?fields=countryCode,country"), 0u);
  const size_t after = requests();
  QCoro::waitFor(SessionTestSeam::measureLatency(controller->session()));
  EXPECT_EQ(requests(), after) << "no connectivity check without the tunnel";
}

// ---- what the screens show ----

TEST_F(ControllerSession, TheSessionClockAndTraffic) {
  make();
  EXPECT_FALSE(controller->session().sessionSeconds()) << "no session";
  addKeys({vless("198.51.100.1", "A")});
  const QDateTime start = clock;
  QCoro::waitFor(controller->session().connectTunnel());
  for (qint64 seconds : {0, 59, 3600, 36000}) {
    // Nothing is waited for: the seconds are worked out from the clock at the moment they are
    // asked for, not counted by the ticker.
    clock = start.addSecs(seconds);
    EXPECT_EQ(controller->session().sessionSeconds(), seconds);
  }
  // 3599999 ms is one millisecond short of an hour and still gives 3599, so the part of a second
  // is cut off and not rounded.
  clock = start.addMSecs(3599999);
  EXPECT_EQ(controller->session().sessionSeconds(), 3599) << "whole seconds only";
  clock = start.addSecs(-5);
  EXPECT_EQ(controller->session().sessionSeconds(), 0) << "a clock set back never goes below zero";

  for (qint64 bytes : {0ll, 1572864ll, 1610612736ll}) {
    // The total was zero at the connect, so the session's traffic equals the engine's total.
    engine.sendTraffic(bytes);
    EXPECT_EQ(controller->session().sessionBytes(), bytes);
  }
}

// ---- toggle and automatic connection ----

TEST_F(ControllerSession, ToggleConnectsOrDisconnects) {
  make();
  addKeys({vless("198.51.100.1", "A")});
  engine.calls.clear();
  // From disconnected, toggle takes the same path as connectTunnel and passes its result on, which
  // is how the refusal further down reaches the caller.
  const StartResult connected = QCoro::waitFor(controller->session().toggle());
  EXPECT_TRUE(connected.ok());
  EXPECT_EQ(controller->session().status(), VpnStatus::connected);
  const StartResult disconnected = QCoro::waitFor(controller->session().toggle());
  EXPECT_TRUE(disconnected.ok());
  EXPECT_EQ(controller->session().status(), VpnStatus::disconnected);
  const std::string start = "start:" + serverAt("198.51.100.1").id;
  EXPECT_EQ(startsAndStops(), (std::vector<std::string>{start, "stop"}));

  engine.startOutcome = StartResult{QStringLiteral("refused"), {}};
  const StartResult failed = QCoro::waitFor(controller->session().toggle());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(*failed.error, "refused");
}

// ---- the kill switch ----

TEST_F(ControllerSession, TurningTheKillSwitchOffNeverLeavesTheUserBlocked) {
  struct Case {
    const char* name;
    VpnStatus before;  // connected, or error after a connected session
    bool engaged;
    bool turnOn;
    bool storeFails;
    bool ends;  // the disconnect that lifts the block, else nothing happens
  };
  // Turning the switch off while the block is engaged has to end the session, because the engine's
  // stop is what lifts the block. This holds after a failure, while connected, and when the
  // setting cannot be saved. Without a block, or when turning the switch on, the session is left
  // as it is.
  const Case cases[] = {
      {"failed under the block: disconnect", VpnStatus::error, true, false, false, true},
      {"connected under the block: disconnect", VpnStatus::connected, true, false, false, true},
      {"connected, the store failing: disconnect", VpnStatus::connected, true, false, true, true},
      {"failed without a block", VpnStatus::error, false, false, false, false},
      {"turned on under the block", VpnStatus::connected, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prefs = orvu::MemoryPreferences();
    make();
    addKeys({vless("198.51.100.1", "A")});
    ASSERT_TRUE(QCoro::waitFor(controller->session().connectTunnel()).ok());
    // Reports the block before the failure, so the error state in the first case is one with the
    // network still blocked.
    engine.sendBlock(c.engaged);
    if (c.before == VpnStatus::error) engine.send(VpnStatus::error);
    ASSERT_EQ(controller->session().status(), c.before);
    ASSERT_EQ(controller->session().blockEngaged(), c.engaged);
    engine.calls.clear();
    // Set after the connect, so the only write that matters here is that of the setting.
    if (c.storeFails) prefs.setFailWrites(true);

    QCoro::waitFor(controller->setKillSwitch(c.turnOn));
    // The setting in memory follows the user's choice even if the store refuses it. The stored
    // value is compared only where the write could succeed.
    EXPECT_EQ(controller->settings().killSwitch(), c.turnOn);
    if (!c.storeFails) {
      EXPECT_EQ(prefs.getBool("kill_switch").value, c.turnOn);
    }
    std::vector<std::string> expected;
    if (c.ends) expected = {"stop"};
    EXPECT_EQ(startsAndStops(), expected);
    if (c.ends) {
      EXPECT_EQ(controller->session().status(), VpnStatus::disconnected);
    }
  }
}

TEST_F(ControllerSession, EachConnectCarriesTheOptionsTheSettingsShow) {
  make();
  addKeys({vless("198.51.100.1", "A")});
  // Saved to the store after the controller was built and without telling it. The first connect
  // below therefore shows that these options are read when the connect is made.
  orvu::saveRoutingSettings(prefs, {true, true, true, "disable"});
  orvu::saveDnsSettings(prefs, "https://9.9.9.9/dns-query", "", false);
  ASSERT_TRUE(QCoro::waitFor(controller->session().connectTunnel()).ok());
  QCoro::waitFor(controller->setKillSwitch(true));
  controller->settings().setFragment(false);
  // A connect while already connected starts the engine anew, so the changed options are sent and
  // a second entry is recorded.
  ASSERT_TRUE(QCoro::waitFor(controller->session().connectTunnel()).ok());
  // What the screen shows is what is sent, even when the store did not take it.
  prefs.setFailWrites(true);
  QCoro::waitFor(controller->setKillSwitch(false));
  ASSERT_TRUE(QCoro::waitFor(controller->session().connectTunnel()).ok());

  // One entry for each connect, in order: before any change, with the kill switch on and
  // fragmenting off, and after the switch was turned off without being saved.
  ASSERT_EQ(engine.options.size(), 3u);
  const orvu::ConnectOptions& first = engine.options[0];
  EXPECT_FALSE(first.killSwitch);
  EXPECT_TRUE(first.allowLan);
  EXPECT_TRUE(first.tunnel.tlsFragment) << "on until switched off";
  EXPECT_TRUE(first.tunnel.blockAds);
  EXPECT_TRUE(first.tunnel.resolveDest);
  EXPECT_EQ(first.tunnel.remoteDns, "https://9.9.9.9/dns-query");
  EXPECT_TRUE(engine.options[1].killSwitch);
  EXPECT_FALSE(engine.options[1].tunnel.tlsFragment);
  // A setting that was not touched between the connects is sent again unchanged.
  EXPECT_TRUE(engine.options[1].allowLan);
  EXPECT_FALSE(engine.options[2].killSwitch);
  // The store still says on while the third connect was sent with off, so the options follow the
  // setting in memory.
  EXPECT_TRUE(orvu::loadKillSwitch(prefs)) << "the failed write left the store as it was";
}

TEST_F(ControllerSession, ABlockFoundAtStartShowsAsTheFailureItFollows) {
  for (const bool engaged : {true, false}) {
    SCOPED_TRACE(engaged);
    make();
    addKeys({vless("198.51.100.1", "A")});
    // No tunnel runs and no record exists, so the block is the only thing that can change the
    // status found at the start.
    engine.tunnelActive = false;
    engine.sendBlock(engaged);
    engine.calls.clear();
    QCoro::waitFor(controller->session().restoreConnection());
    // Showing an error rather than disconnected matters because a block without a tunnel leaves
    // the user without a network, and a disconnect is what lifts it.
    EXPECT_EQ(controller->session().status(), engaged ? VpnStatus::error : VpnStatus::disconnected);
    EXPECT_TRUE(startsAndStops().empty()) << "the user decides: connect again or disconnect";
  }
}

TEST_F(ControllerSession, AutomaticConnectionNeedsTheSettingAKeyAndNoConnection) {
  struct Case {
    const char* name;
    bool setting;
    bool key;
    bool connectedAlready;
    bool connects;
  };
  const Case cases[] = {
      {"on, with a key", true, true, false, true},
      {"off", false, true, false, false},
      {"no key", true, false, false, false},
      {"already connected", true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prefs = orvu::MemoryPreferences();
    make();
    if (c.key) addKeys({vless("198.51.100.1", "A")});
    if (c.connectedAlready) QCoro::waitFor(controller->session().connectTunnel());
    controller->settings().setAutoConnectWifi(c.setting);
    // Removes the start made by the set-up of the last case, so that any entry left comes from the
    // automatic connection.
    engine.started.clear();
    QCoro::waitFor(controller->session().maybeAutoConnect());
    EXPECT_EQ(engine.started.size(), c.connects ? 1u : 0u);
    // With a key and the setting on, the result is connected in either way: by a new start, or
    // because the tunnel was already up.
    EXPECT_EQ(controller->session().status(),
              c.key && c.setting ? VpnStatus::connected : VpnStatus::disconnected);
  }
}

// ---- waking from sleep ----

TEST_F(ControllerSession, WakingFromSleepRestartsOnlyASessionTheUserLeftRunning) {
  enum class Before { nothing, failedAttempt, connected, userDisconnected };
  struct Case {
    const char* name;
    Before before;
    bool diedReported;  // the engine had already reported the death
    bool serviceActive;
    size_t restarts;
  };
  // A restart needs two things: a session that had connected and was not ended by the user, and an
  // engine that says the tunnel is gone. Whether the death was already reported makes no
  // difference.
  const Case cases[] = {
      {"died while asleep, already shown as failed", Before::connected, true, false, 1},
      {"died while asleep, not yet noticed", Before::connected, false, false, 1},
      {"still up", Before::connected, false, true, 0},
      {"the user's own disconnect", Before::userDisconnected, false, false, 0},
      {"never connected", Before::nothing, false, false, 0},
      {"only a failed attempt", Before::failedAttempt, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prefs = orvu::MemoryPreferences();
    make();
    addKeys({vless("198.51.100.1", "A")});
    if (c.before == Before::failedAttempt) {
      engine.startOutcome = StartResult{QStringLiteral("refused"), {}};
      clock = clock.addSecs(60);  // past the grace, so the failure shows
      QCoro::waitFor(controller->session().connectTunnel());
      engine.send(VpnStatus::error);
      engine.startOutcome = StartResult{};
    }
    if (c.before == Before::connected || c.before == Before::userDisconnected) {
      ASSERT_TRUE(QCoro::waitFor(controller->session().connectTunnel()).ok());
    }
    // Ends the session on purpose, so the missing tunnel found on waking is what the user wanted.
    if (c.before == Before::userDisconnected) QCoro::waitFor(controller->session().disconnectTunnel());
    if (c.diedReported) engine.send(VpnStatus::error);
    // This is what the engine answers when the session asks on waking, independent of the status
    // the session shows.
    engine.tunnelActive = c.serviceActive;
    engine.calls.clear();

    QCoro::waitFor(controller->session().onResumed());
    spinFor(20ms);
    EXPECT_EQ(callsOf("start:" + serverAt("198.51.100.1").id), c.restarts);
    if (c.restarts) {
      EXPECT_EQ(controller->session().status(), VpnStatus::connected);
    }
    if (c.before == Before::userDisconnected) {
      EXPECT_EQ(controller->session().status(), VpnStatus::disconnected);
    }

    // A second wake after a successful restart finds the tunnel up and starts nothing.
    if (c.restarts) {
      // The case had set this to false, so it is set by hand to what a running tunnel would
      // report.
      engine.tunnelActive = true;
      engine.calls.clear();
      QCoro::waitFor(controller->session().onResumed());
      EXPECT_EQ(callsOf("start:" + serverAt("198.51.100.1").id), 0u);
    }
  }
}

}  // namespace
