// The DNS leak guard and the kill switch against the real orvusvc, a real
// kernel and real nftables. The program runs in namespaces of its own (see
// service_netns.h); beside the machine's network there is one peer namespace
// holding the home router and DNS (192.0.2.254), an "internet" host
// (198.18.0.1) and the VPN server (203.0.113.7). The peer counts what reaches
// it; nothing leaves the test's namespaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>

#include <fstream>

#include "service_netns.h"

namespace orvusvc::netns {
namespace {

constexpr const char* kRouter = "192.0.2.254";
constexpr const char* kInternet = "198.18.0.1";
constexpr const char* kBlockedNote = "Traffic stays blocked until you connect again or disconnect.";

// tun2socks stand-in that holds the adapter and answers every IPv4 UDP name
// query that reaches it with 198.51.100.53: the tunnel's resolver, as the far
// end of a real tunnel would answer.
constexpr const char* kResolvingStandIn = R"(#!/usr/bin/python3
import fcntl, os, struct, sys
args = sys.argv[1:]
name = args[args.index("--device") + 1][len("tun://"):]
fd = os.open("/dev/net/tun", os.O_RDWR)
fcntl.ioctl(fd, 0x400454CA, struct.pack("16sH", name.encode(), 0x0001 | 0x1000))
print("tun2socks stand-in: device " + name + " open", flush=True)

def checksum(data):
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF

while True:
    p = os.read(fd, 65536)
    if len(p) < 28 or p[0] >> 4 != 4 or p[9] != 17:
        continue
    ihl = (p[0] & 15) * 4
    sport, dport = struct.unpack("!HH", p[ihl:ihl + 4])
    if dport != 53:
        continue
    query = p[ihl + 8:]
    end = 12
    while end < len(query) and query[end] != 0:
        end += query[end] + 1
    question = query[12:end + 5]
    answer = (query[:2] + b"\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00" + question +
              b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + bytes([198, 51, 100, 53]))
    udp = struct.pack("!HHHH", dport, sport, 8 + len(answer), 0) + answer
    ip = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                               p[16:20], p[12:16]))
    ip[10:12] = struct.pack("!H", checksum(bytes(ip)))
    os.write(fd, bytes(ip) + udp)
)";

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
    // The resolving stand-in replaces the one that only holds the adapter.
    const std::string tun = m_svc.program() + "/tun2socks";
    std::ofstream(tun, std::ios::trunc) << kResolvingStandIn;
    return chmod(tun.c_str(), 0755) == 0 ? "" : "chmod tun2socks";
  }

  void TearDown() override {
    if (m_peer > 0) {
      kill(m_peer, SIGKILL);
      waitpid(m_peer, nullptr, 0);
      // The link goes with the peer's namespace, a moment later.
      eventually([] { return ipShow({"link", "show", "dev", "eth-test"}).empty(); }, 5s);
    }
    RunningServiceTest::TearDown();
  }

  std::optional<Json> connect(bool killSwitch) {
    return m_svc.ask({{"op", "connect"},
                      {"config", kCoreConfig},
                      {"serverIp", kServer},
                      {"label", "netns"},
                      {"killSwitch", killSwitch}},
                     60s);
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

}  // namespace
}  // namespace orvusvc::netns
