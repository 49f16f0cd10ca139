// What the screens show, worked out from the app's state: pure, so the rules
// are tested here and the QML only presents them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "models/vpn_models.h"

namespace orvu {

// "" when nothing is unread, the count up to 99, then "99+".
std::string unreadBadge(int count);
// "84ms", or "—" when nothing was measured (or the value is below 1).
std::string latencyLabel(std::optional<int> latencyMs);
// "#RRGGBB" of the signal colour.
std::string signalColorHex(std::optional<int> latencyMs);
std::string protocolLabel(VpnProtocol protocol);
// The reminder as the banner shows it: every "*" removed.
std::string withoutStars(std::string_view text);

// The server a key's row stands for: its first server of `protocol`, else its
// first server, else none.
const VpnServer* representativeServer(const VpnKey& key, VpnProtocol protocol);
// The row's name: the representative server's, else the key's, else `fallback`.
std::string keyDisplayName(const VpnKey& key, VpnProtocol protocol, std::string_view fallback);

// "mm" for the flag of Myanmar; none for anything but exactly two regional
// indicator letters.
std::optional<std::string> countryCodeFromFlagEmoji(std::string_view flag);

// The column width a page gets in a window this wide: the window's own up to
// 600 logical pixels, at most 460 beyond.
double wideScreenColumnWidth(double windowWidth);

// A link of the app's own scheme, as the root shell acts on it.
struct DeepLink {
  enum class Command { none, toggle, connect, keys, import };
  Command command = Command::none;
  // For import: the value to import, decoded twice; none when there is nothing
  // to import or the second decoding fails.
  std::optional<std::string> importValue;
};
DeepLink parseDeepLink(std::string_view link);

}  // namespace orvu
