// The engine against a scripted service and local listeners: the order of its
// requests, the messages it fails with, and what its polls and probes report.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QThread>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/share_link_converter.h"
#include "qt_wait.h"
#include "scripted_service.h"
#include "services/advanced_settings.h"
#include "services/connect_options.h"
#include "services/kill_switch_setting.h"
#include "services/service_engine.h"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using orvu::EngineOptions;
using orvu::MemoryPreferences;
using orvu::ServiceEngine;
using orvu::VpnServer;
using orvu::VpnStatus;

namespace {

constexpr const char* kUuid = "8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f";

// The host is used as the id, and host and port stand both in the fields and in the link. Tests
// rely on that split: the conversion test replaces only the link, the ping test only the port and
// host, and the other copy stays as it was.
VpnServer server(const std::string& host, const std::string& name = "Home") {
  VpnServer s;
  s.id = host;
  s.name = name;
  s.host = host;
  s.port = 8443;
  s.link = std::string("vless://") + kUuid + "@" + host + ":8443?type=tcp&security=none#" + name;
  return s;
}

// Merges `extra` over {"ok": true}, so ok({{"state", "idle"}}) gives {"ok":true,"state":"idle"},
// and a member named "ok" in `extra` would win. The optional return type lets a responder mix
// these answers with std::nullopt, which stands for no answer at all.
std::optional<std::string> ok(Json extra = Json::object()) {
  Json answer{{"ok", true}};
  answer.update(extra);
  return answer.dump();
}

// A service with a tunnel: connect and disconnect succeed, stats come from `stats`.
ScriptedService::Responder serviceWith(std::function<std::optional<std::string>()> stats) {
  // `stats` is captured by value because the responder lives on after this function returns. The
  // counters and flags that the tests' own lambdas capture by reference are atomics, since a
  // responder can run while the test thread is busy elsewhere.
  return [stats](const Json& request) -> std::optional<std::string> {
    const std::string op = request.value("op", "");
    if (op == "stats") return stats();
    if (op == "status") return ok({{"state", "connected"}});
    if (op == "connect") return ok({{"state", "connected"}});
    return ok({{"state", "idle"}});
  };
}

class EngineTest : public ::testing::Test {
 protected:
  // Builds an engine on the fixture's store and records its signals in the fixture's vectors.
  // Those vectors are shared by all engines of one test, so a test that loops over cases has to
  // clear the ones it compares. The engine must not outlive the fixture, because the resolver and
  // the signal handlers hold `this`.
  std::unique_ptr<ServiceEngine> makeEngine(const std::string& pipePath) {
    EngineOptions options;
    options.pipe.path = pipePath;
    options.pipe.expectedAccount = orvu::ServicePipe::currentAccount();
    options.resolver = [this](const std::string& host, std::chrono::milliseconds) {
      return host == "vpn.example" && !dnsDown ? std::vector<std::string>{"127.0.0.1"}
                                               : std::vector<std::string>{};
    };
    // Several tests wait 200 ms to show that polling has stopped; at this interval that is room
    // for four polls. Raising it means raising those waits as well.
    options.statsInterval = 50ms;
    options.latencyInterval = 60s;  // probes are tested on their own
    // A session probes once when it begins, whatever the interval, so that probe still needs a
    // port to go to; on this one it finds no listener.
    options.latencyPort = closedPort();
    options.statsLimit = 1s;
    options.disconnectLimit = 2s;
    options.connectLimit = 2s;
    options.statusLimit = 1s;
    // Runs after every default is set and before the engine is built, so what a derived fixture
    // changes here wins. It is called from a method and not from the constructor, so the derived
    // override is the one that runs.
    options = tune(options);
    auto engine = std::make_unique<ServiceEngine>(orvu::TrafficTotal(prefs), options);
    // Connected without a context object, so the handler runs directly at the emit and the vector
    // holds the states in the order they were announced.
    QObject::connect(engine.get(), &ServiceEngine::statusChanged,
                     [this](VpnStatus s) { statuses.push_back(s); });
    QObject::connect(engine.get(), &ServiceEngine::trafficChanged,
                     [this](qint64 b) { traffic.push_back(b); });
    QObject::connect(engine.get(), &ServiceEngine::latencyChanged,
                     [this](int ms) { latencies.push_back(ms); });
    return engine;
  }

  // Hook for derived fixtures; the base returns the options unchanged.
  virtual EngineOptions tune(EngineOptions o) { return o; }

  // A loopback port that nobody listens on.
  static quint16 closedPort() {
    // listen() without a port lets the system choose a free one. The number is read while the
    // socket is still open, and the destructor then closes it.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();  // closed again when `probe` goes
  }

  // Runs the event loop until the start has finished, so timers and signals are served meanwhile.
  // The options are read from `prefs` on each call, which is why a setting saved between two
  // starts shapes the second one.
  orvu::StartResult startNow(ServiceEngine& engine, const VpnServer& s) {
    return QCoro::waitFor(engine.start(s, orvu::connectOptionsFrom(prefs)));
  }

