// The few Windows calls the tunnel's network changes need (IP Helper,
// Toolhelp, the firewall's COM policy), as one narrow interface: the real
// calls in native_net_windows.cpp, a recording stand-in in tests on every
// platform. Addresses are dotted IPv4 strings; every call answers a Win32
// status code (0 on success), so the caller can tell "already there" and
// "not found" from a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvusvc {

inline constexpr uint32_t kNativeOk = 0;
inline constexpr uint32_t kNativeFileNotFound = 2;      // ERROR_FILE_NOT_FOUND
inline constexpr uint32_t kNativeNotFound = 1168;       // ERROR_NOT_FOUND
inline constexpr uint32_t kNativeAlreadyExists = 5010;  // ERROR_OBJECT_ALREADY_EXISTS

// One row of the IPv4 routing table.
struct NativeRoute {
  uint64_t luid = 0;
  std::string destination;  // dotted IPv4
  int prefixLength = 0;
  std::string nextHop;  // "0.0.0.0" when on-link
  uint32_t metric = 0;  // the route's own
  // The interface's metric, which Windows adds to the route's; only filled
  // by a listing.
  uint32_t interfaceMetric = 0;

  bool operator==(const NativeRoute&) const = default;
};

struct NativeProcess {
  uint32_t pid = 0;
  std::string image;  // the full path of its program, UTF-8; empty when unreadable
};

class NativeNet {
 public:
  virtual ~NativeNet() = default;

  // ConvertInterfaceGuidToLuid; `guid` as "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
  virtual uint32_t luidOfGuid(const std::string& guid, uint64_t& luid) = 0;
  // ConvertInterfaceLuidToAlias.
  virtual uint32_t aliasOfLuid(uint64_t luid, std::string& alias) = 0;
  // CreateUnicastIpAddressEntry, with duplicate address detection off.
  virtual uint32_t addAddress(uint64_t luid, const std::string& address, int prefixLength) = 0;
  // GetIpInterfaceEntry then SetIpInterfaceEntry with a fixed IPv4 metric.
  virtual uint32_t setInterfaceMetric(uint64_t luid, uint32_t metric) = 0;
  // SetInterfaceDnsSettings where the system has it, else the interface's
  // NameServer value in the registry.
  virtual uint32_t setDnsServer(const std::string& guid, const std::string& server) = 0;
  // CreateIpForwardEntry2 / DeleteIpForwardEntry2 (interfaceMetric unused).
  virtual uint32_t addRoute(const NativeRoute& route) = 0;
  virtual uint32_t deleteRoute(const NativeRoute& route) = 0;
  // GetIpForwardTable2 for IPv4, each row with its interface's metric.
  virtual uint32_t routes(std::vector<NativeRoute>& out) = 0;
  // GetBestRoute2: the interface that carries traffic to `destination`.
  virtual uint32_t bestRouteLuid(const std::string& destination, uint64_t& luid) = 0;
  // GetIfEntry2: the interface's byte counters.
  virtual uint32_t counters(uint64_t luid, uint64_t& received, uint64_t& sent) = 0;
  // GetUnicastIpAddressTable for IPv4: the machine's own addresses.
  virtual uint32_t localAddresses(std::vector<std::string>& out) = 0;
  // A Toolhelp snapshot, each process with its full image path.
  virtual uint32_t processes(std::vector<NativeProcess>& out) = 0;
  // Ends `pid` only if, under the handle that pins it, it still runs `image`.
  virtual uint32_t terminate(uint32_t pid, const std::string& image) = 0;
  // Removes the Defender Firewall rule of that name through INetFwPolicy2;
  // kNativeNotFound when there is none.
  virtual uint32_t removeFirewallRule(const std::string& name) = 0;
  // The system's words for a status code.
  virtual std::string describe(uint32_t code) = 0;
};

// The real calls (Windows only).
NativeNet& systemNativeNet();
// Our adapter's LUID by kAdapterGuid once tun2socks made it (Windows only).
std::optional<uint64_t> ourAdapterLuid();

}  // namespace orvusvc
