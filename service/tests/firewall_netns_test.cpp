// The DNS leak guard and the kill switch against the real orvusvc, a real
// kernel and real nftables. The program runs in namespaces of its own (see
// service_netns.h); beside the machine's network there is one peer namespace
// holding the home router and DNS (192.0.2.254), an "internet" host
// (198.18.0.1) and the VPN server (203.0.113.7), and for some tests a
// "container" namespace (10.200.0.2) that the machine routes for. The peer
// counts what reaches it; nothing leaves the test's namespaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>

#include "service_netns.h"

namespace orvusvc::netns {
namespace {

constexpr const char* kRouter = "192.0.2.254";
constexpr const char* kInternet = "198.18.0.1";
constexpr const char* kBlockedNote = "Traffic stays blocked until you connect again or disconnect.";

// The peer: answers TCP on 53, 80 and 443 and counts every TCP connection and
// UDP datagram per port into files.
constexpr const char* kPeer = R"(#!/usr/bin/python3
import os, select, socket, sys
out = sys.argv[1]
socks = []
for port in (53, 80, 443):
    t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    t.bind(("0.0.0.0", port)); t.listen(16); socks.append(("tcp", port, t))
for port in (53, 9):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("0.0.0.0", port))
    socks.append(("udp", port, u))
counts = {}
open(os.path.join(out, "ready"), "w").close()
while True:
    ready, _, _ = select.select([s for _, _, s in socks], [], [])
    for kind, port, s in socks:
        if s not in ready:
            continue
        if kind == "tcp":
            c, _ = s.accept(); c.close()
        else:
            s.recvfrom(65536)
        key = "%s-%d" % (kind, port)
        counts[key] = counts.get(key, 0) + 1
        open(os.path.join(out, key), "w").write(str(counts[key]))
)";

int countAt(const std::string& dir, const std::string& key) {
  return std::atoi(readText(dir + "/" + key).c_str());
}

bool tcpReaches(const char* address, int port) { return tcpConnects(address, port, 1500ms); }

void sendUdp(const char* address, int port) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &to.sin_addr);
  sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(s);
}

// One A query for "example.org" to `address`:53; the first answer's address.
std::string resolveVia(const char* address) {
  const unsigned char query[] = {0x12, 0x34, 1,   0,   0,   1, 0,   0,   0,   0, 0, 0, 7, 'e', 'x',
                                 'a',  'm',  'p', 'l', 'e', 3, 'o', 'r', 'g', 0, 0, 1, 0, 1};
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  inet_pton(AF_INET, address, &to.sin_addr);
  sendto(s, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{s, POLLIN, 0};
  std::string found;
  unsigned char reply[512];
  if (poll(&p, 1, 2000) == 1) {
    const ssize_t n = recv(s, reply, sizeof reply, 0);
    if (n >= 4 && reply[0] == 0x12 && reply[1] == 0x34) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, reply + n - 4, text, sizeof text);
      found = text;
    }
  }
  close(s);
  return found;
}

// Runs `probe` in a child process, inside the network namespace that `holder`
// is in (the machine's when -1) and as `uid` when given; what it answered.
std::string probeFrom(pid_t holder, std::optional<uid_t> uid,
                      const std::function<std::string()>& probe) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "(pipe failed)";
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    if (holder > 0) {
      const int ns = open(("/proc/" + std::to_string(holder) + "/ns/net").c_str(), O_RDONLY);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
    }
    if (uid && (setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(125);
    const std::string answer = probe();
    if (write(out[1], answer.data(), answer.size()) < 0) _exit(124);
    _exit(0);
  }
  close(out[1]);
  std::string answer;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(probe failed)";
  return answer;
}

std::string yesNo(bool b) { return b ? "yes" : "no"; }

class Firewall : public RunningServiceTest {
 protected:
  void SetUp() override {
    RunningServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(setUpPeer(), "");
  }

