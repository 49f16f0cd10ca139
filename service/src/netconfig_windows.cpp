// The tunnel's network changes on Windows, as native calls on the adapter
// that tun2socks made with our GUID. Built on every platform against the
// NativeNet interface, so tests can check every call anywhere.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "native_net.h"
#include "netconfig.h"

namespace orvusvc {

namespace {

// What an earlier version put in the Defender Firewall for IPv6.
constexpr const char* kLegacyIPv6Rule = "OrvuVPN-Block-IPv6";
constexpr uint32_t kTunnelMetric = 1;
constexpr const char* kLeakProbeTarget = "8.8.8.8";

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string hexLuid(uint64_t luid) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%016" PRIx64, luid);
  return text;
}

class WindowsNetConfig : public NetConfig {
 public:
  WindowsNetConfig(NativeNet& api, std::string programDir)
      : m_api(api), m_programDir(std::move(programDir)) {}

  bool adapterExists() override { return adapter().has_value(); }

  bool setAdapterAddress() override {
    const auto luid = adapter();
    if (!luid) return false;
    const int prefix = static_cast<int>(decimalOr(kAdapterPrefixLength, 24));
    const uint32_t code = m_api.addAddress(*luid, kAdapterAddress, prefix);
    if (code == kNativeAlreadyExists) return true;
    return checked(code, "CreateUnicastIpAddressEntry",
                   std::string(kAdapterAddress) + "/" + kAdapterPrefixLength);
  }

  void cleanupSweep() override {
    deleteHalfDefaults();
    // Only the first sweep looks: no version that made the rule runs beside this one.
    if (!m_legacyRuleChecked) {
      m_legacyRuleChecked = true;
      const uint32_t code = m_api.removeFirewallRule(kLegacyIPv6Rule);
      if (code == kNativeOk) {
        logf("[net] removed the firewall rule %s an earlier version left", kLegacyIPv6Rule);
      } else if (code != kNativeNotFound && code != kNativeFileNotFound) {
        failed(code, "INetFwRules::Remove", kLegacyIPv6Rule);
      }
    }
    endStrayPrograms();
  }

  // The default route with the lowest metric as Windows counts it (the
  // route's plus its interface's), on any adapter but ours.
  std::string readDefaultGateway() override {
    const auto route = defaultRoute();
    return route ? route->nextHop : "";
  }

  std::pair<int64_t, int64_t> readAdapterBytes() override {
    const auto luid = adapter();
    uint64_t received = 0, sent = 0;
    if (!luid || m_api.counters(*luid, received, sent) != kNativeOk) return {0, 0};
    return {static_cast<int64_t>(received), static_cast<int64_t>(sent)};
  }

  // Compared by LUID: an adapter that is merely called "Orvu" is not ours.
  std::string leakProbe() override {
    uint64_t via = 0;
    if (m_api.bestRouteLuid(kLeakProbeTarget, via) != kNativeOk) return "";
    const auto ours = adapter();
    if (ours && *ours == via) return kAdapterName;
    std::string alias;
    if (m_api.aliasOfLuid(via, alias) == kNativeOk && !alias.empty() && alias != kAdapterName) {
      return alias;
    }
    return "interface " + hexLuid(via);
  }

  std::vector<std::string> localAddresses() override {
    std::vector<std::string> out;
    if (uint32_t code = m_api.localAddresses(out); code != kNativeOk) {
      failed(code, "GetUnicastIpAddressTable", "IPv4");
    }
    return out;
  }

 private:
  std::optional<uint64_t> adapter() {
    uint64_t luid = 0;
    if (m_api.luidOfGuid(kAdapterGuid, luid) != kNativeOk) return std::nullopt;
    return luid;
  }

  std::optional<NativeRoute> defaultRoute() {
    std::vector<NativeRoute> table;
    if (uint32_t code = m_api.routes(table); code != kNativeOk) {
      failed(code, "GetIpForwardTable2", "IPv4");
      return std::nullopt;
    }
    const auto ours = adapter();
    std::optional<NativeRoute> best;
    for (const NativeRoute& r : table) {
      if (r.destination != "0.0.0.0" || r.prefixLength != 0 || r.nextHop == "0.0.0.0") continue;
      if (ours && r.luid == *ours) continue;
      if (!ipv4Literal(r.nextHop)) continue;
      const uint64_t metric = uint64_t{r.metric} + r.interfaceMetric;
      if (!best || metric < uint64_t{best->metric} + best->interfaceMetric) best = r;
    }
    return best;
  }

  // The interface the gateway is reached on, as the system would pick it.
  std::optional<uint64_t> gatewayInterface(const std::string& gateway) {
    uint64_t luid = 0;
    if (uint32_t code = m_api.bestRouteLuid(gateway, luid); code != kNativeOk) {
      failed(code, "GetBestRoute2", gateway);
      return std::nullopt;
    }
    return luid;
  }

