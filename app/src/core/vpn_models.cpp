/*
 * Turns the model enums into their text names and some of them back, and grades a server's latency
 * for the signal indicator. The colour is looked up by the level, so both follow the same
 * thresholds.
 */
#include "core/vpn_models.h"

namespace orvu {

std::string_view name(VpnProtocol v) { return v == VpnProtocol::vless ? "vless" : "outline"; }

std::string_view name(VpnStatus v) {
  switch (v) {
    case VpnStatus::disconnected:
      return "disconnected";
    case VpnStatus::connecting:
      return "connecting";
    case VpnStatus::connected:
      return "connected";
    case VpnStatus::error:
      return "error";
  }
  return "disconnected";
}

std::string_view name(KeyKind v) {
  switch (v) {
    case KeyKind::vless:
      return "vless";
    case KeyKind::shadowsocks:
      return "shadowsocks";
    case KeyKind::ssconf:
      return "ssconf";
    case KeyKind::subscription:
      return "subscription";
    case KeyKind::unknown:
      return "unknown";
  }
  return "unknown";
}

std::optional<VpnProtocol> vpnProtocolFromName(std::string_view n) {
  if (n == "vless") return VpnProtocol::vless;
  if (n == "outline") return VpnProtocol::outline;
  return std::nullopt;
}

std::optional<VpnStatus> vpnStatusFromName(std::string_view n) {
  for (auto s :
       {VpnStatus::disconnected, VpnStatus::connecting, VpnStatus::connected, VpnStatus::error}) {
    // Comparing through name() keeps both directions in step, but a new status must also join the
    // list above or it will not read back.
    if (name(s) == n) return s;
  }
  return std::nullopt;
}

int signalLevel(std::optional<int> latencyMs) {
  if (!latencyMs || *latencyMs < 1) return 0;
  if (*latencyMs < 80) return 3;
  if (*latencyMs < 140) return 2;
  return 1;
}

uint32_t signalColorFor(std::optional<int> latencyMs) {
  static constexpr uint32_t kColors[] = {0x8A93A6, 0xE26A4A, 0xE0A93B, 0x1EC9A0};
  // Needs one colour for each level from 0 to 3: 79 ms is level 3 and gives 0x1EC9A0, while 80 ms
  // drops to level 2.
  return kColors[signalLevel(latencyMs)];
}

VpnServer VpnServer::copyWith(std::optional<int> latency) const {
  VpnServer s = *this;
  // An empty `latency` clears the old measurement; it does not mean "keep".
  s.latencyMs = latency;
  return s;
}

}  // namespace orvu
