// WARP in the controller against a local stand-in for the WARP API.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>

#include "controllers/vpn_controller.h"
#include "local_http.h"
#include "support/fake_engine.h"

using orvu::VpnController;
using orvu::VpnStatus;
using orvu::WarpMode;
using Json = nlohmann::json;

namespace {

// Drives a real VpnController through its WARP paths: reading the stored mode at start,
// registering a device, rebuilding a running connection when the mode or the clean IP changes, and
// failing when no chain can be built. The fixture's local HTTP server answers a registration with
// this reply under whatever status replyStatus holds, FakeEngine records what the controller asks
// of the engine, and MemoryPreferences carries state from one controller to the next. The tests
// await the controller's coroutines and then compare those records, so an expectation often
// depends on the steps before it.
const char* kReply = R"({"id":"device-7","token":"tok-7","account":{"license":"LIC-7"},
  "config":{"client_id":"AQID","peers":[{"public_key":"cGVlcg==",
  "endpoint":{"host":"engage.example:2408"}}],
  "interface":{"addresses":{"v4":"172.16.0.9","v6":"2606:4700::9"}}}})";

class WarpControllerTest : public ::testing::Test {
 protected:
  // Built in the body, not in an initializer, because make() uses api, http, engine and prefs,
  // which are all constructed by then.
  WarpControllerTest() { controller = make(); }

  // Controllers made here share the fixture's engine, preferences and busyAt, so a second call
  // acts as a restart of the app over the same store.
  std::unique_ptr<VpnController> make() {
    orvu::AppSettings s = orvu::AppSettings::compiled();
    s.warpApiBaseUrl = QString::fromStdString(api.http());
    // The server has no handler for this path, so these requests get a local 404 instead of
    // leaving the machine.
    s.backendBaseUrl = s.connectivityCheckBaseUrl = s.geoIpPrimaryBaseUrl = s.geoIpFallbackBaseUrl =
        QString::fromStdString(api.http("/nowhere"));
    auto c = std::make_unique<VpnController>(engine, prefs, http, s);
    // The busy flag is sampled at each signal. The lambda takes the raw pointer because c itself
    // is returned to the caller; the connection ends with its sender, so the pointer does not
    // outlive the controller.
    QObject::connect(c.get(), &VpnController::changed,
                     [this, raw = c.get()] { busyAt.push_back(raw->warp().busy()); });
    return c;
  }

  void importServer() {
    ASSERT_TRUE(QCoro::waitFor(controller->keys().importFromRaw(
        "vless://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@203.0.113.5:443?type=tcp#Home",
        {.keepIfEmpty = false, .persist = false})));
  }

  // The outbound protocols of the configuration the engine was last given raw.
  std::vector<std::string> rawProtocols() const {
    std::vector<std::string> out;
    // Empty means that no raw start was recorded, so a caller checks for that before it indexes
    // the result.
    if (engine.rawConfigs.empty()) return out;
    const Json doc = Json::parse(engine.rawConfigs.back());
    for (const Json& o : doc["outbounds"]) {
      out.push_back(o.value("protocol", ""));
    }
    return out;
  }

  // Atomic because the HTTP handler runs on a server thread while the test reads and writes here.
  // Both counters are declared before api, so they exist before the first request and outlive the
  // server.
  std::atomic<int> registrations{0};
  std::atomic<int> replyStatus{200};
  LocalHttp api{[this](httplib::Server& s) {
    s.Post("/v0a1922/reg", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the status is set, so a refused registration counts as well.
      ++registrations;
      res.status = replyStatus;
      // The same valid body goes out with a 500 or 403, so a failed registration is due to the
      // status alone.
      res.set_content(kReply, "application/json");
    });
  }};
  orvu::HttpClient http;
  FakeEngine engine;
  orvu::MemoryPreferences prefs;
  std::unique_ptr<VpnController> controller;
  std::vector<bool> busyAt;
};

