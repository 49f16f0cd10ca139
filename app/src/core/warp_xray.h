#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace orvu {

// How a connection is chained through WARP. The persisted form is the name.
enum class WarpMode { off, full, detour };

// "off", "full" or "detour".
std::string warpModeName(WarpMode mode);
// "full" and "detour" read as themselves; anything else reads as off.
WarpMode warpModeFromName(std::string_view name);

// The parts of a registered WARP device that the WireGuard outbound needs.
struct WarpKeys {
  std::string privateKey;     // base64 X25519 private key
  std::string peerPublicKey;  // base64 public key of the WARP server
  std::string addressV4;      // without prefix length
  std::string addressV6;      // without prefix length; empty when there is none
  std::array<int, 3> reserved{0, 0, 0};
};

inline constexpr const char* kDefaultWarpEndpoint = "162.159.192.1:2408";

// A clean IP as the WireGuard peer's endpoint: one typed without a port gets
// WARP's 2408, and a bare IPv6 address its brackets.
std::string withWarpPort(std::string_view endpoint);

// Rewrites an Xray configuration so its traffic leaves through WARP: in full
// mode a WireGuard outbound replaces the first proxy outbound; in detour mode
// the WireGuard outbound is dialled through that proxy, retagged "<tag>-detour".
// A blank clean IP means the default endpoint. Text that cannot be rewritten,
// or the off mode, gives the base back unchanged.
std::string buildWarpXray(std::string_view base, const WarpKeys& account, WarpMode mode,
                          const std::optional<std::string>& cleanIp);

}  // namespace orvu