  bool addHostRoute(const std::string& server, const std::string& gateway) override {
    const auto luid = gatewayInterface(gateway);
    if (!luid) return false;
    NativeRoute route{*luid, server, 32, gateway, kTunnelMetric, 0};
    const uint32_t code = m_api.addRoute(route);
    if (code == kNativeAlreadyExists) return true;
    return checked(code, "CreateIpForwardEntry2", server + "/32 via " + gateway);
  }

  bool setAdapterMetric() override {
    const auto luid = adapter();
    if (!luid) return false;
    return checked(m_api.setInterfaceMetric(*luid, kTunnelMetric), "SetIpInterfaceEntry",
                   "metric 1");
  }

  bool setAdapterDns() override {
    return checked(m_api.setDnsServer(kAdapterGuid, kAdapterDns), "SetInterfaceDnsSettings",
                   kAdapterDns);
  }

  // On-link routes: the adapter is a point-to-point tunnel.
  bool addHalfDefault(const std::string& prefix) override {
    const auto luid = adapter();
    if (!luid) return false;
    const size_t slash = prefix.find('/');
    NativeRoute route{*luid,
                      prefix.substr(0, slash),
                      static_cast<int>(decimalOr(prefix.substr(slash + 1), 0)),
                      "0.0.0.0",
                      kTunnelMetric,
                      0};
    const uint32_t code = m_api.addRoute(route);
    if (code == kNativeAlreadyExists) return true;
    return checked(code, "CreateIpForwardEntry2", prefix);
  }

  // Every half-default on our adapter, whatever its next hop; no other
  // adapter's, so another VPN's routes stay.
  void deleteHalfDefaults() override {
    const auto luid = adapter();
    if (!luid) return;  // the adapter's routes went with it
    std::vector<NativeRoute> table;
    if (uint32_t code = m_api.routes(table); code != kNativeOk) {
      failed(code, "GetIpForwardTable2", "IPv4");
      return;
    }
    for (const NativeRoute& r : table) {
      if (r.luid != *luid || r.prefixLength != 1) continue;
      if (r.destination != "0.0.0.0" && r.destination != "128.0.0.0") continue;
      const uint32_t code = m_api.deleteRoute(r);
      if (code != kNativeNotFound) {
        checked(code, "DeleteIpForwardEntry2", r.destination + "/1 via " + r.nextHop);
      }
    }
  }

  // Only a row with our next hop and metric: a route of the machine's own to
  // the same address stays.
  void deleteHostRoute(const std::string& server, const std::string& gateway) override {
    std::vector<NativeRoute> table;
    if (uint32_t code = m_api.routes(table); code != kNativeOk) {
      failed(code, "GetIpForwardTable2", "IPv4");
      return;
    }
    for (const NativeRoute& r : table) {
      if (r.destination != server || r.prefixLength != 32 || r.nextHop != gateway ||
          r.metric != kTunnelMetric) {
        continue;
      }
      const uint32_t code = m_api.deleteRoute(r);
      if (code != kNativeNotFound) {
        checked(code, "DeleteIpForwardEntry2", server + "/32 via " + gateway);
      }
    }
  }

  // The packet filter's own session holds the IPv6 block on Windows.
  std::string applyIPv6Block() override { return "held by the packet filter"; }

  // Our two programs by their full image path in our own program folder; a
  // copy anywhere else is someone else's.
  void endStrayPrograms() {
    if (m_programDir.empty()) return;
    std::string dir = lowerAscii(m_programDir);
    if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
    const std::string xray = dir + "xray.exe";
    const std::string tun2socks = dir + "tun2socks.exe";
    std::vector<NativeProcess> list;
    if (uint32_t code = m_api.processes(list); code != kNativeOk) {
      failed(code, "CreateToolhelp32Snapshot", "processes");
      return;
    }
    for (const NativeProcess& p : list) {
      const std::string image = lowerAscii(p.image);
      if (image != xray && image != tun2socks) continue;
      const uint32_t code = m_api.terminate(p.pid, p.image);
      if (code == kNativeOk) {
        logf("[net] ended a stray %s (pid %u)", p.image.c_str(), static_cast<unsigned>(p.pid));
      } else if (code != kNativeNotFound) {
        failed(code, "TerminateProcess", p.image);
      }
    }
  }

  static int64_t decimalOr(std::string_view text, int64_t fallback) {
    return netparse::decimal(text).value_or(fallback);
  }

  bool checked(uint32_t code, const char* call, const std::string& what) {
    if (code == kNativeOk) return true;
    failed(code, call, what);
    return false;
  }

  void failed(uint32_t code, const char* call, const std::string& what) {
    logf("[net] FAILED %s (%s): %s (%u)", call, what.c_str(), m_api.describe(code).c_str(),
         static_cast<unsigned>(code));
  }

  NativeNet& m_api;
  std::string m_programDir;
  bool m_legacyRuleChecked = false;
};

}  // namespace

std::unique_ptr<NetConfig> makeWindowsNetConfig(NativeNet& api, std::string programDir) {
  return std::make_unique<WindowsNetConfig>(api, std::move(programDir));
}

}  // namespace orvusvc
