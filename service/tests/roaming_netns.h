// A machine with two uplinks, each to an "ISP" peer namespace, and both ISPs
// routing to a "server" peer namespace that holds kServer and accepts TCP on
// port 443. Each peer is a process that unshared a network namespace of its
// own (no /run/netns entry), so its namespace and links end with it. Call
// only from the test's own namespaces, after setUpMachineNetwork: uplink A is
// its "eth-test" link.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "netns_scenario.h"
#include "sysrun.h"

namespace orvusvc::netns {

struct Uplink {
  const char* device;      // the machine's end
  const char* peerDevice;  // the ISP's end
  const char* gateway;     // the ISP's address on the link
  const char* prefix;      // the link's network
  const char* transit;     // the ISP's address towards the server
  const char* serverSide;  // the server's address towards the ISP
};

inline constexpr Uplink kUplinkA{"eth-test",     "eth-peer", "192.0.2.254",
                                 "192.0.2.0/24", "10.1.0.1", "10.1.0.2"};
inline constexpr Uplink kUplinkB{"eth-b",           "eth-b-peer", "198.51.100.254",
                                 "198.51.100.0/24", "10.2.0.1",   "10.2.0.2"};
inline constexpr const char* kRoamingServer = "203.0.113.7";
inline constexpr int kServerPort = 443;

// A TCP connection to kRoamingServer:443 succeeds within `limit`.
inline bool serverAccepts(std::chrono::milliseconds limit) {
  return tcpConnects(kRoamingServer, kServerPort, limit);
}

class RoamingNetwork {
 public:
  RoamingNetwork() = default;
  RoamingNetwork(const RoamingNetwork&) = delete;
  RoamingNetwork& operator=(const RoamingNetwork&) = delete;
  ~RoamingNetwork() {
    for (pid_t pid : {m_ispA, m_ispB, m_server}) {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  }

  // Empty on success, else what failed.
  std::string build() {
    m_ispA = peer(false);
    m_ispB = peer(false);
    m_server = peer(true);
    if (m_ispA < 0 || m_ispB < 0 || m_server < 0) return "fork of a peer failed";
    // A link moved before the peer has left our namespace would stay here.
    const std::string own = readlinkText("/proc/self/ns/net");
    for (pid_t pid : {m_ispA, m_ispB, m_server}) {
      const std::string ns = "/proc/" + std::to_string(pid) + "/ns/net";
      if (!eventually([&] { return readlinkText(ns) != own && !readlinkText(ns).empty(); },
                      std::chrono::seconds(5))) {
        return "a peer never entered its own namespace";
      }
    }
    const std::string a = std::to_string(m_ispA), b = std::to_string(m_ispB),
                      srv = std::to_string(m_server);
    const std::vector<std::vector<std::string>> here = {
        {"link", "add", kUplinkB.device, "type", "veth", "peer", "name", kUplinkB.peerDevice},
        {"addr", "add", std::string("198.51.100.1/24"), "dev", kUplinkB.device},
        {"link", "set", kUplinkB.device, "up"},
        {"link", "add", "isp-a-srv", "type", "veth", "peer", "name", "srv-isp-a"},
        {"link", "add", "isp-b-srv", "type", "veth", "peer", "name", "srv-isp-b"},
        {"link", "set", kUplinkA.peerDevice, "netns", a},
        {"link", "set", "isp-a-srv", "netns", a},
        {"link", "set", kUplinkB.peerDevice, "netns", b},
        {"link", "set", "isp-b-srv", "netns", b},
        {"link", "set", "srv-isp-a", "netns", srv},
        {"link", "set", "srv-isp-b", "netns", srv},
    };
    for (const auto& args : here) {
      if (!m_run.run("ip", args).ok) return "ip " + joinArgs(args) + " failed";
    }
    for (const auto& [pid, uplink, link] :
         {std::tuple{m_ispA, kUplinkA, "isp-a-srv"}, std::tuple{m_ispB, kUplinkB, "isp-b-srv"}}) {
      const std::string prefixLength =
          std::string(uplink.prefix).substr(std::string(uplink.prefix).find('/'));
      const std::vector<std::vector<std::string>> steps = {
          {"link", "set", "lo", "up"},
          {"addr", "add", uplink.gateway + prefixLength, "dev", uplink.peerDevice},
          {"link", "set", uplink.peerDevice, "up"},
          {"addr", "add", std::string(uplink.transit) + "/30", "dev", link},
          {"link", "set", link, "up"},
      };
      if (std::string failed = inPeer(pid, steps); !failed.empty()) return failed;
      if (!m_run
               .run("nsenter", {"-t", std::to_string(pid), "-n", "sh", "-c",
                                "echo 1 > /proc/sys/net/ipv4/ip_forward"})
               .ok) {
        return "ip_forward in an ISP failed";
      }
      if (!setServerPath(uplink, true)) return "the ISP's route to the server failed";
    }
    const std::vector<std::vector<std::string>> server = {
        {"link", "set", "lo", "up"},
        {"addr", "add", std::string(kRoamingServer) + "/32", "dev", "lo"},
        {"addr", "add", std::string(kUplinkA.serverSide) + "/30", "dev", "srv-isp-a"},
        {"addr", "add", std::string(kUplinkB.serverSide) + "/30", "dev", "srv-isp-b"},
        {"link", "set", "srv-isp-a", "up"},
        {"link", "set", "srv-isp-b", "up"},
        {"route", "add", kUplinkA.prefix, "via", kUplinkA.transit},
        {"route", "add", kUplinkB.prefix, "via", kUplinkB.transit},
    };
    return inPeer(m_server, server);
  }

  // Whether the ISP of `uplink` carries traffic to the server.
  bool setServerPath(const Uplink& uplink, bool on) {
    const pid_t isp = std::string(uplink.device) == kUplinkA.device ? m_ispA : m_ispB;
    return inPeer(isp, {{"route", on ? "replace" : "del", std::string(kRoamingServer) + "/32",
                         "via", uplink.serverSide}})
        .empty();
  }

  // The machine's default route through `uplink` alone.
  bool useUplink(const Uplink& uplink) {
    return m_run.run("ip", {"route", "replace", "default", "via", uplink.gateway, "metric", "100"})
        .ok;
  }
  bool dropDefault() { return m_run.run("ip", {"route", "del", "default"}).ok; }

  // The machine's route to the server, as `ip` shows it.
  std::string serverRoute() {
    return m_run.runOut("ip",
                        {"-4", "route", "show", "exact", std::string(kRoamingServer) + "/32"});
  }

 private:
  // A process in a network namespace of its own; the server's accepts on 443.
  static pid_t peer(bool server) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (unshare(CLONE_NEWNET) != 0) _exit(126);
    if (!server) {
      for (;;) pause();
    }
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kServerPort);
    if (bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(s, 64) != 0) {
      _exit(125);
    }
    for (;;) {
      const int c = accept(s, nullptr, nullptr);
      if (c >= 0) close(c);
    }
  }

  static std::string readlinkText(const std::string& path) {
    char buf[128];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  std::string inPeer(pid_t pid, const std::vector<std::vector<std::string>>& steps) {
    for (const auto& args : steps) {
      std::vector<std::string> line = {"-t", std::to_string(pid), "-n", "ip"};
      line.insert(line.end(), args.begin(), args.end());
      if (!m_run.run("nsenter", line).ok) return "nsenter ip " + joinArgs(args) + " failed";
    }
    return "";
  }

  SystemRunner m_run{std::chrono::seconds(10)};
  pid_t m_ispA = -1;
  pid_t m_ispB = -1;
  pid_t m_server = -1;
};

}  // namespace orvusvc::netns
