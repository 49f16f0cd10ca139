// The Windows network layer's native calls, each with its arguments, against
// a recording model of the machine: a connect, a disconnect, a gateway
// change, the sweep, the counters, and a failure at each call of a connect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native_net.h"
#include "netconfig.h"
#include "support/fakes.h"

namespace orvusvc {
namespace {

using fakes::RecordingNativeNet;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Calls = std::vector<std::string>;

constexpr uint64_t kOurs = 0x7;
constexpr uint64_t kWifi = 0x11;
constexpr uint64_t kOtherVpn = 0x23;
// A foreign adapter that happens to be called "Orvu".
constexpr uint64_t kImpostor = 0x31;
const std::string kGuid = kAdapterGuid;
const std::string kPrograms = "C:\\Program Files\\Orvu VPN\\xray";

// The machine before a connect: Wi-Fi's default route and an on-link route of
// its own to the server's address, another VPN's half-default, an older and
// costlier default through a second gateway.
std::vector<NativeRoute> machineTable() {
  return {
      {kWifi, "0.0.0.0", 0, "192.168.1.1", 0, 35},   {kWifi, "0.0.0.0", 0, "192.168.1.254", 10, 35},
      {kOtherVpn, "0.0.0.0", 0, "10.8.0.1", 5, 40},  {kOtherVpn, "0.0.0.0", 1, "10.8.0.1", 1, 40},
      {kWifi, "198.51.100.9", 32, "0.0.0.0", 1, 35}, {kImpostor, "0.0.0.0", 1, "0.0.0.0", 1, 5},
  };
}

struct WindowsNetConfigTest : ::testing::Test {
  RecordingNativeNet api;
  std::unique_ptr<NetConfig> net = makeWindowsNetConfig(api, kPrograms);
  RouteState st;

  void SetUp() override {
    api.adapters = {{kGuid, kOurs}};
    api.aliases = {{kOurs, "Orvu"}, {kWifi, "Wi-Fi"}, {kImpostor, "Orvu"}};
    api.table = machineTable();
    api.bestRoute = kWifi;
    st.pinnedIP = "198.51.100.9";
  }