TEST_F(WarpControllerTest, TheStoredModeAndCleanIpAreReadAtStart) {
  // The match is exact: "FULL" in capitals, an empty value and a missing key all give off.
  const std::tuple<std::optional<QString>, WarpMode> cases[] = {
      {QString("full"), WarpMode::full}, {QString("detour"), WarpMode::detour},
      {QString("FULL"), WarpMode::off},  {QString(""), WarpMode::off},
      {std::nullopt, WarpMode::off},
  };
  for (const auto& [stored, mode] : cases) {
    // Starts each case from an empty store; otherwise the last case, which sets no mode, would
    // still find the one stored before it.
    prefs = orvu::MemoryPreferences();
    if (stored) prefs.setString("warp_mode", *stored);
    prefs.setString("warp_cleanip", "162.159.193.5:2408");
    auto c = make();
    QCoro::waitFor(c->loadPersisted());
    EXPECT_EQ(c->warp().mode(), mode) << stored.value_or("missing").toStdString();
    EXPECT_EQ(c->warp().cleanIp(), "162.159.193.5:2408");
    EXPECT_FALSE(c->warp().registered());
  }
}

TEST_F(WarpControllerTest, GeneratingMarksTheControllerBusyAndStoresTheDevice) {
  replyStatus = 500;
  EXPECT_FALSE(QCoro::waitFor(controller->warp().generate()));
  // Exactly two signals are expected, one as the work begins and one as it ends, on failure just
  // as on success.
  EXPECT_EQ(busyAt, (std::vector<bool>{true, false}));
  EXPECT_FALSE(controller->warp().registered());

  replyStatus = 200;
  busyAt.clear();
  EXPECT_TRUE(QCoro::waitFor(controller->warp().generate()));
  EXPECT_EQ(busyAt, (std::vector<bool>{true, false}));
  EXPECT_TRUE(controller->warp().registered());
  EXPECT_EQ(controller->warp().license(), "LIC-7");

  // A restart finds the stored device.
  auto restarted = make();
  // The new controller shares only the store with the first one, so the device and licence it
  // shows must have come from there.
  QCoro::waitFor(restarted->loadPersisted());
  EXPECT_TRUE(restarted->warp().registered());
  EXPECT_EQ(restarted->warp().license(), "LIC-7");
}

TEST_F(WarpControllerTest, TurningWarpOnRegistersOnceAndRebuildsTheConnection) {
  importServer();
  QCoro::waitFor(controller->session().connectTunnel());
  ASSERT_EQ(controller->session().status(), VpnStatus::connected);
  EXPECT_EQ(engine.calls.back(),
            "start:vless:203.0.113.5:443:8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f");

  // Changing the mode under a live tunnel does three things before the await ends: it stores the
  // mode, registers the missing device and starts the engine again with a raw configuration.
  QCoro::waitFor(controller->setWarpMode(WarpMode::detour));
  EXPECT_EQ(prefs.getString("warp_mode").value, "detour");
  EXPECT_EQ(registrations, 1);
  EXPECT_EQ(engine.calls.back(), "startRaw:Home") << "the same label as a plain start";
  // The order matters: wireguard comes first, and the endpoint check below reads outbound 0.
  EXPECT_EQ(rawProtocols(),
            (std::vector<std::string>{"wireguard", "vless", "freedom", "blackhole"}))
      << engine.rawConfigs.back();

  // The spaces around the address are deliberate: the trimmed form must reach the controller, the
  // store and the rebuilt configuration alike.
  QCoro::waitFor(controller->setWarpCleanIp("  162.159.193.5:2408 "));
  EXPECT_EQ(controller->warp().cleanIp(), "162.159.193.5:2408");
  EXPECT_EQ(prefs.getString("warp_cleanip").value, "162.159.193.5:2408");
  const Json doc = Json::parse(engine.rawConfigs.back());
  EXPECT_EQ(doc["outbounds"][0]["settings"]["peers"][0]["endpoint"], "162.159.193.5:2408");

  QCoro::waitFor(controller->setWarpMode(WarpMode::full));
  EXPECT_EQ(registrations, 1) << "the device is kept";
  const std::vector<std::string> full = rawProtocols();
  ASSERT_FALSE(full.empty());
  EXPECT_EQ(full[0], "wireguard");
  EXPECT_EQ(std::count(full.begin(), full.end(), "vless"), 0) << "the proxy is replaced";

  QCoro::waitFor(controller->setWarpMode(WarpMode::off));
  // A prefix test: "startRaw:Home" would not pass, as it has an R where "start:" has its colon.
  EXPECT_EQ(engine.calls.back().rfind("start:", 0), 0u) << "back to a plain start";
}

