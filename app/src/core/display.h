// What the screens show, worked out from the app's state: pure, so the rules
// are tested here and the QML only presents them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect_error.h"
#include "core/vpn_models.h"

namespace orvu {

// "" when nothing is unread, the count up to 99, then "99+".
std::string unreadBadge(int count);
// "84ms", or "—" when nothing was measured (or the value is below 1).
std::string latencyLabel(std::optional<int> latencyMs);
// "#RRGGBB" of the signal colour.
std::string signalColorHex(std::optional<int> latencyMs);
std::string protocolLabel(VpnProtocol protocol);
// What the server's link is, as its card says it: "VLESS · WS · TLS",
// "VLESS · TCP · REALITY", "VLESS · GRPC", "Shadowsocks".
std::string transportLabel(const VpnServer& server);
// The protocols among a key's servers, as the notice after an import names
// them: "VLESS", "Shadowsocks", "VLESS + Shadowsocks".
std::string keyProtocolsLabel(const VpnKey& key);
// The reminder as the banner shows it: every "*" removed.
std::string withoutStars(std::string_view text);

// The session's running time in whole seconds: "07:05", then "1:07:05" from an
// hour on.
std::string sessionDuration(int64_t elapsedSeconds);
// The session's traffic: "1.5 MB", then "1.50 GB" from 1024 MB on; always a
// decimal point, whatever the user's language.
std::string sessionDataLabel(int64_t bytes);
// A subscription's used gigabytes, "2.0", and its total, "10", or "—" when
// the total is unknown or not above zero.
std::string usedGbLabel(int64_t bytes);
std::string totalGbLabel(std::optional<int64_t> bytes);

// The session's flag: the looked-up country's (a two-letter code, in either
// case), else the provider's current server's unless it is blank or a globe,
// else "🌐".
std::string connectedFlag(const std::optional<std::string>& countryCode,
                          std::string_view providerFlag);
// The session's country: the looked-up name, else the provider's current
// server's country; empty when neither is known.
std::string connectedCountryLabel(const std::optional<std::string>& countryName,
                                  std::string_view providerCountry);

// The language key of the line under "Connection failed": "error.coreMissing";
// empty for `none`.
std::string failureLineKey(ConnectError kind);

// The server a key's row stands for: its first server of `protocol`, else its
// first server, else none.
const VpnServer* representativeServer(const VpnKey& key, VpnProtocol protocol);
// The row's name: the representative server's, else the key's, else `fallback`.
std::string keyDisplayName(const VpnKey& key, VpnProtocol protocol, std::string_view fallback,
                           const std::optional<std::string>& subscriptionTitle = std::nullopt);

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
// Links of another scheme or longer than this do nothing.
inline constexpr std::size_t kMaxDeepLinkBytes = 64 * 1024;
bool isAppLink(std::string_view link);
DeepLink parseDeepLink(std::string_view link);

// ---- plans and payment ----

// What choosing a package needs to know of one.
struct PackageChoice {
  int64_t id = 0;
  int64_t priceMmk = 0;
  int64_t days = 0;
  bool popular = false;
};
// The distinct durations, shortest first.
std::vector<int64_t> durationChoices(const std::vector<PackageChoice>& packages);
// 30 days when offered, else the shortest; none without packages.
std::optional<int64_t> initialDays(const std::vector<PackageChoice>& packages);
// The packages of exactly `days`, cheapest first; equal prices keep the
// provider's order.
std::vector<PackageChoice> packagesOfDuration(const std::vector<PackageChoice>& packages,
                                              int64_t days);
// Among the packages of `days`: the first popular one by price, else the cheapest.
std::optional<int64_t> defaultPackageFor(const std::vector<PackageChoice>& packages,
                                         std::optional<int64_t> days);

// A text of the language tables with its one number, if it has one.
struct KeyText {
  std::string key;
  std::optional<int64_t> n;
  std::string param = "n";  // the placeholder's name
  bool operator==(const KeyText&) const = default;
};
KeyText planLabelKey(int64_t days);
// The feature lines of a package, in the order the card shows them; the data
// line carries the gigabytes.
std::vector<KeyText> packageFeatures(std::string_view tier, int64_t gb, int64_t days);
// "1,500,000 Ks".
std::string priceText(int64_t mmk);
// "KBZPay" -> "KBZ Pay": a final "Pay" gets a space before it.
std::string methodLabel(std::string_view method);
// The text without its first run of non-space characters and the one space
// after it; unchanged when it does not start that way.
std::string stripFirstWord(std::string_view text);
std::string tierColorHex(std::string_view tier);

// ---- dates and ages ----

// "5 Mar 2027"; months are 1..12.
std::string shortDate(int day, int month, int year);
// How long ago a message was written: a key with its number, or (a week and
// more) the fixed day and month text.
struct AgeText {
  std::string key;  // empty when `text` is the whole label
  int64_t n = 0;
  std::string text;
  bool operator==(const AgeText&) const = default;
};
AgeText ageText(int64_t secondsAgo, int dayOfMonth, int month);

}  // namespace orvu