  // What Tunnel::Connect asks of the network, in its order; false at the
  // first step that fails.
  bool connect() {
    // The gateway comes first because the bypass route is laid through it. The outcome of
    // addBypassRoute is not looked at below; when it fails, addTunRoutes has to return false.
    st.origGateway = net->readDefaultGateway();
    if (!net->setAdapterAddress()) return false;
    net->addBypassRoute(st);
    return net->addTunRoutes(st);
  }
  void teardown() {
    // The half-defaults go before the bypass route: in the other order the server's own traffic
    // would for a moment be routed into the tunnel.
    net->removeTunRoutes(st, /*force=*/true);
    net->removeBypassRoute(st);
    net->cleanupSweep();
  }
};

// The gateway read, then the connect's own changes.
const size_t kGatewayReadCalls = 2;
const Calls kConnectCalls = {
    "routes",
    "luidOfGuid " + kGuid,
    "luidOfGuid " + kGuid,
    "addAddress 0x7 10.253.0.1/24",
    "bestRouteLuid 192.168.1.1",
    "addRoute 0x11 198.51.100.9/32 via 192.168.1.1 metric 1",
    "luidOfGuid " + kGuid,
    "setInterfaceMetric 0x7 1",
    "setDnsServer " + kGuid + " 1.1.1.1",
    "luidOfGuid " + kGuid,
    "addRoute 0x7 0.0.0.0/1 via 0.0.0.0 metric 1",
    "luidOfGuid " + kGuid,
    "addRoute 0x7 128.0.0.0/1 via 0.0.0.0 metric 1",
};

TEST_F(WindowsNetConfigTest, ConnectThenDisconnectLeavesOnlyTheMachinesRoutes) {
  ASSERT_TRUE(connect());
  EXPECT_EQ(api.take(), kConnectCalls);
  EXPECT_EQ(st.origGateway, "192.168.1.1") << "lowest route + interface metric";
  EXPECT_TRUE(st.bypassAdded && st.routesAdded);

  teardown();
  // take() also empties the record, so only the teardown's calls are here: four from
  // removeTunRoutes, two from removeBypassRoute and four from cleanupSweep, which finds no route
  // of the adapter left to delete.
  EXPECT_EQ(api.take(), (Calls{
                            "luidOfGuid " + kGuid,
                            "routes",
                            "deleteRoute 0x7 0.0.0.0/1 via 0.0.0.0 metric 1",
                            "deleteRoute 0x7 128.0.0.0/1 via 0.0.0.0 metric 1",
                            "routes",
                            "deleteRoute 0x11 198.51.100.9/32 via 192.168.1.1 metric 1",
                            "luidOfGuid " + kGuid,
                            "routes",
                            "removeFirewallRule OrvuVPN-Block-IPv6",
                            "processes",
                        }));
  // The machine's own route to the server, the other VPN's and the
  // impostor's half-defaults all stay.
  EXPECT_EQ(api.table, machineTable());
}

TEST_F(WindowsNetConfigTest, AnAddressOrRouteAlreadyThereCounts) {
  // This is the very row that addTunRoutes adds first, so that route is already there when its
  // turn comes.
  api.table.push_back({kOurs, "0.0.0.0", 1, "0.0.0.0", 1, 0});
  EXPECT_TRUE(connect());
}

TEST_F(WindowsNetConfigTest, AFailureAtEachCallFailsTheConnectAndTeardownUndoesIt) {
  // Starts at 2 because the gateway is read before failAt is set. failAt counts the calls recorded
  // since the last take() from zero, so 2 is the adapter lookup of setAdapterAddress and 12 the
  // second half-default.
  for (size_t i = kGatewayReadCalls; i < kConnectCalls.size(); ++i) {
    SCOPED_TRACE(kConnectCalls[i]);
    RecordingNativeNet a;
    a.adapters = {{kGuid, kOurs}};
    a.table = machineTable();
    a.bestRoute = kWifi;
    auto n = makeWindowsNetConfig(a, kPrograms);
    RouteState s;
    s.pinnedIP = "198.51.100.9";
    s.origGateway = n->readDefaultGateway();
    a.failAt = i;
    bool ok = n->setAdapterAddress();
    if (ok) {
      n->addBypassRoute(s);
      ok = n->addTunRoutes(s);
    }
    EXPECT_FALSE(ok);
    a.failAt.reset();
    n->removeTunRoutes(s, true);
    n->removeBypassRoute(s);
    // The sweep is not run here, so the two removals alone must bring the table back, whichever
    // call failed.
    EXPECT_EQ(a.table, machineTable());
  }
}

TEST_F(WindowsNetConfigTest, AnUnreadableTableGivesNoGateway) {
  api.failAt = 0;
  EXPECT_EQ(net->readDefaultGateway(), "");
  api.failAt.reset();
  // The adapter's row is the cheapest at 0 + 0 and must still lose: a server route through the
  // tunnel's own side would send the tunnel's traffic into itself.
  api.table = {{kOurs, "0.0.0.0", 0, "10.253.0.2", 0, 0}, {kWifi, "0.0.0.0", 0, "0.0.0.0", 0, 1}};
  EXPECT_EQ(net->readDefaultGateway(), "") << "our own adapter and on-link defaults never count";
}

TEST_F(WindowsNetConfigTest, WithoutOurAdapterNothingIsConfigured) {
  api.adapters = {};  // only the impostor called "Orvu"
  EXPECT_FALSE(net->adapterExists());
  EXPECT_FALSE(net->setAdapterAddress());
  EXPECT_FALSE(net->addTunRoutes(st));
  net->removeTunRoutes(st, true);
  // The lookup goes by GUID, and once it fails nothing else may be called, not even a read of the
  // route table; force does not change that.
  for (const std::string& call : api.take()) {
    EXPECT_EQ(call, "luidOfGuid " + kGuid);
  }
  EXPECT_EQ(api.table, machineTable());
}

TEST_F(WindowsNetConfigTest, GatewayChangeMovesExactlyOurHostRoute) {
  ASSERT_TRUE(connect());
  api.take();
  api.bestRoute = kOtherVpn;
  ASSERT_TRUE(net->moveBypassRoute(st, "10.8.0.1"));
  EXPECT_EQ(api.take(), (Calls{
                            "routes",
                            "deleteRoute 0x11 198.51.100.9/32 via 192.168.1.1 metric 1",
                            "bestRouteLuid 10.8.0.1",
                            "addRoute 0x23 198.51.100.9/32 via 10.8.0.1 metric 1",
                        }));
  EXPECT_EQ(st.origGateway, "10.8.0.1");
  // A failed add is reported, and still deleted at teardown.
  api.failAt = 3;
  // Counted from the take() above, 0 is routes, 1 deleteRoute, 2 bestRouteLuid and 3 addRoute, so
  // the old route is already gone when the add fails.
  EXPECT_FALSE(net->moveBypassRoute(st, "192.168.1.1"));
  EXPECT_TRUE(st.bypassAdded);
}

TEST_F(WindowsNetConfigTest, SweepRemovesTheOldRuleOnceAndOnlyOurPrograms) {
  api.legacyRule = true;
  // Only 100 and 101 may be ended: the path must be the program folder plus one of the two program
  // names, compared without regard to case. 102 is in another folder, 103 has a longer name and
  // 104 sits one folder deeper.
  api.running = {
      {4, ""},
      {100, "C:\\PROGRAM FILES\\Orvu VPN\\xray\\XRAY.EXE"},
      {101, "C:\\Program Files\\Orvu VPN\\xray\\tun2socks.exe"},
      {102, "C:\\Users\\me\\xray\\xray.exe"},
      {103, "C:\\Program Files\\Orvu VPN\\xray\\xray.exe.bak"},
      {104, "C:\\Program Files\\Orvu VPN\\xray\\sub\\tun2socks.exe"},
  };
  api.table.push_back({kOurs, "128.0.0.0", 1, "10.253.0.2", 2, 0});  // an older run's next hop
  net->cleanupSweep();
  EXPECT_EQ(api.take(), (Calls{
                            "luidOfGuid " + kGuid,
                            "routes",
                            "deleteRoute 0x7 128.0.0.0/1 via 10.253.0.2 metric 2",
                            "removeFirewallRule OrvuVPN-Block-IPv6",
                            "processes",
                            "terminate 100 C:\\PROGRAM FILES\\Orvu VPN\\xray\\XRAY.EXE",
                            "terminate 101 C:\\Program Files\\Orvu VPN\\xray\\tun2socks.exe",
                        }));
  EXPECT_FALSE(api.legacyRule);
  EXPECT_EQ(api.table, machineTable());
  net->cleanupSweep();
  for (const std::string& call : api.take()) EXPECT_NE(call.rfind("removeFirewallRule", 0), 0u);

  RecordingNativeNet bare;
  bare.running = api.running;
  makeWindowsNetConfig(bare, "")->cleanupSweep();
  for (const std::string& call : bare.take()) EXPECT_NE(call.rfind("terminate", 0), 0u);
}

TEST_F(WindowsNetConfigTest, CountersLeakProbeAndOwnAddresses) {
  api.bytes = {{kOurs, {900000000, 12345}}, {kImpostor, {5, 6}}};
  EXPECT_EQ(net->readAdapterBytes(), (std::pair<int64_t, int64_t>{900000000, 12345}));
  EXPECT_EQ(api.take(), (Calls{"luidOfGuid " + kGuid, "counters 0x7"}));
  api.adapters = {};
  EXPECT_EQ(net->readAdapterBytes(), (std::pair<int64_t, int64_t>{0, 0}));
  api.adapters = {{kGuid, kOurs}};

  struct Case {
    uint64_t via;
    std::string expected;
  };
  // The impostor shares the alias "Orvu", and reporting it by that name would make traffic leaving
  // through it look tunnelled. It is shown by number instead, 0x31 padded to 16 hex digits, as is
  // 0x99, which has no alias.
  for (const Case& c : std::vector<Case>{{kOurs, "Orvu"},
                                         {kWifi, "Wi-Fi"},
                                         {kImpostor, "interface 0x0000000000000031"},
                                         {0x99, "interface 0x0000000000000099"}}) {
    api.bestRoute = c.via;
    EXPECT_EQ(net->leakProbe(), c.expected);
  }
  api.take();
  api.bestRoute = kOurs;
  api.failAt = 0;
  EXPECT_EQ(net->leakProbe(), "") << "a probe that cannot run reports nothing";

  api.local = {"192.168.1.20", "127.0.0.1"};
  EXPECT_THAT(net->localAddresses(), ElementsAre("192.168.1.20", "127.0.0.1"));
}

TEST_F(WindowsNetConfigTest, IPv6BlockRunsNothing) {
  EXPECT_EQ(net->blockIPv6(), "held by the packet filter");
  EXPECT_THAT(api.take(), IsEmpty());
}

}  // namespace
}  // namespace orvusvc