// WARP on and no chain to be had: the connect fails with its own kind and
// nothing is started, never a connect without WARP behind the user's back.
TEST_F(WarpControllerTest, WithoutAChainTheConnectFailsAndStartsNothing) {
  importServer();
  replyStatus = 403;
  // The mode change already tries to register and gets the 403. The mode stays on without a
  // device, which is why the connect below tries a second time.
  QCoro::waitFor(controller->setWarpMode(WarpMode::full));
  EXPECT_EQ(registrations, 1);
  EXPECT_FALSE(controller->warp().registered());
  // Drops earlier calls so that the list compared below holds only what the connect did.
  engine.calls.clear();
  const orvu::StartResult result = QCoro::waitFor(controller->session().connectTunnel());
  EXPECT_EQ(registrations, 2) << "a connect with WARP on tries to register first";
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.failure.kind, orvu::ConnectError::warpFailed);
  EXPECT_EQ(result.failure.message,
            "WARP could not be set up: the device could not be registered with WARP");
  EXPECT_EQ(controller->session().status(), VpnStatus::error);
  EXPECT_EQ(controller->session().failure().kind, orvu::ConnectError::warpFailed);
  // A tunnel without WARP that may still run is ended, as a failed start ends it.
  EXPECT_EQ(engine.calls, std::vector<std::string>{"stop"});
  EXPECT_FALSE(controller->warp().busy());

  // Under the kill switch nothing is sent: only the user lifts the block.
  QCoro::waitFor(controller->setKillSwitch(true));
  engine.calls.clear();
  const orvu::StartResult blocked = QCoro::waitFor(controller->session().connectTunnel());
  EXPECT_EQ(blocked.failure.kind, orvu::ConnectError::warpFailed);
  EXPECT_EQ(controller->session().status(), VpnStatus::error);
  EXPECT_EQ(engine.calls, std::vector<std::string>{});

  // A device, but a link that does not convert: the link's own kind, and
  // still no direct connect.
  replyStatus = 200;
  // Gives the controller a device, so that the failure below can come only from the link and not
  // from registration.
  ASSERT_TRUE(QCoro::waitFor(controller->warp().generate()));
  // The link's transport type is empty, which the conversion does not accept.
  const orvu::VpnServer odd{"x",
                            "Odd",
                            "",
                            orvu::VpnProtocol::vless,
                            "203.0.113.6",
                            443,
                            "vless://u@203.0.113.6:443?type=",
                            std::nullopt};
  // Asks for the chain directly, without a connect, so the failure is seen as the chain reports
  // it: linkInvalid and not warpFailed.
  const orvu::WarpChain chain = QCoro::waitFor(controller->warp().chainFor(odd));
  EXPECT_FALSE(chain.config);
  ASSERT_TRUE(chain.failure);
  EXPECT_EQ(chain.failure->kind, orvu::ConnectError::linkInvalid);
}

TEST_F(WarpControllerTest, ALicenceNeedsADevice) {
  // No device was registered in this test, so the call must return false and leave neither a busy
  // flag nor a licence behind.
  EXPECT_FALSE(QCoro::waitFor(controller->warp().service().applyLicense("abc")));
  EXPECT_FALSE(controller->warp().busy());
  EXPECT_EQ(controller->warp().license(), "");
}

}  // namespace