  // Engines reach this store through their TrafficTotal, so it has to outlive them. Assigning a
  // new value to it changes what an existing engine reads.
  MemoryPreferences prefs;
  // Atomic so that the resolver may read it from another thread while a test sets it.
  std::atomic<bool> dnsDown{false};  // no name resolves, as under the block
  // Holds announced changes only: the initial `disconnected` state is not in it, so a normal start
  // gives connecting, connected.
  std::vector<VpnStatus> statuses;
  std::vector<qint64> traffic;
  // Milliseconds per probe, with 999 for a probe that got no connection.
  std::vector<int> latencies;
};

using VS = VpnStatus;

// The link is converted before anything is announced or sent. A failure there therefore returns an
// error and sets lastFailure(), but the status stays `disconnected` and not even `connecting` is
// signalled.
TEST_F(EngineTest, AConversionFailureSendsNoEventAndNoRequest) {
  ScriptedService service(serviceWith([] { return ok(); }));
  auto engine = makeEngine(service.path());
  VpnServer bad = server("127.0.0.1");
  // The port is above 65535, the highest TCP port. Only the link is replaced; the host and port
  // fields remain usable, so the failure comes from the link alone.
  bad.link = "vless://u@h:99999";
  const auto result = startNow(*engine, bad);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(*result.error, "url is invalid");
  EXPECT_EQ(result.failure.kind, orvu::ConnectError::linkInvalid);
  EXPECT_EQ(engine->lastFailure().kind, orvu::ConnectError::linkInvalid);
  EXPECT_TRUE(statuses.empty());
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(engine->status(), VS::disconnected);
}

TEST_F(EngineTest, ConnectSendsThePreparedPinnedConfigurationAndReportsConnected) {
  ScriptedService service(serviceWith([] { return ok({{"state", "connected"}}); }));
  auto engine = makeEngine(service.path());
  const auto result = startNow(*engine, server("vpn.example", "Tokyo 1"));
  ASSERT_TRUE(result.ok()) << result.error->toStdString();
  EXPECT_EQ(statuses, (std::vector<VS>{VS::connecting, VS::connected}));
  EXPECT_EQ(engine->serverIp(), std::optional<std::string>("127.0.0.1"));

  // Index 0 also checks the order: connect has to be the first request of a start, with no status
  // or disconnect ahead of it.
  const Json connect = service.requests().at(0);
  EXPECT_EQ(connect.value("op", ""), "connect");
  EXPECT_EQ(connect.value("serverIp", ""), "127.0.0.1");
  EXPECT_EQ(connect.value("label", ""), "Tokyo 1");
  // The service gets the pinned address and the tunnel's inbound, not the name.
  const Json config = Json::parse(connect.value("config", ""));
  // The configuration travels as a string inside the request, hence the second parse. The host was
  // "vpn.example", so finding the address here shows that the lookup result was written into the
  // configuration itself and not just into "serverIp".
  EXPECT_EQ(config["outbounds"][0]["settings"]["vnext"][0]["address"], "127.0.0.1");
  EXPECT_EQ(config["inbounds"][0]["port"], orvu::kTunnelSocksPort);
}

TEST_F(EngineTest, SavedDnsAndRoutingSettingsShapeTheNextConnect) {
  // Each call uses a new service and a new engine, and only `prefs` carries over. Server, name and
  // resolver result are the same every time, so any difference between two returned texts comes
  // from the stored settings.
  auto sentConfig = [this] {
    ScriptedService service(serviceWith([] { return ok({{"state", "connected"}}); }));
    auto engine = makeEngine(service.path());
    const auto result = startNow(*engine, server("vpn.example", "Tokyo 1"));
    EXPECT_TRUE(result.ok());
    QCoro::waitFor(engine->stop());
    // An empty string instead of at(0) on an empty list, which would throw; the caller's assertion
    // then reports the missing request.
    return service.requests().empty() ? std::string()
                                      : service.requests().at(0).value("config", "");
  };
  // Taken while the store has never been written, so this is the configuration made from defaults
  // alone.
  const std::string fresh = sentConfig();
  ASSERT_FALSE(fresh.empty());

  // What the pages store after a reset: the defaults, written out.
  orvu::saveDnsSettings(prefs, " ", "", false);
  orvu::saveRoutingSettings(prefs, orvu::RoutingSettings{});
  // Compares the raw text, so the order of members has to match too. The blank DNS entry " " must
  // count as not set for this to hold.
  EXPECT_EQ(sentConfig(), fresh);

  // The spaces around the address are deliberate input: the configuration below must hold it
  // trimmed.
  orvu::saveDnsSettings(prefs, "  https://9.9.9.9/dns-query ", "9.9.9.9", true);
  orvu::saveRoutingSettings(prefs, {true, true, true, "prefer"});
  const Json changed = Json::parse(sentConfig());
  EXPECT_EQ(changed["dns"]["servers"][0], "https://9.9.9.9/dns-query");
  EXPECT_EQ(changed["routing"]["domainStrategy"], "IPIfNonMatch");
  EXPECT_EQ(changed["routing"]["rules"][2]["domain"], Json::array({"geosite:category-ads-all"}));
  // Bypass LAN, IPv6 and the direct and fake DNS are kept but shape nothing.
  Json expected = Json::parse(fresh);
  expected["dns"]["servers"][0] = "https://9.9.9.9/dns-query";
  expected["routing"]["domainStrategy"] = "IPIfNonMatch";
  // The ad rule goes in at index 2: the first two default rules stay in front and the rest move
  // back by one. It is copied from the changed configuration, so the comparison below vouches for
  // its position, while its "domain" was checked separately above.
  expected["routing"]["rules"].insert(expected["routing"]["rules"].begin() + 2,
                                      changed["routing"]["rules"][2]);
  // Comparing whole documents is what shows that the remaining settings had no effect; checking
  // single members would miss an unexpected addition.
  EXPECT_EQ(changed, expected);
}

// Both flags are sent in every case, as false when nothing is stored, and they come last in the
// request. With an unreadable store the start still succeeds and both go out as false, although
// true was saved for each.
TEST_F(EngineTest, ConnectAsksForTheStoredKillSwitchAndLanAfterTheOtherMembers) {
  struct Case {
    const char* what;
    std::optional<bool> killSwitch;  // none: never stored
    bool bypassLan;
    bool unreadable;
    bool sentKillSwitch, sentAllowLan;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, false, false, false, false},
      {"kill switch", true, false, false, true, false},
      {"kill switch with bypass LAN", true, true, false, true, true},
      {"bypass LAN alone", false, true, false, false, true},
      {"unreadable store", true, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from an empty store; otherwise a kill switch saved by an earlier case would
    // still be there in "bypass LAN alone", which saves none.
    prefs = MemoryPreferences();
    if (c.killSwitch) orvu::saveKillSwitch(prefs, *c.killSwitch);
    orvu::saveRoutingSettings(prefs, {false, c.bypassLan, false, "disable"});
    // Set after the saves, so the values are in the store and only reading them fails.
    prefs.setFailReads(c.unreadable);
    ScriptedService service(serviceWith([] { return ok({{"state", "connected"}}); }));
    auto engine = makeEngine(service.path());
    ASSERT_TRUE(startNow(*engine, server("vpn.example")).ok());
    QCoro::waitFor(engine->stop());

    const Json connect = service.requests().at(0);
    std::vector<std::string> members;
    // ordered_json keeps members in the order they were written, so this list is the order on the
    // wire. A plain nlohmann::json would sort them by name.
    for (const auto& member : connect.items()) members.push_back(member.key());
    EXPECT_EQ(members, (std::vector<std::string>{"op", "config", "serverIp", "label", "killSwitch",
                                                 "allowLan"}));
    // The fallback is a null value, which is not equal to Json(false). A missing member therefore
    // fails the check instead of passing as false.
    EXPECT_EQ(connect.value("killSwitch", Json()), Json(c.sentKillSwitch));
    EXPECT_EQ(connect.value("allowLan", Json()), Json(c.sentAllowLan));
  }
}

// The block follows the "killSwitch" member of the answers and not the tunnel's state: it is on
// after connect, still on when the tunnel is in error, and off after the disconnect answer, which
// has no such member.
TEST_F(EngineTest, TheBlockIsWhatTheLatestAnswerSays) {
  std::atomic<int> polls{0};
  ScriptedService service([&polls](const Json& request) -> std::optional<std::string> {
    const std::string op = request.value("op", "");
    if (op == "connect") return ok({{"state", "connected"}, {"killSwitch", true}});
    // Only the first poll returns here. From the second on, control falls through to the error
    // answer below, which also serves "status", where the engine looks for the reason of a
    // teardown.
    if (op == "stats") {
      // The tunnel dies after one poll; the service keeps the block.
      if (polls++ == 0) return ok({{"state", "connected"}, {"killSwitch", true}});
    }
    if (op == "stats" || op == "status") {
      return ok({{"state", "error"},
                 {"detail", "Traffic stays blocked until you connect again or disconnect."},
                 {"killSwitch", true}});
    }
    return ok({{"state", "idle"}});  // a disconnect lifts it
  });
  auto engine = makeEngine(service.path());
  std::vector<bool> changes;
  QObject::connect(engine.get(), &ServiceEngine::blockEngagedChanged,
                   [&](bool on) { changes.push_back(on); });
  EXPECT_FALSE(engine->blockEngaged());
  ASSERT_TRUE(startNow(*engine, server("127.0.0.1")).ok());
  EXPECT_TRUE(engine->blockEngaged());
  // The three are connecting, connected and error; the last comes from the second poll.
  ASSERT_TRUE(spinUntil([&] { return statuses.size() == 3; }));
  EXPECT_EQ(statuses.back(), VS::error);
  EXPECT_TRUE(engine->blockEngaged()) << "the block outlives the tunnel";
  QCoro::waitFor(engine->stop());
  EXPECT_FALSE(engine->blockEngaged());
  // Connect, the polls and the status answer all say the block is on, yet a single `true` is
  // signalled, followed by one `false` from stop.
  EXPECT_EQ(changes, (std::vector<bool>{true, false})) << "told of changes only";
}

TEST_F(EngineTest, AStatusAnswerShowsTheBlockAndSilenceKeepsIt) {
  std::atomic<bool> flag{true};
  // Declared outside the inner scope so that the engine outlives the service. When the scope ends
  // the service is gone, and the last query finds nobody to answer it.
  std::unique_ptr<ServiceEngine> engine;
  {
    ScriptedService service([&flag](const Json&) -> std::optional<std::string> {
      // The service restarted after a crash with the block on.
      return flag ? ok({{"state", "error"}, {"killSwitch", true}})
                  : ok({{"state", "error"}, {"killSwitch", "yes"}});
    });
    engine = makeEngine(service.path());
    EXPECT_FALSE(QCoro::waitFor(engine->isTunnelActive()));
    EXPECT_TRUE(engine->blockEngaged());
    // The answers now carry the string "yes" instead of a boolean, and the block has to read as
    // off.
    flag = false;
    QCoro::waitFor(engine->isTunnelActive());
    EXPECT_FALSE(engine->blockEngaged()) << "only true means engaged";
    // Turns the block on again before the service goes away; otherwise the final check would have
    // no engaged state to keep.
    flag = true;
    QCoro::waitFor(engine->isTunnelActive());
  }
  EXPECT_FALSE(QCoro::waitFor(engine->isTunnelActive()));
  EXPECT_TRUE(engine->blockEngaged()) << "a service that does not answer may still hold it";
}

// Takes one engine through four starts: a success that pins the name, a refusal, a lookup failure
// under the block, and a success from the remembered address. After the block is lifted, the same
// name has to fail. The steps build on each other and cannot be reordered.
TEST_F(EngineTest, AFailureUnderTheBlockKeepsItAndTheLastAddressStandsForTheName) {
  std::atomic<bool> refuse{false};
  ScriptedService service([&refuse](const Json& request) -> std::optional<std::string> {
    const std::string op = request.value("op", "");
    if (op == "disconnect") return ok({{"state", "idle"}});
    const Json state = refuse ? "error" : "connected";
    if (op == "connect" && refuse) {
      return Json{{"ok", false},
                  {"error", "xray exited during startup"},
                  {"state", state},
                  {"killSwitch", true}}
          .dump();
    }
    return ok({{"state", state}, {"killSwitch", true}});
  });
  orvu::saveKillSwitch(prefs, true);
  auto engine = makeEngine(service.path());
  auto countOf = [&](const char* op) {
    const auto ops = service.ops();
    return std::count(ops.begin(), ops.end(), op);
  };
  auto disconnects = [&] { return countOf("disconnect"); };
  auto lastConnect = [&] {
    Json last;
    for (const Json& r : service.requests())
      if (r.value("op", "") == "connect") last = r;
    return last;
  };
  // This success is what ties "vpn.example" to 127.0.0.1. The later start with `dnsDown` set
  // depends on it.
  ASSERT_TRUE(startNow(*engine, server("vpn.example")).ok());

  refuse = true;
  auto refused = startNow(*engine, server("vpn.example"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(*refused.error, "xray exited during startup");
  EXPECT_EQ(engine->status(), VS::error);
  EXPECT_TRUE(engine->blockEngaged());
  // Under the kill switch a failed start leaves the service as it is, unlike the usual failure,
  // which ends with a disconnect.
  EXPECT_EQ(disconnects(), 0) << "a disconnect would lift the block";

  // Under the block no name resolves: a name never pinned fails and the block stays...
  dnsDown = true;
  auto unknown = startNow(*engine, server("other.example"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(*unknown.error, ServiceEngine::kResolveFailed);
  EXPECT_EQ(disconnects(), 0);
  EXPECT_TRUE(engine->blockEngaged());
  // ...while the last server's name stands for the address it had.
  refuse = false;
  // The count is taken first because the earlier connects carried the same address. Only one more
  // connect proves that lastConnect() below is the new request.
  const auto connects = countOf("connect");
  ASSERT_TRUE(startNow(*engine, server("vpn.example")).ok());
  EXPECT_EQ(countOf("connect"), connects + 1);
  EXPECT_EQ(lastConnect().value("serverIp", ""), "127.0.0.1");

  // Without the block a name that does not resolve fails as before.
  QCoro::waitFor(engine->stop());
  EXPECT_FALSE(engine->blockEngaged());
  orvu::saveKillSwitch(prefs, false);
  // `dnsDown` is still set. With the block lifted and the kill switch off, the remembered address
  // no longer stands in for the name, so this start fails at the lookup.
  auto unblocked = startNow(*engine, server("vpn.example"));
  ASSERT_FALSE(unblocked.ok());
  EXPECT_EQ(*unblocked.error, ServiceEngine::kResolveFailed);
  // The count was 0 up to the stop. The stop adds one, and the failed start without a kill switch
  // adds the other.
  EXPECT_EQ(disconnects(), 2) << "the stop's, then the failure's";
}

// Counterpart to the failure test with the kill switch off, where each failed start ends in a
// disconnect. Here none may, whether the service was silent, refused, could not set the block, or
// was not asked to connect because the name did not resolve.
TEST_F(EngineTest, WithTheKillSwitchOnNoFailureSendsADisconnect) {
  // The service answers each connect as the case says; whatever is left after a
  // failure stays blocked until the next connect replaces it.
  struct Case {
    const char* what;
    std::string host;
    std::optional<std::string> connectAnswer;  // none: no answer at all
  };
  const Case cases[] = {
      {"no answer", "127.0.0.1", std::nullopt},
      {"refused with the old tunnel still up", "127.0.0.1",
       Json{{"ok", false}, {"error", "config rejected: x"}, {"state", "connected"}}.dump()},
      {"failed under the block", "127.0.0.1",
       Json{{"ok", false},
            {"error", "xray exited during startup"},
            {"state", "error"},
            {"killSwitch", true}}
           .dump()},
      {"the block could not be set", "127.0.0.1",
       Json{{"ok", false}, {"error", "kill switch could not be set: x"}, {"state", "idle"}}.dump()},
      {"a name that does not resolve", "nowhere.example", ok()},
  };
  // Saved once before the loop; each start reads it again from the store.
  orvu::saveKillSwitch(prefs, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedService service([&c](const Json& request) -> std::optional<std::string> {
      if (request.value("op", "") == "connect") return c.connectAnswer;
      return ok({{"state", "idle"}});
    });
    auto engine = makeEngine(service.path());
    ASSERT_FALSE(startNow(*engine, server(c.host)).ok());
    EXPECT_EQ(engine->status(), VS::error);
    const auto ops = service.ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "disconnect"), 0);
  }
}

// Two starts overlap on one engine. The older one must still hand a failed result to its caller,
// but it may neither announce an error nor send a disconnect, since either would hit the session
// that replaced it.
TEST_F(EngineTest, AStartTakenOverByANewerOneEndsWithoutAWord) {
  // The first connect is answered only after the second was sent: as the
  // service's lock would order them.
  std::atomic<int> connects{0};
  std::atomic<bool> secondSent{false};
  ScriptedService service([&](const Json& request) -> std::optional<std::string> {
    const std::string op = request.value("op", "");
    if (op != "connect") return ok({{"state", "connected"}});
    if (connects++ == 0) {
      // Holds the first answer back for at most 200 × 10 ms = 2 s, so the responder ends even if
      // the second connect never arrives. Meanwhile the second connect is served, so this
      // responder has to cope with two requests at once.
      for (int i = 0; i < 200 && !secondSent; ++i) std::this_thread::sleep_for(10ms);
      return Json{
          {"ok", false}, {"error", "xray is running but never accepted"}, {"state", "error"}}
          .dump();
    }
    return ok({{"state", "connected"}});
  });
  auto engine = makeEngine(service.path());
  // The task is kept rather than awaited. A QCoro task runs as soon as it is called, so the
  // request goes out while the test continues, and the result is collected further down.
  QCoro::Task<orvu::StartResult> first =
      engine->start(server("127.0.0.1"), orvu::connectOptionsFrom(prefs));
  ASSERT_TRUE(spinUntil([&] { return connects == 1; }));
  QCoro::Task<orvu::StartResult> second =
      engine->start(server("127.0.0.1"), orvu::connectOptionsFrom(prefs));
  ASSERT_TRUE(spinUntil([&] { return connects == 2; }));
  // Released only once the second connect has reached the service, which guarantees that the first
  // failure arrives when its start is already outdated.
  secondSent = true;
  const orvu::StartResult firstResult = QCoro::waitFor(std::move(first));
  EXPECT_FALSE(firstResult.ok());
  const orvu::StartResult secondResult = QCoro::waitFor(std::move(second));
  EXPECT_TRUE(secondResult.ok());
  // Gives a late error or disconnect from the first start time to show up before the checks.
  spinFor(100ms);
  EXPECT_EQ(statuses, (std::vector<VS>{VS::connecting, VS::connecting, VS::connected}))
      << "no error from the start that was taken over";
  EXPECT_EQ(engine->status(), VS::connected);
  const auto ops = service.ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "disconnect"), 0)
      << "a disconnect would take down the newer tunnel";
}

// Checks a failure in all the places it appears: the result, lastFailure(), the announced states
// and the requests sent. The kill switch was never stored, so every case must end with a
// disconnect.
TEST_F(EngineTest, FailuresCarryTheirKindMessageAndDetailDisconnectAndEndInError) {
  using orvu::ConnectError;
  struct Case {
    const char* what;
    std::string host;
    std::optional<std::string> connectAnswer;  // none: no answer at all
    ConnectError kind;
    QString message;
    QString detail;
  };
  // Without a "code" the kind is derived from the error text; a known code takes precedence. The
  // sentence "xray exited during startup" gives coreExited on its own but portInUse when that code
  // comes with it. An unknown code falls back to serviceFailed and keeps the service's text. An
  // unreadable answer counts as no answer.
  const Case cases[] = {
      {"unresolvable name", "nowhere.example", ok(), ConnectError::serverUnresolved,
       ServiceEngine::kResolveFailed, ""},
      {"no answer", "127.0.0.1", std::nullopt, ConnectError::timedOut, ServiceEngine::kNoAnswer,
       ""},
      {"core exited, with the core's last lines", "127.0.0.1",
       Json{{"ok", false},
            {"error", "xray exited during startup"},
            {"detail", "Failed to start: bad config\nline two"}}
           .dump(),
       ConnectError::coreExited, "xray exited during startup",
       "Failed to start: bad config\nline two"},
      {"core missing", "127.0.0.1",
       Json{{"ok", false},
            {"error", "xray.exe not found \u2014 expected it in C:\\Orvu\\xray"},
            {"state", "error"}}
           .dump(),
       ConnectError::coreMissing, "xray.exe not found \u2014 expected it in C:\\Orvu\\xray", ""},
      {"configuration refused", "127.0.0.1",
       Json{{"ok", false}, {"error", "config rejected: inbound 1 is not allowed"}}.dump(),
       ConnectError::configRefused, "config rejected: inbound 1 is not allowed", ""},
      {"refusal with empty detail", "127.0.0.1",
       Json{{"ok", false}, {"error", "busy"}, {"detail", ""}}.dump(), ConnectError::serviceFailed,
       "busy", ""},
      {"refusal without error", "127.0.0.1", Json{{"ok", false}}.dump(),
       ConnectError::serviceFailed, ServiceEngine::kRefused, ""},
      {"ok that is not true", "127.0.0.1", Json{{"ok", "yes"}}.dump(), ConnectError::serviceFailed,
       ServiceEngine::kRefused, ""},
      {"a 1.2.0 service's code, not its words", "127.0.0.1",
       Json{{"ok", false},
            {"error", "xray exited during startup"},
            {"code", "portInUse"},
            {"version", "1.2.0"}}
           .dump(),
       ConnectError::portInUse, "xray exited during startup", ""},
      {"a code this app does not know: the generic failure with the service's words", "127.0.0.1",
       Json{{"ok", false},
            {"error", "the moon is in the way"},
            {"code", "moonInTheWay"},
            {"version", "1.3.0"}}
           .dump(),
       ConnectError::serviceFailed, "the moon is in the way", ""},
      {"malformed answer", "127.0.0.1", std::string("{\"ok\":tru"), ConnectError::timedOut,
       ServiceEngine::kNoAnswer, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The vector belongs to the fixture, so without this the states of earlier cases would be in
    // the comparison below.
    statuses.clear();
    ScriptedService service([&c](const Json& request) -> std::optional<std::string> {
      if (request.value("op", "") == "connect") return c.connectAnswer;
      return ok({{"state", "idle"}});
    });
    auto engine = makeEngine(service.path());
    std::optional<orvu::ConnectFailure> atError;
    QObject::connect(engine.get(), &ServiceEngine::statusChanged, [&](VpnStatus s) {
      // lastFailure() is read inside the handler, while the signal is being delivered. A failure
      // stored only after the emit would go unnoticed if it were read after the start returned.
      if (s == VS::error) atError = engine->lastFailure();
    });
    const auto result = startNow(*engine, server(c.host));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure.kind, c.kind) << orvu::name(result.failure.kind);
    EXPECT_EQ(result.failure.message, c.message);
    EXPECT_EQ(result.failure.detail, c.detail);
    // The one-string form joins message and detail with a newline, and leaves the newline out when
    // there is no detail: "busy" stays "busy", while the core's exit becomes its message followed
    // by the two detail lines.
    EXPECT_EQ(*result.error, c.detail.isEmpty() ? c.message : c.message + '\n' + c.detail);
    ASSERT_TRUE(atError) << "the kind is known when the error is announced";
    EXPECT_EQ(atError->kind, c.kind);
    EXPECT_EQ(statuses, (std::vector<VS>{VS::connecting, VS::error}));
    const auto ops = service.ops();
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.back(), "disconnect") << "the half-built tunnel is always taken down";
    // With an address there are two requests, connect and disconnect. With the unresolvable name
    // the disconnect is the only one.
    EXPECT_EQ(ops.size(), c.host == "127.0.0.1" ? 2u : 1u) << "no connect without an address";
    spinFor(200ms);
    EXPECT_EQ(service.ops().size(), ops.size()) << "no polls after a failed start";
  }
}

