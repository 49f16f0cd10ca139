// What every platform's network layer shares: address literals, and which
// servers a connect refuses before it changes anything.
#include "netconfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fakes.h"
#include "support/tunnel_state.h"
#include "tunnel.h"

namespace orvusvc {
namespace {

TEST(Ipv4LiteralTest, AcceptsOnlyPlainDottedQuads) {
  EXPECT_EQ(ipv4Literal("0.0.0.0"), "0.0.0.0");
  EXPECT_EQ(ipv4Literal("255.255.255.255"), "255.255.255.255");
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1..2.3", " 1.2.3.4",
                          "1.2.3.4 ", "-1.2.3.4", "1.2.3.+4", "a.b.c.d", "1.2.3.4/32"}) {
    EXPECT_EQ(ipv4Literal(bad), std::nullopt) << bad;
  }
}

const std::vector<std::string> kLocal = {"127.0.0.1", "192.168.1.20", "10.0.0.5"};
const std::string kGateway = "192.168.1.1";

TEST(ServerAddressTest, RefusesWhatCannotHaveAHostRouteOfItsOwn) {
  struct Case {
    std::string server, reason;
  };
  const std::vector<Case> refused = {
      {"0.0.0.0", "0.0.0.0 is unspecified (0.0.0.0/8)"},
      {"0.1.2.3", "0.1.2.3 is unspecified (0.0.0.0/8)"},
      {"127.0.0.1", "127.0.0.1 is a loopback address"},
      {"127.255.0.9", "127.255.0.9 is a loopback address"},
      {"169.254.10.1", "169.254.10.1 is a link-local address"},
      {"224.0.0.251", "224.0.0.251 is a multicast address"},
      {"239.255.255.250", "239.255.255.250 is a multicast address"},
      {"255.255.255.255", "255.255.255.255 is the broadcast address"},
      {"240.0.0.1", "240.0.0.1 is reserved (240.0.0.0/4)"},
      {"250.1.2.3", "250.1.2.3 is reserved (240.0.0.0/4)"},
      {"10.253.0.1", "10.253.0.1 is in the tunnel adapter's own network (10.253.0.0/24)"},
      {"10.253.0.200", "10.253.0.200 is in the tunnel adapter's own network (10.253.0.0/24)"},
      {"192.168.1.20", "192.168.1.20 is this machine's own address"},
      {"10.0.0.5", "10.0.0.5 is this machine's own address"},
      {"192.168.1.1", "192.168.1.1 is the default gateway"},
      {"1.2.3", "\"1.2.3\" is not an IPv4 address"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(serverAddressProblem(c.server, kLocal, kGateway), c.reason) << c.server;
  }
  for (const char* fine :
       {"198.51.100.9", "1.1.1.1", "10.253.1.1", "10.252.255.255", "169.253.255.255",
        "223.255.255.255", "192.168.1.2", "126.255.255.255"}) {
    EXPECT_EQ(serverAddressProblem(fine, kLocal, kGateway), std::nullopt) << fine;
  }
  EXPECT_EQ(serverAddressProblem("192.168.1.1", {}, ""), std::nullopt) << "no gateway, no match";
}

// A refused server changes nothing: no kill switch, no sweep, no program.
class RecordingFirewall : public Firewall {
 public:
  std::optional<Error> engage(const BlockPolicy&) override {
    ++changes;
    return std::nullopt;
  }
  std::optional<Error> lift() override {
    ++changes;
    return std::nullopt;
  }
  FilterState state() override { return {}; }
  int changes = 0;
};

const std::string kConfig =
    R"({"inbounds":[{"tag":"in","listen":"127.0.0.1","port":10087,"protocol":"socks"}],)"
    R"("outbounds":[{"tag":"proxy","protocol":"freedom"}]})";

TEST(ServerAddressTest, ConnectRefusesBeforeAnythingChanges) {
  fakes::FakeNet net;
  net.setGateway("192.0.2.254");
  net.setLocal({"127.0.0.1", "192.0.2.10"});
  fakes::RecordingRunner runner;
  RecordingFirewall firewall;
  bool programsLookedUp = false;
  Tunnel::Options o;
  o.binaryDir = [&]() -> Result<std::string> {
    programsLookedUp = true;
    return Error("not here");
  };
  o.dataDir = "unused";
  o.firewall = &firewall;
  auto tunnel = Tunnel::create(net, runner, o);
  for (const char* server : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "224.0.0.1", "192.0.2.254",
                             "192.0.2.10", "::ffff:10.253.0.9"}) {
    const auto err = tunnel->Connect(kConfig, server, "x", {/*killSwitch=*/true, false});
    ASSERT_TRUE(err) << server;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(err->message().rfind("server address refused: ", 0), 0u) << err->message();
    EXPECT_EQ(err->code(), "serverAddressRefused");
  }
  // Reading the gateway is the one recorded network call allowed before the refusal; any other
  // entry fails here.
  for (const std::string& call : net.taken()) EXPECT_EQ(call, "gateway");
  EXPECT_EQ(firewall.changes, 0);
  EXPECT_TRUE(runner.lines().empty());
  EXPECT_FALSE(programsLookedUp);
  EXPECT_EQ(tunnel->State(), TunnelState::Idle);
}

}  // namespace
}  // namespace orvusvc
