// The tunnel's network changes with iproute2: the same addresses, prefixes,
// metrics and order as the Windows commands.
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "netconfig.h"

namespace orvusvc {

using netparse::decimal;
using netparse::fields;
using netparse::lines;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A process runs `program` when the kernel's name for it or its argv[0] says so;
// the kernel's name also covers scripts started through their "#!" line.
bool runsProgram(const std::string& pidDir, const std::string& argv0, const std::string& program) {
  std::string comm = readFile(pidDir + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm == program || baseName(argv0) == program;
}

std::string adapterCidr() { return std::string(kAdapterAddress) + "/" + kAdapterPrefixLength; }

class LinuxNetConfig : public NetConfig {
 public:
  LinuxNetConfig(CommandRunner& runner, std::string dataDir)
      : m_run(runner), m_dataDir(std::move(dataDir)) {}

  bool setAdapterAddress() override {
    return m_run.run("ip", {"addr", "replace", adapterCidr(), "dev", "Orvu"}, {"already exists"})
               .ok &&
           m_run.run("ip", {"link", "set", "dev", "Orvu", "up"}).ok;
  }

  // A look-up of the name in this network namespace; no command.
  bool adapterExists() override { return if_nametoindex(kAdapterName) != 0; }

  void cleanupSweep() override {
    // Every route of these prefixes, whatever its device or type (the IPv6 block
    // is two of them).
    m_run.runOut("ip", {"-4", "route", "flush", "exact", kHalfDefaultLow});
    m_run.runOut("ip", {"-4", "route", "flush", "exact", kHalfDefaultHigh});
    m_run.runOut("ip", {"-6", "route", "flush", "exact", "::/1"});
    m_run.runOut("ip", {"-6", "route", "flush", "exact", "8000::/1"});
    endStrayPrograms();
  }

  std::string readDefaultGateway() override {
    return gatewayFromIpRoute(m_run.runOut("ip", {"-4", "route", "show", "default"}));
  }

  // /proc/net/dev shows the reader's network namespace; /sys/class/net shows
  // the one sysfs was mounted in.
  std::pair<int64_t, int64_t> readAdapterBytes() override {
    return adapterBytesFromProcNetDev(readFile("/proc/net/dev"));
  }

  // The interfaces' addresses in this network namespace; no command.
  std::vector<std::string> localAddresses() override {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) out.emplace_back(text);
    }
    freeifaddrs(list);
    return out;
  }

  // A look-up in the routing table; nothing is sent to 8.8.8.8.
  std::string leakProbe() override {
    return deviceFromRouteGet(m_run.runOut("ip", {"-4", "route", "get", "8.8.8.8"}));
  }

 private:
  bool addHostRoute(const std::string& server, const std::string& gateway) override {
    return m_run.run("ip", {"route", "replace", server + "/32", "via", gateway, "metric", "1"}).ok;
  }

  // Linux has no interface metric or IPv4 address detection to set: the routes
  // carry metric 1 themselves.
  bool setAdapterMetric() override { return true; }

  // No per-adapter DNS exists without a resolver daemon; the system's stays.
  bool setAdapterDns() override {
    logf("[svc] adapter DNS: left to the system on Linux");
    return true;
  }

  bool addHalfDefault(const std::string& prefix) override {
    return m_run
        .run("ip", {"route", "add", prefix, "via", kAdapterAddress, "dev", "Orvu", "metric", "1"})
        .ok;
  }

  void deleteHalfDefaults() override {
    for (const char* prefix : {kHalfDefaultLow, kHalfDefaultHigh}) {
      m_run.run("ip", {"route", "del", prefix, "via", kAdapterAddress, "dev", "Orvu"});
    }
    for (const char* gateway : {kAdapterAddress, kAdapterPeerAddress}) {
      m_run.run("ip", {"route", "del", kHalfDefaultLow, "via", gateway});
      m_run.run("ip", {"route", "del", kHalfDefaultHigh, "via", gateway});
    }
  }