  // The peer: a network namespace of its own (held by the peer program, so it
  // ends with it and leaves nothing behind) on the other end of the machine's
  // link. Its veth end goes with it, so the next test makes the link again.
  std::string setUpPeer() {
    SystemRunner runner(10s);
    m_counts = m_svc.gates() + "/peer";
    std::filesystem::create_directories(m_counts);
    const std::string script = m_svc.gates() + "/peer.py";
    std::ofstream(script, std::ios::trunc) << kPeer;
    m_peer = fork();
    if (m_peer == 0) {
      if (unshare(CLONE_NEWNET) != 0) _exit(126);
      execl("/usr/bin/python3", "python3", script.c_str(), m_counts.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    if (!eventually([&] { return std::filesystem::exists(m_counts + "/ready"); }, 10s)) {
      return "the peer never listened";
    }
    const std::string pid = std::to_string(m_peer);
    if (!runner.run("ip", {"link", "set", "eth-peer", "netns", pid}).ok) {
      return "ip link set eth-peer netns failed";
    }
    const std::vector<std::vector<std::string>> steps = {
        {"link", "set", "lo", "up"},
        {"addr", "add", std::string(kRouter) + "/24", "dev", "eth-peer"},
        {"addr", "add", std::string(kInternet) + "/32", "dev", "lo"},
        {"addr", "add", std::string(kServer) + "/32", "dev", "lo"},
        {"link", "set", "eth-peer", "up"},
    };
    for (const auto& args : steps) {
      std::vector<std::string> inPeer = {"-t", pid, "-n", "ip"};
      inPeer.insert(inPeer.end(), args.begin(), args.end());
      if (!runner.run("nsenter", inPeer).ok) return "nsenter ip " + joinArgs(args) + " failed";
    }
    // The stand-in answers every IPv4 UDP name query that reaches the adapter
    // with 198.51.100.53: the tunnel's resolver, as the far end of a real
    // tunnel would answer.
    return orvu::test::setTun2socksStandInMode(m_svc.program(), "answer-dns")
               ? ""
               : "tun2socks stand-in mode";
  }

  // A container behind the machine: a namespace of its own (held by a child
  // that only waits, so it goes with it) on a veth link, routed and
  // forwarded by the machine; the peer routes its replies back.
  std::string setUpContainer() {
    SystemRunner runner(10s);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return "pipe";
    m_box = fork();
    if (m_box == 0) {
      if (unshare(CLONE_NEWNET) != 0) _exit(126);
      if (write(ready[1], "x", 1) != 1) _exit(125);
      for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    const bool unshared = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!unshared) return "the container never made its namespace";
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
    const std::string box = std::to_string(m_box);
    const std::vector<std::vector<std::string>> machine = {
        {"link", "add", "eth-box", "type", "veth", "peer", "name", "eth-box-in"},
        {"link", "set", "eth-box-in", "netns", box},
        {"addr", "add", "10.200.0.1/24", "dev", "eth-box"},
        {"link", "set", "eth-box", "up"},
    };
    for (const auto& args : machine) {
      if (!runner.run("ip", args).ok) return "ip " + joinArgs(args) + " failed";
    }
    const std::vector<std::pair<pid_t, std::vector<std::string>>> inside = {
        {m_box, {"link", "set", "lo", "up"}},
        {m_box, {"addr", "add", "10.200.0.2/24", "dev", "eth-box-in"}},
        {m_box, {"link", "set", "eth-box-in", "up"}},
        {m_box, {"route", "add", "default", "via", "10.200.0.1"}},
        {m_peer, {"route", "add", "10.200.0.0/24", "via", "192.0.2.1"}},
    };
    for (const auto& [holder, args] : inside) {
      std::vector<std::string> line = {"-t", std::to_string(holder), "-n", "ip"};
      line.insert(line.end(), args.begin(), args.end());
      if (!runner.run("nsenter", line).ok) return "nsenter ip " + joinArgs(args) + " failed";
    }
    // The links are up once the container reaches the peer.
    if (!eventually([&] { return fromBox([] { return yesNo(tcpReaches(kRouter, 80)); }) == "yes"; },
                    10s)) {
      return "the container cannot reach the peer";
    }
    return "";
  }

  std::string fromBox(const std::function<std::string()>& probe) {
    return probeFrom(m_box, std::nullopt, probe);
  }
  // What the container reaches: the internet over TCP, the router's
  // resolver over UDP (the first answer's address) and over TCP.
  std::string boxReaches() {
    return fromBox([] {
      return "internet " + yesNo(tcpReaches(kInternet, 80)) + ", router's DNS answers \"" +
             resolveVia(kRouter) + "\", router's DNS over TCP " + yesNo(tcpReaches(kRouter, 53));
    });
  }

  void TearDown() override {
    if (m_box > 0) {
      kill(m_box, SIGKILL);
      waitpid(m_box, nullptr, 0);
      eventually([] { return ipShow({"link", "show", "dev", "eth-box"}).empty(); }, 5s);
    }
    if (m_peer > 0) {
      kill(m_peer, SIGKILL);
      waitpid(m_peer, nullptr, 0);
      // The link goes with the peer's namespace, a moment later.
      eventually([] { return ipShow({"link", "show", "dev", "eth-test"}).empty(); }, 5s);
    }
    RunningServiceTest::TearDown();
  }

  // The service does not wait for tun2socks on a persistent adapter: until
  // the stand-in holds it, what goes into the tunnel is lost, so a connect
  // here also waits for the stand-in to say it is ready.
  std::optional<Json> connect(bool killSwitch) {
    const std::string ready = m_svc.program() + "/tun2socks.ready";
    std::remove(ready.c_str());
    std::optional<Json> answer = m_svc.ask({{"op", "connect"},
                                            {"config", kCoreConfig},
                                            {"serverIp", kServer},
                                            {"label", "netns"},
                                            {"killSwitch", killSwitch}},
                                           60s);
    if (answer && (*answer)["ok"] == true) {
      eventually([&] { return std::filesystem::exists(ready); }, 10s);
    }
    return answer;
  }

  // Kills the core and waits for the service to report the failure.
  std::optional<Json> killCore() {
    for (pid_t pid : processesNamed("xray")) kill(pid, SIGKILL);
    std::optional<Json> status;
    eventually(
        [&] {
          status = m_svc.ask({{"op", "status"}}, 5s);
          return field(status, "state") == "error";
        },
        10s);
    return status;
  }

  int count(const std::string& key) { return countAt(m_counts, key); }

  std::string m_counts;
  pid_t m_peer = -1;
  pid_t m_box = -1;
};

TEST_F(Firewall, WhileConnectedNameQueriesOnlyTakeTheTunnel) {
  const auto answer = connect(false);
  ASSERT_TRUE(answer && (*answer)["ok"] == true) << (answer ? answer->dump() : "no answer");
  EXPECT_FALSE(answer->contains("killSwitch"));
  // The home router's DNS is asked; the tunnel's resolver answers instead.
  EXPECT_EQ(resolveVia(kRouter), "198.51.100.53");
  EXPECT_FALSE(tcpReaches(kRouter, 53));
  EXPECT_EQ(count("udp-53"), 0);
  EXPECT_EQ(count("tcp-53"), 0);
  // Other traffic to the local network is not the guard's business.
  EXPECT_TRUE(tcpReaches(kRouter, 80));

  EXPECT_EQ(field(m_svc.ask({{"op", "disconnect"}}), "state"), "idle");
  EXPECT_TRUE(tcpReaches(kRouter, 53)) << "the guard outlived the tunnel";
  sendUdp(kRouter, 53);
  EXPECT_TRUE(eventually([&] { return count("udp-53") == 1; }, 3s));
}

TEST_F(Firewall, TheKillSwitchHoldsWhenTheCoreDiesUntilDisconnect) {
  const auto answer = connect(true);
  ASSERT_TRUE(answer && (*answer)["ok"] == true) << (answer ? answer->dump() : "no answer");
  EXPECT_EQ((*answer)["killSwitch"], true);
  const auto status = killCore();
  ASSERT_EQ(field(status, "state"), "error");
  EXPECT_EQ((*status)["killSwitch"], true);
  EXPECT_EQ(field(status, "detail").rfind(kBlockedNote, 0), 0u) << field(status, "detail");
  // Outside the tunnel nothing leaves; the server itself stays reachable.
  EXPECT_FALSE(tcpReaches(kInternet, 80));
  sendUdp(kInternet, 9);
  EXPECT_TRUE(tcpReaches(kServer, 443));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count("tcp-80"), 0);
  EXPECT_EQ(count("udp-9"), 0);

  const auto idle = m_svc.ask({{"op", "disconnect"}});
  EXPECT_EQ(field(idle, "state"), "idle");
  EXPECT_FALSE(idle->contains("killSwitch"));
  EXPECT_TRUE(tcpReaches(kInternet, 80));
}

TEST_F(Firewall, TheKillSwitchOutlivesAKilledServiceAndTheRestartReportsIt) {
  const auto answer = connect(true);
  ASSERT_TRUE(answer && (*answer)["ok"] == true) << (answer ? answer->dump() : "no answer");
  m_svc.kill9();
  // Without the tunnel's routes only the block stands in the way.
  SystemRunner runner(10s);
  runner.run("ip", {"-4", "route", "flush", "exact", "0.0.0.0/1"});
  runner.run("ip", {"-4", "route", "flush", "exact", "128.0.0.0/1"});
  EXPECT_FALSE(tcpReaches(kInternet, 80)) << "the block went with the service";
  ASSERT_EQ(m_svc.start(), "");
  const auto status = m_svc.ask({{"op", "status"}});
  EXPECT_EQ(field(status, "state"), "error");
  EXPECT_EQ((*status)["killSwitch"], true);
  EXPECT_NE(field(status, "detail").find(kBlockedNote), std::string::npos);
  EXPECT_FALSE(tcpReaches(kInternet, 80));
  EXPECT_EQ(field(m_svc.ask({{"op", "disconnect"}}), "state"), "idle");
  EXPECT_TRUE(tcpReaches(kInternet, 80));
  EXPECT_TRUE(eventually([&] { return count("tcp-80") == 1; }, 3s)) << "blocked tries arrived";
}

TEST_F(Firewall, WithoutTheKillSwitchAFailureLeavesTrafficFlowing) {
  const auto answer = connect(false);
  ASSERT_TRUE(answer && (*answer)["ok"] == true) << (answer ? answer->dump() : "no answer");
  const auto status = killCore();
  ASSERT_EQ(field(status, "state"), "error");
  EXPECT_FALSE(status->contains("killSwitch"));
  EXPECT_TRUE(tcpReaches(kInternet, 80));
  EXPECT_TRUE(tcpReaches(kRouter, 53)) << "the guard outlived the tunnel";
}

TEST_F(Firewall, AForwardedContainerMeetsTheGuardAndTheKillSwitchUntilDisconnect) {
  ASSERT_EQ(setUpContainer(), "");
  // The set-up's own probe reached the router's port 80.
  ASSERT_TRUE(eventually([&] { return count("tcp-80") >= 1; }, 3s));
  const int reachedBefore = count("tcp-80");
  const auto answer = connect(true);
  ASSERT_TRUE(answer && (*answer)["ok"] == true) << (answer ? answer->dump() : "no answer");
  // Its name queries to the LAN resolver are answered by the tunnel's; the
  // rest of its traffic takes the tunnel (whose stand-in carries no TCP).
  EXPECT_EQ(boxReaches(),
            "internet no, router's DNS answers \"198.51.100.53\", router's DNS over TCP no");

  // The tunnel dies: the kill switch holds for the container too.
  ASSERT_EQ(field(killCore(), "state"), "error");
  EXPECT_EQ(boxReaches(), "internet no, router's DNS answers \"\", router's DNS over TCP no");
  fromBox([] {
    sendUdp(kInternet, 9);
    return "";
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count("tcp-80"), reachedBefore);
  EXPECT_EQ(count("tcp-53"), 0);
  EXPECT_EQ(count("udp-53"), 0);
  EXPECT_EQ(count("udp-9"), 0);

  EXPECT_EQ(field(m_svc.ask({{"op", "disconnect"}}), "state"), "idle");
  EXPECT_EQ(boxReaches(), "internet yes, router's DNS answers \"\", router's DNS over TCP yes");
  EXPECT_TRUE(
      eventually([&] { return count("tcp-80") > reachedBefore && count("udp-53") == 1; }, 3s));
}

TEST_F(Firewall, WithoutTheKillSwitchAForwardedContainersNameQueriesStillTakeTheTunnel) {
  ASSERT_EQ(setUpContainer(), "");
  const auto answer = connect(false);
  ASSERT_TRUE(answer && (*answer)["ok"] == true) << (answer ? answer->dump() : "no answer");
  EXPECT_EQ(fromBox([] { return resolveVia(kRouter); }), "198.51.100.53");
  EXPECT_EQ(fromBox([] { return yesNo(tcpReaches(kRouter, 53)); }), "no");
  EXPECT_EQ(count("udp-53"), 0);
  EXPECT_EQ(count("tcp-53"), 0);
  // Its other traffic to the local network is not the guard's business.
  EXPECT_EQ(fromBox([] { return yesNo(tcpReaches(kRouter, 80)); }), "yes");
}

TEST_F(Firewall, OnlyRootReachesTheCoresPortWhileConnected) {
  const auto answer = connect(false);
  ASSERT_TRUE(answer && (*answer)["ok"] == true) << (answer ? answer->dump() : "no answer");
  auto reaches = [] { return yesNo(tcpReaches("127.0.0.1", 10087)); };
  EXPECT_EQ(probeFrom(-1, uid_t{0}, reaches), "yes");
  EXPECT_EQ(probeFrom(-1, uid_t{65534}, reaches), "no") << "another user reached the core";
  EXPECT_EQ(field(m_svc.ask({{"op", "status"}}), "state"), "connected");
  EXPECT_EQ(field(m_svc.ask({{"op", "disconnect"}}), "state"), "idle");
}

}  // namespace
}  // namespace orvusvc::netns
