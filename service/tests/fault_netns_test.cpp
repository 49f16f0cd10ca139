// Faults against the real orvusvc: the service killed at each step of a
// connect and started again, a tunnel program dying under a connected tunnel,
// and a core that never opens its port. The program runs in namespaces of its
// own (see service_netns.h); the stand-ins and `ip` are held at a step through
// files, so no hook in the service is needed.
#include <gtest/gtest.h>

#include <future>

#include "sanitise_config.h"
#include "service_netns.h"
#include "tcp_probe.h"

namespace orvusvc::netns {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ServiceFaults : public RunningServiceTest {
 protected:
  // Connects, waits for the post-connect IPv6 block, and checks the tunnel is up.
  void connectFully() {
    const std::optional<Json> answer = m_svc.connect();
    ASSERT_TRUE(answer && (*answer)["ok"] == true) << (answer ? answer->dump() : "no answer");
    EXPECT_EQ(field(answer, "state"), "connected");
    EXPECT_TRUE(routedIntoTunnel());
    EXPECT_TRUE(eventually(ipv6Blocked, 10s)) << "the IPv6 block never came up";
  }
};

std::string addressOfAdapter() { return ipShow({"-4", "addr", "show", "dev", "Orvu"}); }

// A tun2socks stand-in has the persistent adapter open.
bool adapterHeld() { return !contains(ipShow({"link", "show", "dev", "Orvu"}), "NO-CARRIER"); }

TEST_F(ServiceFaults, KilledAtEachStepOfAConnectTheRestartSweepsAndConnectsAgain) {
  struct KillPoint {
    std::string name;
    std::vector<std::pair<std::string, std::string>> holds;  // gate, the ip command's part
    std::string state;                                       // what status says there
    std::function<std::string()> reached;  // empty when the service is at the point
  };
  const std::vector<KillPoint> points = {
      {"after the config write",
       {{"xray", ""}},
       "connecting",
       [&] {
         if (!contains(readText(m_svc.data() + "/xray-config.json"), "10087")) {
           return std::string("no configuration written");
         }
         if (localPortAccepts(kSocksPort, 200ms)) return std::string("the core's port is open");
         return std::string();
       }},
      {"after the core starts",
       {{"tun2socks", ""}, {"ip", "addr replace 10.253.0.1/24"}},
       "connecting",
       [&] {
         if (!localPortAccepts(kSocksPort, 500ms)) return std::string("the core's port is shut");
         if (adapterHeld()) return std::string("tun2socks already holds the adapter");
         return std::string();
       }},
      {"after tun2socks starts",
       {{"ip", "addr replace 10.253.0.1/24"}},
       "connecting",
       [&] {
         if (!eventually(adapterHeld, 10s)) return std::string("the adapter is not held");
         if (contains(addressOfAdapter(), "10.253.0.1")) return std::string("address already set");
         return std::string();
       }},
      {"after the address",
       {{"ip", "route replace 203.0.113.7/32"}},
       "connecting",
       [&] {
         // The host route goes in while the adapter is addressed.
         if (!eventually([] { return contains(addressOfAdapter(), "inet 10.253.0.1/24"); }, 10s)) {
           return std::string("no address");
         }
         if (routedIntoTunnel()) return std::string("routes already set");
         return std::string();
       }},
      {"after the routes",
       {{"ip", "replace unreachable ::/1"}},
       "connected",
       [&] {
         if (!routedIntoTunnel()) return std::string("the routes are missing");
         if (!ipShow({"-6", "route", "show", "exact", "::/1"}).empty()) {
           return std::string("IPv6 already blocked");
         }
         return std::string();
       }},
      {"after connected",
       {},
       "connected",
       [&] {
         if (!eventually(ipv6Blocked, 10s)) return std::string("the IPv6 block never came up");
         if (!routedIntoTunnel()) return std::string("the routes are missing");
         return std::string();
       }},
  };

  for (const KillPoint& point : points) {
    SCOPED_TRACE(point.name);
    // The persistent adapter keeps the last address; a real one goes with tun2socks.
    ipShow({"addr", "flush", "dev", "Orvu"});
    for (const auto& [gate, command] : point.holds) {
      m_svc.hold(gate, command.empty() ? "held" : command);
    }
    auto connecting = std::async(std::launch::async, [&] { return m_svc.connect(); });
    std::vector<pid_t> held;
    for (const auto& [gate, command] : point.holds) {
      held.push_back(m_svc.heldAt(gate, 30s));
      EXPECT_GT(held.back(), 0) << gate << " never reached its gate";
    }
    if (point.holds.empty()) {
      const std::optional<Json> answer = connecting.get();
      ASSERT_TRUE(answer && (*answer)["ok"] == true) << (answer ? answer->dump() : "no answer");
    }
    EXPECT_EQ(point.reached(), "");
    EXPECT_EQ(field(m_svc.ask({{"op", "status"}}, 5s), "state"), point.state);

    m_svc.kill9();
    // A command held in our `ip` never ran; it does not outlive the service either.
    for (size_t i = 0; i < point.holds.size(); ++i) {
      if (point.holds[i].first == "ip" && held[i] > 0) kill(held[i], SIGKILL);
    }
    if (connecting.valid()) {
      const std::optional<Json> answer = connecting.get();
      // The routes step answers before the IPv6 block; the others die unanswered.
      EXPECT_EQ(answer.has_value(), point.state == "connected")
          << (answer ? answer->dump() : "no answer");
    }
    EXPECT_FALSE(processesNamed("xray").empty()) << "the crash left no core for the sweep";

    // The held programs stay held: the sweep of the new start must end them.
    ASSERT_EQ(m_svc.start(), "");
    EXPECT_EQ(joined(leftovers()), "") << "left after the restart";
    EXPECT_FALSE(std::filesystem::exists(m_svc.data() + "/server-route.json"));
    EXPECT_EQ(field(m_svc.ask({{"op", "status"}}), "state"), "idle");
    for (const auto& [gate, command] : point.holds) m_svc.release(gate);

    ASSERT_NO_FATAL_FAILURE(connectFully());
    const std::optional<Json> off = m_svc.ask({{"op", "disconnect"}});
    EXPECT_EQ(field(off, "state"), "idle");
    EXPECT_EQ(joined(leftovers()), "") << "left after the disconnect";
  }
}

// Killed once the tunnel is up, or while the connect is held at the host
// route (its end is then seen only after the connect has answered).
TEST_F(ServiceFaults, TunnelProgramDyingGivesErrorAndLeavesNothing) {
  struct Case {
    std::string program;
    bool duringConnect;
    std::string detail;  // a line of the dead program's output
  };
  const std::vector<Case> cases = {
      {"xray", false, "V2Ray 4.34.0 started"},
      {"tun2socks", false, "tun2socks stand-in: device Orvu open"},
      {"xray", true, "V2Ray 4.34.0 started"},
      {"tun2socks", true, "tun2socks stand-in: device Orvu open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + (c.duringConnect ? " during the connect" : " while connected"));
    std::future<std::optional<Json>> connecting;
    if (c.duringConnect) {
      const std::string said = m_svc.program() + "/tun2socks.ready";
      std::remove(said.c_str());
      m_svc.hold("ip", "route replace 203.0.113.7/32");
      connecting = std::async(std::launch::async, [&] { return m_svc.connect(); });
      ASSERT_GT(m_svc.heldAt("ip", 30s), 0);
      // The service does not wait for the stand-in on a persistent adapter: let
      // it open the adapter and say so, for the detail.
      EXPECT_TRUE(eventually(adapterHeld, 10s));
      EXPECT_TRUE(eventually([&] { return std::filesystem::exists(said); }, 10s));
    } else {
      ASSERT_NO_FATAL_FAILURE(connectFully());
    }
    const std::vector<pid_t> victim = processesNamed(c.program);
    ASSERT_EQ(victim.size(), 1u);
    ASSERT_EQ(kill(victim[0], SIGKILL), 0);
    if (c.duringConnect) {
      EXPECT_TRUE(eventually([&] { return processesNamed(c.program).empty(); }, 5s));
      m_svc.release("ip");
      // Answered either way; what counts is where the tunnel ends up.
      EXPECT_TRUE(connecting.get().has_value());
    }

    std::optional<Json> status;
    EXPECT_TRUE(eventually(
        [&] {
          status = m_svc.ask({{"op", "status"}}, 5s);
          return field(status, "state") == "error";
        },
        10s))
        << (status ? status->dump() : "no answer");
    EXPECT_TRUE(contains(field(status, "detail"), c.detail)) << field(status, "detail");
    EXPECT_EQ(joined(leftovers()), "");
    EXPECT_TRUE(m_svc.alive());
  }
  // Still of use afterwards.
  ASSERT_NO_FATAL_FAILURE(connectFully());
  EXPECT_EQ(field(m_svc.ask({{"op", "disconnect"}}), "state"), "idle");
}

TEST_F(ServiceFaults, CoreThatNeverOpensItsPortFailsTheConnectAfterTheWait) {
  m_svc.hold("xray");  // a core held at its start never listens
  const auto started = std::chrono::steady_clock::now();
  const std::optional<Json> answer = m_svc.connect();
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(answer) << "no answer";
  EXPECT_EQ((*answer)["ok"], false);
  EXPECT_EQ(field(answer, "error"), "xray is running but never accepted on 127.0.0.1:10087");
  EXPECT_EQ(field(answer, "state"), "error");
  EXPECT_GE(waited, 19s);
  EXPECT_LT(waited, 30s);
  EXPECT_EQ(joined(leftovers()), "");
  EXPECT_TRUE(contains(m_svc.log(), "[svc] connect FAILED: xray is running but never accepted"));
  m_svc.release("xray");
}

}  // namespace
}  // namespace orvusvc::netns
