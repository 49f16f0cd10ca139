// The real orvusvc on a machine with two uplinks (see roaming_netns.h): while
// connected, the default route moves from one ISP to the other or goes away
// for a while, and the server's host route must follow it without a teardown.
// The program runs in namespaces of its own (see service_netns.h).
#include "roaming_netns.h"

#include <gtest/gtest.h>

#include "service_netns.h"

namespace orvusvc::netns {
namespace {

static_assert(std::string_view(kRoamingServer) == kServer, "the service pins kServer");

class Roaming : public RunningServiceTest {
 protected:
  void SetUp() override {
    RunningServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(m_net.build(), "");
    ASSERT_TRUE(serverAccepts(2s)) << "the server is not reachable through ISP A";
    const auto answer = m_svc.connect();
    ASSERT_TRUE(answer && (*answer)["ok"] == true) << (answer ? answer->dump() : "no answer");
    ASSERT_TRUE(routedIntoTunnel());
    ASSERT_TRUE(eventually(ipv6Blocked, 10s)) << "the post-connect check never ran";
    ASSERT_NE(m_net.serverRoute().find("via 192.0.2.254"), std::string::npos)
        << m_net.serverRoute();
  }

  void TearDown() override {
    RunningServiceTest::TearDown();
    m_svc.kill9();
  }

  // The server's route goes through `uplink` alone within 3 s.
  bool routedThrough(const Uplink& uplink) {
    return eventually(
        [&] {
          const std::string route = m_net.serverRoute();
          return route.find(std::string("via ") + uplink.gateway) != std::string::npos &&
                 route.find('\n') == std::string::npos;
        },
        3s);
  }

  void expectStillConnected() {
    EXPECT_EQ(field(m_svc.ask({{"op", "status"}}), "state"), "connected");
    EXPECT_TRUE(routedIntoTunnel()) << "the tunnel was torn down";
  }

  RoamingNetwork m_net;
};

TEST_F(Roaming, TheServersRouteMovesToTheNewUplinkAndBack) {
  for (const Uplink* to : {&kUplinkB, &kUplinkA, &kUplinkB}) {
    const Uplink& from = to == &kUplinkB ? kUplinkA : kUplinkB;
    SCOPED_TRACE(std::string("to ") + to->device);
    // The old ISP loses the server as the machine moves, as a left network would.
    ASSERT_TRUE(m_net.setServerPath(*to, true));
    ASSERT_TRUE(m_net.setServerPath(from, false));
    ASSERT_TRUE(m_net.useUplink(*to));
    EXPECT_TRUE(routedThrough(*to)) << m_net.serverRoute();
    EXPECT_EQ(m_net.serverRoute().find(from.gateway), std::string::npos) << m_net.serverRoute();
    EXPECT_TRUE(serverAccepts(2s)) << "no TCP connection to the server after the move";
    expectStillConnected();
  }
  EXPECT_NE(m_svc.log().find("[svc] gateway changed: 192.0.2.254 -> 198.51.100.254"),
            std::string::npos);
}

TEST_F(Roaming, AnOfflineSpellTearsNothingDownAndTheRouteFollowsTheReturningGateway) {
  ASSERT_TRUE(m_net.dropDefault());
  std::this_thread::sleep_for(3s);
  expectStillConnected();
  EXPECT_NE(m_net.serverRoute().find("via 192.0.2.254"), std::string::npos)
      << "the server's route went while offline";

  // Back behind the other ISP.
  ASSERT_TRUE(m_net.setServerPath(kUplinkA, false));
  ASSERT_TRUE(m_net.useUplink(kUplinkB));
  EXPECT_TRUE(routedThrough(kUplinkB)) << m_net.serverRoute();
  EXPECT_TRUE(serverAccepts(2s));
  expectStillConnected();

  // Offline again, and back behind the same one.
  ASSERT_TRUE(m_net.dropDefault());
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(m_net.useUplink(kUplinkB));
  EXPECT_TRUE(routedThrough(kUplinkB)) << m_net.serverRoute();
  EXPECT_TRUE(serverAccepts(2s));
  expectStillConnected();

  // A disconnect removes the moved route too.
  EXPECT_EQ(field(m_svc.ask({{"op", "disconnect"}}), "state"), "idle");
  EXPECT_EQ(joined(leftovers()), "");
}

}  // namespace
}  // namespace orvusvc::netns
