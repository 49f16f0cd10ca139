#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "paths_log.h"
#include "sysrun.h"

namespace orvusvc {

inline constexpr const char* kAdapterName = "Orvu";
// The adapter's interface GUID on Windows, fixed so that Windows keeps one
// network profile for it and so that another adapter named "Orvu" is never
// taken for ours.
inline constexpr const char* kAdapterGuid = "{5B7A3C1E-94D2-4F6B-8E0A-21C7D9F43A68}";
// tun2socks' device argument: Windows names the adapter and gives it our GUID.
#ifdef _WIN32
inline constexpr const char* kTunDevice = "tun://Orvu?guid={5B7A3C1E-94D2-4F6B-8E0A-21C7D9F43A68}";
#else
inline constexpr const char* kTunDevice = "tun://Orvu";
#endif
inline constexpr const char* kAdapterAddress = "10.253.0.1";
// The adapter's other host, which half-default routes may also name as next
// hop; teardown deletes those too.
inline constexpr const char* kAdapterPeerAddress = "10.253.0.2";
inline constexpr const char* kAdapterPrefixLength = "24";
inline constexpr const char* kAdapterDns = "1.1.1.1";
inline constexpr const char* kHalfDefaultLow = "0.0.0.0/1";
inline constexpr const char* kHalfDefaultHigh = "128.0.0.0/1";

// What the tunnel has changed in the routing table; owned by the Tunnel, kept
// across teardowns (`pinnedIP`, `origGateway`) so the next one knows what to undo.
struct RouteState {
  std::string pinnedIP;     // the server, dotted IPv4
  std::string origGateway;  // the machine's default gateway at the last connect
  bool bypassAdded = false;
  bool routesAdded = false;
  bool bypassFailed = false;  // the last attempt to add the host route failed
};

// Why `server` (dotted IPv4) may not be the tunnel's server, or none: only a
// unicast address that is not the machine's own (`local`), its default gateway
// or in the adapter's own subnet can have a host route of its own.
std::optional<std::string> serverAddressProblem(const std::string& server,
                                                const std::vector<std::string>& local,
                                                const std::string& gateway);

// `text` as an IPv4 address in dotted form, or none: exactly four decimal parts
// of 0-255 without leading zeros or blanks, so nothing else can reach a command.
std::optional<std::string> ipv4Literal(std::string_view text);

// Linux listings.
std::string gatewayFromIpRoute(std::string_view showDefault);  // `ip -4 route show default`
std::pair<int64_t, int64_t> adapterBytesFromProcNetDev(std::string_view procNetDev);
std::string deviceFromRouteGet(std::string_view routeGet);  // `ip -4 route get ADDR`

namespace netparse {
// Lines of a command's output, without their "\n".
std::vector<std::string_view> lines(std::string_view text);
// A line's fields at runs of white space.
std::vector<std::string> fields(std::string_view line);
// A whole decimal integer with an optional sign, or none.
std::optional<int64_t> decimal(std::string_view text);
}  // namespace netparse

// The machine's network changes of a tunnel. The rules of when a command runs
// and what the flags become live here once; the platforms supply the commands.
class NetConfig {
 public:
  virtual ~NetConfig() = default;

  // One attempt to give the adapter its address (kAdapterAddress/24); the
  // caller retries.
  virtual bool setAdapterAddress() = 0;
  // Whether the adapter exists yet, so the first address attempt need not run
  // before tun2socks has made it. True where that cannot be told.
  virtual bool adapterExists() { return true; }

  // Host route to the server through the gateway, so the tunnel's own traffic
  // does not loop into the tunnel.
  void addBypassRoute(RouteState& st) {
    if (st.pinnedIP.empty() || st.origGateway.empty() || st.bypassAdded) return;
    auto server = ipv4Literal(st.pinnedIP);
    auto gateway = ipv4Literal(st.origGateway);
    if (!server || !gateway) {
      logf("[svc] bypass route skipped: %s via %s is not IPv4", quote(st.pinnedIP).c_str(),
           quote(st.origGateway).c_str());
      return;
    }
    st.bypassFailed = !addHostRoute(*server, *gateway);
    // Set whatever the outcome: a half-added route is still deleted at teardown.
    st.bypassAdded = true;
  }

