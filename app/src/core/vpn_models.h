#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvu {

enum class VpnProtocol { vless, outline };
enum class VpnStatus { disconnected, connecting, connected, error };
enum class KeyKind { vless, shadowsocks, ssconf, subscription, unknown };

// The value's name: "vless", "connected", "ssconf".
std::string_view name(VpnProtocol v);
std::string_view name(VpnStatus v);
std::string_view name(KeyKind v);
std::optional<VpnProtocol> vpnProtocolFromName(std::string_view name);
std::optional<VpnStatus> vpnStatusFromName(std::string_view name);

// Lit bars of the signal indicator: 0 for no measurement, 3 fast .. 1 slow.
int signalLevel(std::optional<int> latencyMs);
// 0xRRGGBB of the indicator for that level.
uint32_t signalColorFor(std::optional<int> latencyMs);

struct VpnServer {
  std::string id;
  std::string name;
  std::string flag;
  VpnProtocol protocol = VpnProtocol::vless;
  std::string host;
  int port = 0;
  std::string link;
  std::optional<int> latencyMs;

  VpnServer copyWith(std::optional<int> latency) const;
  int signalLevel() const { return orvu::signalLevel(latencyMs); }
  uint32_t signalColor() const { return signalColorFor(latencyMs); }
  bool operator==(const VpnServer&) const = default;
};

struct VpnKey {
  std::string id;  // microseconds since the Unix epoch when the key was made
  VpnProtocol protocol = VpnProtocol::vless;
  std::string name;
  std::string source;
  std::vector<VpnServer> servers;
};

}  // namespace orvu
