#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "netconfig.h"
#include "support/fakes.h"

namespace orvusvc {
namespace {

using fakes::RecordingRunner;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Line = RecordingRunner::Line;

const Line kAddress{"netsh",         "interface",       "ip",
                    "set",           "address",         "name=Orvu",
                    "source=static", "addr=10.253.0.1", "mask=255.255.255.0",
                    "gateway=none"};
const Line kMetric{"netsh",          "interface", "ipv4",           "set",         "interface",
                   "interface=Orvu", "metric=1",  "dadtransmits=0", "store=active"};
const Line kDns{"netsh",     "interface", "ipv4",    "set",     "dnsservers",
                "name=Orvu", "static",    "1.1.1.1", "primary", "validate=no"};
const Line kRouteLow{"netsh",    "interface",        "ipv4",           "add",
                     "route",    "prefix=0.0.0.0/1", "interface=Orvu", "nexthop=10.253.0.1",
                     "metric=1", "store=active"};
const Line kRouteHigh{"netsh",    "interface",          "ipv4",           "add",
                      "route",    "prefix=128.0.0.0/1", "interface=Orvu", "nexthop=10.253.0.1",
                      "metric=1", "store=active"};
const std::vector<Line> kSixDeletions{
    {"netsh", "interface", "ipv4", "delete", "route", "prefix=0.0.0.0/1", "interface=Orvu",
     "nexthop=10.253.0.1", "store=active"},
    {"netsh", "interface", "ipv4", "delete", "route", "prefix=128.0.0.0/1", "interface=Orvu",
     "nexthop=10.253.0.1", "store=active"},
    {"route", "delete", "0.0.0.0", "mask", "128.0.0.0", "10.253.0.1"},
    {"route", "delete", "128.0.0.0", "mask", "128.0.0.0", "10.253.0.1"},
    {"route", "delete", "0.0.0.0", "mask", "128.0.0.0", "10.253.0.2"},
    {"route", "delete", "128.0.0.0", "mask", "128.0.0.0", "10.253.0.2"},
};
const Line kShowRoute{"netsh", "interface", "ipv4", "show", "route"};
const char* const kGatewayScript =
    "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' -ErrorAction SilentlyContinue | Where-Object { "
    "$_.NextHop -ne '0.0.0.0' } | Sort-Object RouteMetric | Select-Object -First 1).NextHop";
const char* const kBlockScript =
    "try { Remove-NetFirewallRule -DisplayName 'OrvuVPN-Block-IPv6' -ErrorAction Stop } catch {}; "
    "New-NetFirewallRule -DisplayName 'OrvuVPN-Block-IPv6' -Direction Outbound -Action Block "
    "-RemoteAddress ::/1,8000::/1 -Profile Any | Out-Null; if (Get-NetFirewallRule -DisplayName "
    "'OrvuVPN-Block-IPv6' -ErrorAction SilentlyContinue) { 'ON' } else { 'FAILED' }";

Line powershell(const std::string& script) {
  return {"powershell", "-NoProfile", "-Command", script};
}

struct Fixture : ::testing::Test {
  RecordingRunner runner;
  std::unique_ptr<NetConfig> net = makeWindowsNetConfig(runner, "C:\\ProgramData\\OrvuVPN");
  RouteState st{"203.0.113.7", "192.168.1.1", false, false};
};

using WindowsNetConfigTest = Fixture;

TEST_F(WindowsNetConfigTest, ConnectRunsTheCommandsInOrder) {
  ASSERT_TRUE(net->setAdapterAddress());
  net->addBypassRoute(st);
  ASSERT_TRUE(net->addTunRoutes(st));
  EXPECT_THAT(runner.lines(), ElementsAre(kAddress,
                                          Line{"route", "add", "203.0.113.7", "mask",
                                               "255.255.255.255", "192.168.1.1", "metric", "1"},
                                          kMetric, kDns, kRouteLow, kRouteHigh));
  EXPECT_THAT(runner.accepted()[0], ElementsAre("already exists"));
  EXPECT_TRUE(st.bypassAdded);
  EXPECT_TRUE(st.routesAdded);
}

TEST_F(WindowsNetConfigTest, AdapterAddressIsRescuedOnlyByAlreadyExists) {
  runner.fail(kAddress, "The object already exists.\r\n");
  EXPECT_TRUE(net->setAdapterAddress());
  runner.fail(kAddress, "The filename, directory name, or volume label syntax is incorrect.");
  EXPECT_FALSE(net->setAdapterAddress());
}

TEST_F(WindowsNetConfigTest, TeardownIssuesTheSixDeletionsEvenWhenNothingWasAdded) {
  RouteState clean;
  net->removeTunRoutes(clean, /*force=*/true);
  net->removeBypassRoute(clean);
  EXPECT_EQ(runner.lines(), kSixDeletions);
  EXPECT_FALSE(clean.routesAdded);
}

TEST_F(WindowsNetConfigTest, UnforcedRemovalFollowsTheFlag) {
  net->removeTunRoutes(st, /*force=*/false);
  EXPECT_THAT(runner.lines(), IsEmpty());
  st.routesAdded = true;
  for (const Line& line : kSixDeletions) runner.fail(line, "Element not found.");
  net->removeTunRoutes(st, /*force=*/false);
  EXPECT_EQ(runner.lines(), kSixDeletions);
  EXPECT_FALSE(st.routesAdded);
}

TEST_F(WindowsNetConfigTest, HostRouteIsDeletedOnceAfterItWasAdded) {
  net->removeBypassRoute(st);
  EXPECT_THAT(runner.lines(), IsEmpty());
  runner.fail(
      {"route", "add", "203.0.113.7", "mask", "255.255.255.255", "192.168.1.1", "metric", "1"});
  net->addBypassRoute(st);
  EXPECT_TRUE(st.bypassAdded) << "a failed add is still deleted at teardown";
  net->addBypassRoute(st);  // already added: nothing runs
  net->removeBypassRoute(st);
  net->removeBypassRoute(st);
  ASSERT_EQ(runner.lines().size(), 2u);
  EXPECT_EQ(runner.lines()[1], (Line{"route", "delete", "203.0.113.7"}));
  EXPECT_FALSE(st.bypassAdded);
}

TEST_F(WindowsNetConfigTest, BypassIsSkippedWithoutAnUsableServerOrGateway) {
  struct Case {
    std::string pinnedIP, gateway;
  };
  for (const Case& c : std::vector<Case>{{"", "192.168.1.1"},
                                         {"203.0.113.7", ""},
                                         {"203.0.113.7", "/delete"},
                                         {"203.0.113.7 mask 0.0.0.0", "192.168.1.1"},
                                         {"203.0.113.07", "192.168.1.1"},
                                         {"::ffff:203.0.113.7", "192.168.1.1"}}) {
    RouteState s{c.pinnedIP, c.gateway, false, false};
    net->addBypassRoute(s);
    EXPECT_FALSE(s.bypassAdded) << c.pinnedIP << " via " << c.gateway;
  }
  EXPECT_THAT(runner.lines(), IsEmpty());
}

TEST_F(WindowsNetConfigTest, HalfDefaultOutcomesDecideResultAndFlag) {
  struct Case {
    bool lowOk, highOk, result, routesAdded;
  };
  for (const Case& c : std::vector<Case>{{true, true, true, true},
                                         {true, false, false, true},
                                         {false, true, false, true},
                                         {false, false, false, false}}) {
    RecordingRunner r;
    r.fail(kMetric);
    r.fail(kDns);
    if (!c.lowOk) r.fail(kRouteLow);
    if (!c.highOk) r.fail(kRouteHigh);
    RouteState s;
    EXPECT_EQ(makeWindowsNetConfig(r, "D")->addTunRoutes(s), c.result) << c.lowOk << c.highOk;
    EXPECT_EQ(s.routesAdded, c.routesAdded) << c.lowOk << c.highOk;
    EXPECT_THAT(r.lines(), ElementsAre(kMetric, kDns, kRouteLow, kRouteHigh));
  }
}

TEST_F(WindowsNetConfigTest, BlockIPv6ReportsTheScriptsAnswer) {
  runner.answer(powershell(kBlockScript), "ON");
  EXPECT_EQ(net->blockIPv6(), "ON");
  EXPECT_THAT(runner.lines(), ElementsAre(powershell(kBlockScript)));
  RecordingRunner silent;  // PowerShell missing: no answer
  EXPECT_EQ(makeWindowsNetConfig(silent, "D")->blockIPv6(), "");
}

TEST_F(WindowsNetConfigTest, SweepScriptCarriesTheDataDirectory) {
  net->cleanupSweep();
  const std::string expected =
      "foreach ($p in '0.0.0.0/1','128.0.0.0/1','::/1','8000::/1') { Get-NetRoute "
      "-DestinationPrefix $p -ErrorAction SilentlyContinue | Remove-NetRoute -Confirm:$false "
      "-ErrorAction SilentlyContinue }; try { Remove-NetFirewallRule -DisplayName "
      "'OrvuVPN-Block-IPv6' -ErrorAction Stop } catch {}; Get-CimInstance Win32_Process -Filter "
      "\"Name='xray.exe'\" -ErrorAction SilentlyContinue | Where-Object { $_.CommandLine -like "
      "'*C:\\ProgramData\\OrvuVPN*' } | ForEach-Object { Stop-Process -Id $_.ProcessId -Force "
      "-ErrorAction SilentlyContinue }; Get-CimInstance Win32_Process -Filter "
      "\"Name='tun2socks.exe'\" -ErrorAction SilentlyContinue | Where-Object { $_.CommandLine "
      "-like '*tun://Orvu*' } | ForEach-Object { Stop-Process -Id $_.ProcessId -Force "
      "-ErrorAction SilentlyContinue }";
  EXPECT_THAT(runner.lines(), ElementsAre(powershell(expected)));
}

TEST_F(WindowsNetConfigTest, QuoteInDataDirectoryStaysInsideTheString) {
  RecordingRunner r;
  makeWindowsNetConfig(r, "C:\\Data\\it's'; Remove-Item C:\\x; '")->cleanupSweep();
  ASSERT_EQ(r.lines().size(), 1u);
  EXPECT_NE(r.lines()[0][3].find("-like '*C:\\Data\\it''s''; Remove-Item C:\\x; ''*' }"),
            std::string::npos);
}

TEST_F(WindowsNetConfigTest, GatewayFromNetshThenAValidFallback) {
  runner.answer(kShowRoute, "No       Manual    0    0.0.0.0/0                   7  10.0.0.1\n");
  EXPECT_EQ(net->readDefaultGateway(), "10.0.0.1");
  EXPECT_THAT(runner.lines(), ElementsAre(kShowRoute));

  struct Case {
    std::string fallback, expected;
  };
  for (const Case& c : std::vector<Case>{{"  192.168.0.254\r\n", "192.168.0.254"},
                                         {"", ""},
                                         {"Get-NetRoute : not recognized", ""},
                                         {"fe80::1", ""}}) {
    RecordingRunner r;
    r.answer(powershell(kGatewayScript), c.fallback);
    EXPECT_EQ(makeWindowsNetConfig(r, "D")->readDefaultGateway(), c.expected) << c.fallback;
    EXPECT_THAT(r.lines(), ElementsAre(kShowRoute, powershell(kGatewayScript)));
  }
}

TEST_F(WindowsNetConfigTest, CountersAndLeakProbe) {
  runner.answer({"netsh", "interface", "ipv4", "show", "subinterfaces"},
                "   MTU  MediaSenseState   Bytes In  Bytes Out  Interface\n"
                "------  ---------------  ---------  ---------  -------------\n"
                "  1500                1  900000000      12345  Orvu\n");
  EXPECT_EQ(net->readAdapterBytes(), (std::pair<int64_t, int64_t>{900000000, 12345}));
  runner.answer(powershell("(Find-NetRoute -RemoteIPAddress 8.8.8.8 -ErrorAction SilentlyContinue "
                           "| Select-Object -First 1).InterfaceAlias"),
                "Wi-Fi 2\r\n");
  EXPECT_EQ(net->leakProbe(), "Wi-Fi 2");
}

// `netsh interface ipv4 show route` as Windows prints it.
const char* const kRouteTable = R"(
Publish  Type      Met  Prefix                    Idx  Gateway/Interface Name
-------  --------  ---  ------------------------  ---  ------------------------
No       Manual    256  0.0.0.0/0                  12  0.0.0.0
No       Manual    0    0.0.0.0/0                  31  Orvu
No       Manual    35   0.0.0.0/0                  11  192.168.1.1
No       Manual    25   0.0.0.0/0                   7  10.0.0.1
No       Manual    25   0.0.0.0/0                   9  10.0.0.9
No       System    1    0.0.0.0/1                  31  10.253.0.1
No       System    256  127.0.0.0/8                 1  Loopback Pseudo-Interface 1
)";

TEST(GatewayFromNetshTest, PicksTheLowestMetricFirstOnTies) {
  struct Case {
    std::string listing, expected;
  };
  const std::vector<Case> cases = {
      {kRouteTable, "10.0.0.1"},
      {"No Manual 35 0.0.0.0/0 11 192.168.1.1\r\nNo Manual 25 0.0.0.0/0 7 10.0.0.1\r\n",
       "10.0.0.1"},
      {"No Manual 5 0.0.0.0/0 11 192.168.1.1\nNo Manual 5 0.0.0.0/0 7 10.0.0.1\n", "192.168.1.1"},
      // A metric that is not a number counts as 0.
      {"No Manual 5 0.0.0.0/0 11 192.168.1.1\nNo Manual abc 0.0.0.0/0 7 10.0.0.1\n", "10.0.0.1"},
      {"No Manual 0 0.0.0.0/0 12 0.0.0.0\nNo Manual 0 0.0.0.0/0 3 Wi-Fi\n", ""},
      {"No Manual 0 0.0.0.0/1 12 10.0.0.1\nNo Manual 0.0.0.0/0 10.0.0.1\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(gatewayFromNetsh(c.listing), c.expected) << c.listing;
}

TEST(AdapterBytesFromNetshTest, MatchesTheExactName) {
  struct Case {
    std::string listing;
    std::pair<int64_t, int64_t> expected;
  };
  const std::string header =
      "\r\n   MTU  MediaSenseState   Bytes In  Bytes Out  Interface\r\n"
      "------  ---------------  ---------  ---------  -------------\r\n"
      "4294967295                1          0      78341  Loopback Pseudo-Interface 1\r\n";
  const std::vector<Case> cases = {
      {header + "  1500                1  5 6  Orvu 2\r\n  1500  1  7 8  Orvu\r\n", {7, 8}},
      {header + "  1500                1  5 6  Orvu 2\r\n", {0, 0}},
      {header + "  1500  1  9223372036854775807  x  Orvu\r\n", {9223372036854775807, 0}},
      {header + "  1500  1  1 2  Orvu\r\n  1500  1  3 4  Orvu\r\n", {1, 2}},
      {"", {0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(adapterBytesFromNetsh(c.listing), c.expected) << c.listing;
}

TEST(Ipv4LiteralTest, AcceptsOnlyPlainDottedQuads) {
  EXPECT_EQ(ipv4Literal("0.0.0.0"), "0.0.0.0");
  EXPECT_EQ(ipv4Literal("255.255.255.255"), "255.255.255.255");
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1..2.3", " 1.2.3.4",
                          "1.2.3.4 ", "-1.2.3.4", "1.2.3.+4", "a.b.c.d", "1.2.3.4/32"}) {
    EXPECT_EQ(ipv4Literal(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace orvusvc