  // True only when both half-default routes went in. None goes in when the
  // server's host route failed: the tunnel's own traffic would loop into it.
  bool addTunRoutes(RouteState& st) {
    if (st.bypassFailed) return false;
    if (!setAdapterMetric() || !setAdapterDns()) return false;
    bool low = addHalfDefault(kHalfDefaultLow);
    bool high = addHalfDefault(kHalfDefaultHigh);
    if (low || high) st.routesAdded = true;
    return low && high;
  }

  // Teardown forces the deletions: a crash may have left routes the flag never saw.
  void removeTunRoutes(RouteState& st, bool force) {
    if (!st.routesAdded && !force) return;
    deleteHalfDefaults();
    st.routesAdded = false;
  }

  // Moves the server's host route to `gateway` (old one deleted, new one
  // added). False, with nothing run, when `gateway` is not an IPv4 literal or
  // there is no server.
  bool moveBypassRoute(RouteState& st, const std::string& gateway) {
    auto next = ipv4Literal(gateway);
    auto server = ipv4Literal(st.pinnedIP);
    if (!next || !server) return false;
    auto previous = ipv4Literal(st.origGateway);
    if (st.bypassAdded && previous) deleteHostRoute(*server, *previous);
    const bool added = addHostRoute(*server, *next);
    st.origGateway = *next;
    st.bypassAdded = true;
    st.bypassFailed = !added;
    return added;
  }

  // Deletes exactly the route that was added (server, gateway, metric), never
  // a route of the machine's own to the same address.
  void removeBypassRoute(RouteState& st) {
    if (!st.bypassAdded || st.pinnedIP.empty()) return;
    auto server = ipv4Literal(st.pinnedIP);
    auto gateway = ipv4Literal(st.origGateway);
    if (server && gateway) deleteHostRoute(*server, *gateway);
    st.bypassAdded = false;
    st.bypassFailed = false;
  }

  // "ON", "FAILED", or empty when the check could not run.
  std::string blockIPv6() {
    std::string answer = applyIPv6Block();
    logf("[svc] ipv6-block: %s", answer.c_str());
    return answer;
  }

  // Removes the routes, the IPv6 block and stray tunnel programs of any earlier
  // run; silent, outcome ignored.
  virtual void cleanupSweep() = 0;
  // The default gateway's IPv4 address, or empty.
  virtual std::string readDefaultGateway() = 0;
  // (received, sent) byte counters of the adapter; zeros when it is missing.
  virtual std::pair<int64_t, int64_t> readAdapterBytes() = 0;
  // The name of the interface that carries the route to 8.8.8.8 (kAdapterName
  // when it is our adapter), or empty.
  virtual std::string leakProbe() = 0;
  // The machine's own IPv4 addresses, dotted.
  virtual std::vector<std::string> localAddresses() = 0;

 private:
  // True when the route is in place.
  virtual bool addHostRoute(const std::string& server, const std::string& gateway) = 0;
  virtual bool setAdapterMetric() = 0;
  virtual bool setAdapterDns() = 0;
  virtual bool addHalfDefault(const std::string& prefix) = 0;
  virtual void deleteHalfDefaults() = 0;  // each best effort
  // The host route to `server` through `gateway` with metric 1.
  virtual void deleteHostRoute(const std::string& server, const std::string& gateway) = 0;
  virtual std::string applyIPv6Block() = 0;
};

class NativeNet;

// Everything through `api`, the adapter found by kAdapterGuid; the sweep ends
// only the two programs of `programDir` (the service's own xray folder; none
// when empty).
std::unique_ptr<NetConfig> makeWindowsNetConfig(NativeNet& api, std::string programDir);
std::unique_ptr<NetConfig> makeLinuxNetConfig(CommandRunner& runner, std::string dataDir);

}  // namespace orvusvc