TEST_F(EngineTest, NoServiceAtAllGivesNotRunning) {
  // The process id keeps the path particular to this run, so no listener is to be expected there.
  // Failing to reach a service gives serviceNotRunning, whereas one that is reached but stays
  // silent on connect gives timedOut.
  auto engine = makeEngine("/tmp/orvu-no-such-service-" + std::to_string(getpid()));
  const auto result = startNow(*engine, server("127.0.0.1"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(*result.error, ServiceEngine::kServiceNotRunning);
  EXPECT_EQ(result.failure.kind, orvu::ConnectError::serviceNotRunning);
  EXPECT_EQ(statuses, (std::vector<VS>{VS::connecting, VS::error}));
  // With no service to ask, the query answers false rather than failing.
  EXPECT_FALSE(QCoro::waitFor(engine->isTunnelActive()));
}

TEST_F(EngineTest, APipeOfAnotherAccountIsNotOurServiceAndHearsNothing) {
  // It sees the connection, but never a line on it.
  ScriptedService service([](const Json& request) -> std::optional<std::string> {
    if (!request.is_object()) return std::nullopt;
    return ok();
  });
  // Set up by hand because makeEngine() always expects the test's own account, and this case needs
  // a different one.
  EngineOptions options;
  options.pipe.path = service.path();
  options.pipe.expectedAccount = "4242";  // not the test's own account
  options.resolver = [](const std::string&, std::chrono::milliseconds) {
    return std::vector<std::string>{"127.0.0.1"};
  };
  options.connectLimit = 2s;
  options.disconnectLimit = 2s;
  ServiceEngine engine(orvu::TrafficTotal(prefs), options);
  const auto result =
      QCoro::waitFor(engine.start(server("127.0.0.1"), orvu::connectOptionsFrom(prefs)));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure.kind, orvu::ConnectError::notOurService);
  EXPECT_EQ(result.failure.message, ServiceEngine::kNotOurService);
  // Entries that are not objects are tolerated, as the connection itself may leave one; a JSON
  // object would mean that a request was sent before the account was checked.
  for (const Json& request : service.requests()) {
    EXPECT_FALSE(request.is_object()) << "a request reached it: " << request.dump();
  }
}

// Follows the total through a session: 1000 stored, 1000 after a poll without counts, then 1000 +
// 300 + 45 = 1345. Received and sent bytes both count.
TEST_F(EngineTest, TrafficPollsReportTheTotalAndStopAddsTheSessionToTheStore) {
  prefs.setInt("win_traffic_total", 1000);
  std::atomic<int> polls{0};
  ScriptedService service(serviceWith([&polls]() -> std::optional<std::string> {
    // The service leaves zero counts out.
    if (polls++ == 0) return ok({{"state", "connected"}});
    return ok({{"state", "connected"}, {"rxBytes", 300}, {"txBytes", 45}});
  }));
  auto engine = makeEngine(service.path());
  EXPECT_EQ(engine->totalTrafficBytes(), 1000) << "the stored total before any session";
  ASSERT_TRUE(startNow(*engine, server("127.0.0.1")).ok());

  ASSERT_TRUE(spinUntil([&] { return traffic.size() >= 2; }));
  EXPECT_EQ(traffic[0], 1000) << "an answer without counts is no traffic";
  EXPECT_EQ(traffic[1], 1345);
  EXPECT_EQ(engine->totalTrafficBytes(), 1345);
  EXPECT_EQ(engine->status(), VS::connected);

  QCoro::waitFor(engine->stop());
  EXPECT_EQ(statuses.back(), VS::disconnected);
  EXPECT_EQ(service.ops().back(), "disconnect");
  EXPECT_EQ(prefs.getInt("win_traffic_total").value, 1345);
  // Stop moves the session into the store and clears it. If the session were kept, the next line
  // would see 1345 + 345 = 1690.
  EXPECT_EQ(engine->sessionTraffic(), 0);
  EXPECT_EQ(engine->totalTrafficBytes(), 1345);

  // Both counts are taken after stop, so the wait that follows would reveal any poll or report
  // that outlived the session.
  const size_t seen = service.requests().size();
  const size_t reports = traffic.size();
  spinFor(200ms);
  EXPECT_EQ(service.requests().size(), seen) << "polls end with the session";
  EXPECT_EQ(traffic.size(), reports);
}

// Each case connects, gets one good poll and then the answer under test. An idle answer ends in
// `disconnected`; an error answer, silence or unreadable text ends in `error`. For an error answer
// the kind comes from the status request: from its code if it has one, otherwise from its detail.
TEST_F(EngineTest, PollAnswersThatEndTheSession) {
  using orvu::ConnectError;
  struct Case {
    const char* what;
    std::function<std::optional<std::string>()> stats;
    VpnStatus after;
    ConnectError kind;
    const char* statusDetail = "";     // the service's reason, in its status
    Json statusCode = Json::object();  // the "version" and "code" of that status, if any
  };
  const Case cases[] = {
      {"taken down behind the app's back",
       [] {
         return ok({{"state", "idle"}});
       },
       VS::disconnected, ConnectError::none},
      {"torn down by the service after a leak",
       [] {
         return ok({{"state", "error"}});
       },
       VS::error, ConnectError::leakFound, "internet-bound traffic exits via eth0, not the tunnel"},
      {"torn down by the service after the core died",
       [] {
         return ok({{"state", "error"}});
       },
       VS::error, ConnectError::tunnelDied, "panic: runtime error"},
      // A newer service names the failure; its detail, whatever it says, is not read for it.
      {"a 1.2.0 service names the exited tun2socks",
       [] {
         return ok({{"state", "error"}});
       },
       VS::error, ConnectError::tunnelDied, "internet-bound traffic exits via eth0, not the tunnel",
       Json{{"version", "1.2.0"}, {"code", "tun2socksExited"}}},
      {"a 1.2.0 service names the leak",
       [] {
         return ok({{"state", "error"}});
       },
       VS::error, ConnectError::leakFound, "", Json{{"version", "1.2.0"}, {"code", "leakFound"}}},
      {"service stopped answering", []() -> std::optional<std::string> { return std::nullopt; },
       VS::error, ConnectError::serviceNotRunning},
      {"malformed answer", []() -> std::optional<std::string> { return std::string("]["); },
       VS::error, ConnectError::serviceNotRunning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    statuses.clear();
    traffic.clear();
    std::atomic<int> polls{0};
    ScriptedService service([&](const Json& request) -> std::optional<std::string> {
      const std::string op = request.value("op", "");
      // One good poll first, so the session is well under way.
      if (op == "stats")
        return polls++ == 0 ? ok({{"state", "connected"}, {"rxBytes", 5}}) : c.stats();
      // The service's reason for a teardown is in its status.
      if (op == "status") {
        Json status{{"state", "error"}, {"detail", c.statusDetail}};
        // Adds "version" and "code" where the case has them. With the default empty object the
        // status stays as it is, like that of a service that sends no code.
        status.update(c.statusCode);
        return ok(status);
      }
      return ok({{"state", "connected"}});
    });
    auto engine = makeEngine(service.path());
    ASSERT_TRUE(startNow(*engine, server("127.0.0.1")).ok());
    ASSERT_TRUE(spinUntil([&] { return statuses.size() == 3; }));
    EXPECT_EQ(statuses, (std::vector<VS>{VS::connecting, VS::connected, c.after}));
    if (c.after == VS::error) {
      EXPECT_EQ(engine->lastFailure().kind, c.kind) << orvu::name(engine->lastFailure().kind);
      if (c.kind == ConnectError::leakFound || c.kind == ConnectError::tunnelDied) {
        EXPECT_EQ(engine->lastFailure().detail, c.statusDetail) << "the service's words kept";
      }
    }
    // Only the good poll reported traffic; the answer that ended the session adds no second entry.
    EXPECT_EQ(traffic, (std::vector<qint64>{5}));
    const int seen = polls;
    spinFor(200ms);
    EXPECT_EQ(polls, seen) << "the timers stop with the session";
    // The engine has not been stopped here. The store is shared by the cases, so from the second
    // one on this also shows that destroying the previous engine wrote nothing.
    EXPECT_EQ(prefs.getInt("win_traffic_total").state, orvu::PrefState::missing)
        << "only stop adds a session to the total";
  }
}

TEST_F(EngineTest, OtherPollStatesKeepTheStatus) {
  std::atomic<int> polls{0};
  ScriptedService service(serviceWith([&]() -> std::optional<std::string> {
    ++polls;
    // Odd polls say "connecting" and even ones "connected", so the four awaited below include two
    // of each. Neither may cause another status change while the session is up.
    return ok({{"state", polls % 2 ? "connecting" : "connected"}, {"rxBytes", 1}});
  }));
  auto engine = makeEngine(service.path());
  ASSERT_TRUE(startNow(*engine, server("127.0.0.1")).ok());
  ASSERT_TRUE(spinUntil([&] { return polls >= 4; }));
  EXPECT_EQ(statuses, (std::vector<VS>{VS::connecting, VS::connected}));
}

// A poll is still unanswered when the session is stopped. Its answer would both end a session and
// add 777 bytes, so accepting it late would show in the states or in the totals.
TEST_F(EngineTest, ALatePollFromAnEndedSessionChangesNothing) {
  std::atomic<bool> slow{false};
  ScriptedService service(serviceWith([&]() -> std::optional<std::string> {
    // Well under the 1 s poll limit, so the answer counts as late only because the session is over
    // and not because the poll timed out.
    if (slow) std::this_thread::sleep_for(300ms);
    return ok({{"state", "idle"}, {"rxBytes", 777}});
  }));
  auto engine = makeEngine(service.path());
  slow = true;
  ASSERT_TRUE(startNow(*engine, server("127.0.0.1")).ok());
  // The first poll is on its way and its answer is slow.
  ASSERT_TRUE(spinUntil([&] { return service.ops().size() >= 2; }));
  QCoro::waitFor(engine->stop());
  // Twice the delay of the answer, so it has come in by the time of the checks.
  spinFor(600ms);
  EXPECT_EQ(statuses, (std::vector<VS>{VS::connecting, VS::connected, VS::disconnected}));
  EXPECT_TRUE(traffic.empty());
  EXPECT_EQ(engine->sessionTraffic(), 0);
  EXPECT_EQ(engine->totalTrafficBytes(), 0);
}

// Follows 50 bytes through a store that cannot be read at first and cannot be written later. The
// polls repeat the same count of 50 and the session stays at 50, so a count is the session's
// running sum and not an addition to it.
TEST_F(EngineTest, TheStoreFailingNeitherLosesNorDoublesTraffic) {
  ScriptedService service(serviceWith([] {
    return ok({{"state", "connected"}, {"rxBytes", 50}});
  }));
  prefs.setInt("win_traffic_total", 100);
  prefs.failReadsOf("win_traffic_total");
  auto engine = makeEngine(service.path());
  EXPECT_EQ(engine->totalTrafficBytes(), 0) << "an unreadable total reads as none so far";
  // Assigned in place, so the engine made above goes on with this same object. A separate new
  // store would never reach it.
  prefs = MemoryPreferences();  // the fixture's store, readable again
  prefs.setInt("win_traffic_total", 100);

  ASSERT_TRUE(startNow(*engine, server("127.0.0.1")).ok());
  ASSERT_TRUE(spinUntil([&] { return engine->sessionTraffic() == 50; }));
  prefs.setFailWrites(true);
  QCoro::waitFor(engine->stop());
  EXPECT_EQ(prefs.getInt("win_traffic_total").value, 100);
  EXPECT_EQ(engine->sessionTraffic(), 50) << "kept for a later stop";
  // The engine still takes the stored total as 0 from its failed read, so this is 0 + 50. The
  // write failed, which leaves the session the only place that holds these bytes.
  EXPECT_EQ(engine->totalTrafficBytes(), 50) << "not counted twice";

  prefs.setFailWrites(false);
  QCoro::waitFor(engine->stop());
  // The second stop reads the store again and adds to it: 100 + 50 = 150. Adding to the 0 from the
  // failed read would have overwritten the 100 with 50.
  EXPECT_EQ(prefs.getInt("win_traffic_total").value, 150);
  EXPECT_EQ(engine->totalTrafficBytes(), 150);
  EXPECT_EQ(engine->sessionTraffic(), 0);
}

// Only the state "connected" counts as active. An answer that is ok but names no state gives
// false, and so does no answer.
TEST_F(EngineTest, IsTunnelActiveOnlyForAConnectedTunnel) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {ok({{"state", "connected"}}), true},
      {ok({{"state", "connecting"}}), false},
      {ok({{"state", "error"}}), false},
      {ok(), false},
      {std::nullopt, false},
  };
  for (const auto& [answer, active] : cases) {
    // The binding is captured under a name of its own because a C++17 lambda cannot capture a
    // structured binding directly.
    ScriptedService service([&answer = answer](const Json&) { return answer; });
    auto engine = makeEngine(service.path());
    EXPECT_EQ(QCoro::waitFor(engine->isTunnelActive()), active) << answer.value_or("none");
    // Each query costs exactly one request and starts no polling.
    EXPECT_EQ(service.ops(), (std::vector<std::string>{"status"}));
  }
}