  // Without the next hop and metric, "ip route del" takes the first route to
  // the address, which may be the machine's own.
  void deleteHostRoute(const std::string& server, const std::string& gateway) override {
    m_run.run("ip", {"route", "del", server + "/32", "via", gateway, "metric", "1"});
  }

  // Unreachable routes fail IPv6 connects at once, as a blocking firewall rule
  // does, so programs fall back to IPv4 instead of waiting.
  std::string applyIPv6Block() override {
    bool on = true;
    for (const char* prefix : {"::/1", "8000::/1"}) {
      m_run.run("ip", {"-6", "route", "replace", "unreachable", prefix});
      on =
          on && !m_run.runOut("ip", {"-6", "route", "show", "exact", prefix, "type", "unreachable"})
                     .empty();
    }
    return on ? "ON" : "FAILED";
  }

  // Ends the Xray core started with our data directory and tun2socks on our
  // adapter; any other copy of them is left alone.
  void endStrayPrograms() {
    DIR* proc = opendir("/proc");
    if (!proc) return;
    const pid_t self = getpid();
    while (dirent* entry = readdir(proc)) {
      std::optional<int64_t> pid = decimal(entry->d_name);
      if (!pid || *pid <= 0 || *pid == self) continue;
      std::string dir = std::string("/proc/") + entry->d_name;
      std::string cmdline = readFile(dir + "/cmdline");
      if (cmdline.empty()) continue;  // kernel threads and zombies
      std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
      for (char& c : cmdline) {
        if (c == '\0') c = ' ';
      }
      bool stray =
          (!m_dataDir.empty() && cmdline.find(m_dataDir) != std::string::npos &&
           runsProgram(dir, argv0, "xray")) ||
          (cmdline.find("tun://Orvu") != std::string::npos && runsProgram(dir, argv0, "tun2socks"));
      if (stray) kill(static_cast<pid_t>(*pid), SIGKILL);
    }
    closedir(proc);
  }

  CommandRunner& m_run;
  std::string m_dataDir;
};

}  // namespace

std::string gatewayFromIpRoute(std::string_view showDefault) {
  std::string best;
  int64_t bestMetric = 0;
  for (std::string_view line : lines(showDefault)) {
    std::vector<std::string> f = fields(line);
    // "unreachable default ..." and the like carry no next hop.
    if (f.empty() || f[0] != "default") continue;
    std::optional<std::string> gw;
    int64_t metric = 0;
    for (size_t i = 1; i + 1 < f.size(); ++i) {
      if (f[i] == "via") gw = ipv4Literal(f[i + 1]);
      if (f[i] == "metric") metric = decimal(f[i + 1]).value_or(0);
    }
    if (!gw || *gw == "0.0.0.0") continue;
    if (best.empty() || metric < bestMetric) {
      best = *gw;
      bestMetric = metric;
    }
  }
  return best;
}

std::pair<int64_t, int64_t> adapterBytesFromProcNetDev(std::string_view procNetDev) {
  for (std::string_view line : lines(procNetDev)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::vector<std::string> name = fields(line.substr(0, colon));
    if (name.size() != 1 || name[0] != kAdapterName) continue;
    // Receive: bytes packets errs drop fifo frame compressed multicast; then transmit.
    std::vector<std::string> f = fields(line.substr(colon + 1));
    if (f.size() < 9) return {0, 0};
    return {decimal(f[0]).value_or(0), decimal(f[8]).value_or(0)};
  }
  return {0, 0};
}

std::string deviceFromRouteGet(std::string_view routeGet) {
  std::vector<std::string> f = fields(routeGet.substr(0, routeGet.find('\n')));
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    if (f[i] == "dev") return f[i + 1];
  }
  return "";
}

std::unique_ptr<NetConfig> makeLinuxNetConfig(CommandRunner& runner, std::string dataDir) {
  return std::make_unique<LinuxNetConfig>(runner, std::move(dataDir));
}

}  // namespace orvusvc