// ---- latency ----

class EngineProbeTest : public EngineTest {
 protected:
  // Reverses the base fixture's timing: probes are frequent and stats polls are out of the way.
  // `probePort` is copied when makeEngine() runs, so a test has to set it before that call.
  EngineOptions tune(EngineOptions o) override {
    o.latencyInterval = 100ms;
    o.latencyPort = probePort;
    o.statsInterval = 60s;
    return o;
  }
  quint16 probePort = 0;
};

// The server's own port stays 8443 throughout, and only `probePort` changes between the two
// rounds. The results follow it, so the configured latency port takes the place of the server's.
TEST_F(EngineProbeTest, TheProbeMeasuresTheServersPortOrReports999) {
  for (bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "listening" : "closed");
    latencies.clear();
    // Declared before the engine and therefore destroyed after it, so the port stays open for as
    // long as probes can run. Nothing here accepts the connections; an established connection is
    // all a probe needs.
    QTcpServer listener;
    if (listening) {
      ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
      probePort = listener.serverPort();
    } else {
      probePort = closedPort();
    }
    ScriptedService service(serviceWith([] { return ok({{"state", "connected"}}); }));
    auto engine = makeEngine(service.path());
    ASSERT_TRUE(startNow(*engine, server("127.0.0.1")).ok());
    ASSERT_TRUE(spinUntil([&] { return latencies.size() >= 3; }))
        << "a probe at once, then one per interval";
    for (int ms : latencies) {
      if (listening) {
        EXPECT_GE(ms, 1);
        EXPECT_LE(ms, 9999);
        // 999 means that no connection was made, so a measured time must not have that value.
        EXPECT_NE(ms, 999);
      } else {
        EXPECT_EQ(ms, 999);
      }
    }
    QCoro::waitFor(engine->stop());
    const size_t seen = latencies.size();
    // Room for three more probes at the 100 ms interval.
    spinFor(300ms);
    EXPECT_EQ(latencies.size(), seen) << "no probes after stop";
  }
}

TEST_F(EngineTest, PingTimesAConnectOrGives999) {
  QTcpServer listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
  // Ping goes straight to the server, so an engine without any service behind it will do.
  auto engine = makeEngine("/nonexistent");
  VpnServer s = server("127.0.0.1");
  // Ping uses the server's own port. The engine's latency port is a closed one here, so using that
  // instead would give 999.
  s.port = listener.serverPort();
  const int up = QCoro::waitFor(engine->ping(s));
  EXPECT_GE(up, 1);
  EXPECT_NE(up, 999);

  s.port = closedPort();
  EXPECT_EQ(QCoro::waitFor(engine->ping(s)), 999);
  // Port 0 cannot be connected to, and the result is the same 999 as for a refused connection.
  s.port = 0;
  EXPECT_EQ(QCoro::waitFor(engine->ping(s)), 999);
  s.host = "";
  // The port is valid again, which leaves the empty host as the only reason for the 999.
  s.port = 443;
  EXPECT_EQ(QCoro::waitFor(engine->ping(s)), 999);
}

}  // namespace
