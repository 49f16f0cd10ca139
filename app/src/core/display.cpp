/*
 * Works out labels, colours, flags, names and small choices from the values passed in, and reads
 * the app's own links into commands. The functions keep no state between calls, so a screen can
 * call them in whatever order it likes. Some build on others: both key naming and its fallback go
 * through representativeServer, and the package choices rest on durationChoices and
 * packagesOfDuration. Texts that need translating come back as a language key with an optional
 * number, in KeyText or AgeText, rather than as finished words.
 */
#include "core/display.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "core/uri.h"

namespace orvu {

std::string failureLineKey(ConnectError kind) {
  if (kind == ConnectError::none) return {};
  return "error." + std::string(name(kind));
}

std::string unreadBadge(int count) {
  if (count <= 0) return {};
  if (count >= 100) return "99+";
  return std::to_string(count);
}

std::string latencyLabel(std::optional<int> latencyMs) {
  if (!latencyMs || *latencyMs < 1) return "—";
  return std::to_string(*latencyMs) + "ms";
}

std::string signalColorHex(std::optional<int> latencyMs) {
  // Exactly "#", six hex digits and the closing null; snprintf would cut a value above 0xFFFFFF.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%06X", static_cast<unsigned>(signalColorFor(latencyMs)));
  return buf;
}

std::string protocolLabel(VpnProtocol protocol) {
  return protocol == VpnProtocol::vless ? "VLESS" : "Outline";
}

std::string transportLabel(const VpnServer& server) {
  const std::optional<Uri> uri = Uri::parse(server.link);
  // A link that does not parse, or is not vless, is labelled from the server's stored protocol
  // instead.
  if (!uri || uri->scheme != "vless") {
    return server.protocol == VpnProtocol::vless ? "VLESS" : "Shadowsocks";
  }
  auto upper = [](std::string text) {
    // The cast to unsigned char matters: toupper is undefined for negative values, which a plain
    // char can hold.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  std::string type = uri->queryParam("type").value_or("");
  // A missing and an empty type are treated alike, so a vless label names a transport in either
  // case. With type=ws and security=tls the result is "VLESS · WS · TLS"; with neither it is
  // "VLESS · TCP".
  if (type.empty()) type = "tcp";
  const std::string security = uri->queryParam("security").value_or("");
  std::string out = "VLESS \u00B7 " + upper(type);
  if (!security.empty() && security != "none") out += " \u00B7 " + upper(security);
  return out;
}

std::string keyProtocolsLabel(const VpnKey& key) {
  bool vless = false;
  bool shadowsocks = false;
  // The conditional picks which flag to set, so whatever is not vless counts as Shadowsocks. A key
  // without servers leaves both false and gets an empty label.
  for (const VpnServer& s : key.servers)
    (s.protocol == VpnProtocol::vless ? vless : shadowsocks) = true;
  if (vless && shadowsocks) return "VLESS + Shadowsocks";
  return shadowsocks ? "Shadowsocks" : vless ? "VLESS" : "";
}

std::string withoutStars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '*') out.push_back(c);
  return out;
}

// The pointer leads into key.servers, so it is good only while the key lives and that vector is
// not changed.
const VpnServer* representativeServer(const VpnKey& key, VpnProtocol protocol) {
  for (const VpnServer& s : key.servers)
    if (s.protocol == protocol) return &s;
  return key.servers.empty() ? nullptr : &key.servers.front();
}

std::string keyDisplayName(const VpnKey& key, VpnProtocol protocol, std::string_view fallback,
                           const std::optional<std::string>& subscriptionTitle) {
  // A subscription is one key of many servers: named after none of them.
  if (const std::optional<Uri> uri = Uri::parse(key.source);
      uri && (uri->scheme == "https" || uri->scheme == "http") && !uri->host.empty()) {
    // An empty title counts as none, and the host of the source stands in for it.
    if (subscriptionTitle && !subscriptionTitle->empty()) return *subscriptionTitle;
    return uri->host;
  }
  // This is null only for a key without servers, so key.name and the fallback are used only then.
  if (const VpnServer* s = representativeServer(key, protocol)) return s->name;
  if (!key.name.empty()) return key.name;
  return std::string(fallback);
}

namespace {

// printf would follow the C locale, which Qt sets from the user's environment.
std::string fixed(double value, int decimals) {
  char buf[64];
  // The largest int64_t byte count divided by kMiB has 13 digits before the point, so 64
  // characters are enough for the values passed here. Check this again before passing unscaled
  // numbers.
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  return std::string(buf, end.ptr);
}

std::string twoDigits(int64_t n) { return n < 10 ? "0" + std::to_string(n) : std::to_string(n); }

// The units are binary: "MB" in the labels means 1048576 bytes and "GB" means 1024 of those.
constexpr double kMiB = 1048576.0, kGiB = 1073741824.0;

}  // namespace

namespace {

bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The regional indicator symbol for an ASCII letter ('A' is U+1F1E6), as
// UTF-8. Every such symbol lies above U+FFFF, so it is always four bytes.
std::string regionalIndicator(char letter) {
  const char32_t c = static_cast<char32_t>(static_cast<unsigned char>(letter)) + 127397;
  // The lead byte takes the bits above 18 and the other three take six bits each. U+1F1E6 becomes
  // F0 9F 87 A6.
  return {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
          static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
}

}  // namespace

std::string connectedFlag(const std::optional<std::string>& countryCode,
                          std::string_view providerFlag) {
  std::string globe = "🌐";
  // A code of another length is ignored, and the provider's flag gets its turn.
  if (countryCode && countryCode->size() == 2) {
    std::string flag;
    for (const char c : *countryCode) {
      // Lower case is raised first, because the symbols are counted from 'A': "mm" and "MM" give
      // the same flag.
      flag += regionalIndicator((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return flag;
  }
  // Either globe from the provider says no more than the default does, so both end in the one
  // globe returned below.
  if (!isBlank(providerFlag) && providerFlag != "🌍" && providerFlag != globe) {
    return std::string(providerFlag);
  }
  return globe;
}

std::string connectedCountryLabel(const std::optional<std::string>& countryName,
                                  std::string_view providerCountry) {
  if (countryName) return *countryName;
  if (!isBlank(providerCountry)) return std::string(providerCountry);
  return {};
}

std::string sessionDuration(int64_t elapsedSeconds) {
  const int64_t hours = elapsedSeconds / 3600;
  // The remainder drops whole hours: 3725 seconds are 62 minutes, which leaves 2, and the label is
  // "1:02:05".
  const int64_t minutes = elapsedSeconds / 60 % 60;
  const int64_t seconds = elapsedSeconds % 60;
  if (hours < 1) return twoDigits(minutes) + ':' + twoDigits(seconds);
  return std::to_string(hours) + ':' + twoDigits(minutes) + ':' + twoDigits(seconds);
}

std::string sessionDataLabel(int64_t bytes) {
  const double megabytes = static_cast<double>(bytes) / kMiB;
  // 1610612736 bytes are 1536 MB, shown as "1.50 GB".
  if (megabytes >= 1024) return fixed(megabytes / 1024, 2) + " GB";
  return fixed(megabytes, 1) + " MB";
}

std::string usedGbLabel(int64_t bytes) { return fixed(static_cast<double>(bytes) / kGiB, 1); }

std::string totalGbLabel(std::optional<int64_t> bytes) {
  if (!bytes || *bytes <= 0) return "—";
  // No decimals here, unlike the used amount: 10737418240 bytes give "10".
  return fixed(static_cast<double>(*bytes) / kGiB, 0);
}

namespace {

// The next code point of UTF-8 text, or none when the bytes are not UTF-8.
std::optional<char32_t> nextCodePoint(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = byte(i);
  // The high bits of the lead byte tell how many bytes follow; -1 marks a byte that cannot start a
  // sequence.
  int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
  // Checked before the following bytes are read, so a sequence cut off at the end of the text is
  // refused rather than read past it.
  if (extra < 0 || i + extra >= text.size()) return std::nullopt;
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three further
  // bytes.
  char32_t cp = extra == 0 ? b : b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    unsigned char c = byte(i + k);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  i += extra + 1;
  return cp;
}

}  // namespace

std::optional<std::string> countryCodeFromFlagEmoji(std::string_view flag) {
  std::string code;
  size_t i = 0;
  while (i < flag.size()) {
    std::optional<char32_t> cp = nextCodePoint(flag, i);
    // The size test refuses a third symbol before it is added. U+1F1F2 lies 12 above U+1F1E6,
    // which makes 'm', so two of them give "mm".
    if (!cp || *cp < 0x1F1E6 || *cp > 0x1F1FF || code.size() == 2) return std::nullopt;
    code.push_back(static_cast<char>('a' + (*cp - 0x1F1E6)));
  }
  if (code.size() != 2) return std::nullopt;
  return code;
}

double wideScreenColumnWidth(double windowWidth) {
  return windowWidth > 600 ? std::min(windowWidth, 460.0) : windowWidth;
}

bool isAppLink(std::string_view link) {
  // The length is tested first, so an oversized argument is never parsed.
  if (link.size() > kMaxDeepLinkBytes) return false;
  std::optional<Uri> uri = Uri::parse(link);
  return uri && uri->scheme == "orvu";
}

DeepLink parseDeepLink(std::string_view link) {
  DeepLink out;
  // Any program may start the app with any argument: only our own links act.
  if (!isAppLink(link)) return out;
  // isAppLink has just parsed this same text, which is why the result is used without a test.
  std::optional<Uri> uri = Uri::parse(link);
  std::string command = uri->host;
  // Without a host the command is taken from the path with its slashes removed, so "/toggle"
  // becomes "toggle".
  if (command.empty()) {
    command = uri->path;
    command.erase(std::remove(command.begin(), command.end(), '/'), command.end());
  }
  if (command == "toggle") {
    out.command = DeepLink::Command::toggle;
  } else if (command == "connect") {
    out.command = DeepLink::Command::connect;
  } else if (command == "keys") {
    out.command = DeepLink::Command::keys;
  } else if (uri->host == "import" || uri->path.find("import") != std::string::npos) {
    out.command = DeepLink::Command::import;
    // The first parameter present wins, in the order sub, key, url. The command stays import even
    // when no value is found, so callers must check importValue.
    std::optional<std::string> value = uri->queryParam("sub");
    if (!value) value = uri->queryParam("key");
    if (!value) value = uri->queryParam("url");
    if (value && !value->empty()) out.importValue = percentDecode(*value);
  }
  return out;
}

// ---- plans and payment ----

std::vector<int64_t> durationChoices(const std::vector<PackageChoice>& packages) {
  std::vector<int64_t> days;
  days.reserve(packages.size());
  for (const PackageChoice& p : packages) days.push_back(p.days);
  // unique removes only neighbouring duplicates, so the sort has to come first. It also lets
  // initialDays take the front as the shortest.
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  return days;
}

std::optional<int64_t> initialDays(const std::vector<PackageChoice>& packages) {
  const std::vector<int64_t> days = durationChoices(packages);
  if (days.empty()) return std::nullopt;
  if (std::find(days.begin(), days.end(), 30) != days.end()) return 30;
  return days.front();
}

std::vector<PackageChoice> packagesOfDuration(const std::vector<PackageChoice>& packages,
                                              int64_t days) {
  std::vector<PackageChoice> out;
  for (const PackageChoice& p : packages)
    if (p.days == days) out.push_back(p);
  std::stable_sort(out.begin(), out.end(), [](const PackageChoice& a, const PackageChoice& b) {
    return a.priceMmk < b.priceMmk;
  });
  return out;
}

std::optional<int64_t> defaultPackageFor(const std::vector<PackageChoice>& packages,
                                         std::optional<int64_t> days) {
  if (!days) return std::nullopt;
  const std::vector<PackageChoice> same = packagesOfDuration(packages, *days);
  if (same.empty()) return std::nullopt;
  // The list is already sorted by price, so the first popular entry is the cheapest popular one,
  // and front() below is the cheapest of all.
  for (const PackageChoice& p : same)
    if (p.popular) return p.id;
  return same.front().id;
}

KeyText planLabelKey(int64_t days) {
  // packageFeatures draws the line for lifetime at the same 3650 days; change both together or a
  // card contradicts its own title.
  if (days >= 3650) return {"plans.lifetime", std::nullopt};
  if (days == 30) return {"plans.plus", std::nullopt};
  if (days == 90) return {"plans.pro", std::nullopt};
  if (days == 180) return {"plans.max", std::nullopt};
  return {"plans.nDays", days};
}

std::vector<KeyText> packageFeatures(std::string_view tier, int64_t gb, int64_t days) {
  // The data line names its placeholder "gb"; the other lines keep the default "n".
  std::vector<KeyText> out{
      {"feat.data", gb, "gb"}, {"feat.allServers", {}}, {"feat.dualProtocol", {}}};
  // A tier that is none of the three known names also gets devicesAll, but no speed line further
  // down.
  if (tier == "Silver")
    out.push_back({"feat.devices13", {}});
  else if (tier == "Gold")
    out.push_back({"feat.devices35", {}});
  else
    out.push_back({"feat.devicesAll", {}});
  out.push_back({"feat.noLog", {}});
  out.push_back({"feat.refund", {}});
  if (tier == "Silver") {
    out.push_back({"feat.speedHigh", {}});
  } else if (tier == "Gold") {
    out.push_back({"feat.speedPrivate", {}});
    out.push_back({"feat.streaming", {}});
  } else if (tier == "Diamond") {
    out.push_back({"feat.speedFastest", {}});
    out.push_back({"feat.streamingSpecial", {}});
    out.push_back({"feat.gaming", {}});
  }
  if (days < 3650)
    out.push_back({"feat.durDays", days});
  else
    out.push_back({"feat.durLifetime", {}});
  return out;
}

std::string priceText(int64_t mmk) {
  // The negation is done unsigned, since negating the smallest int64_t would overflow.
  const uint64_t magnitude = mmk < 0 ? 0 - static_cast<uint64_t>(mmk) : static_cast<uint64_t>(mmk);
  const std::string digits = std::to_string(magnitude);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come are a multiple of three. For 1500000 that
    // is at i = 1 with six left and i = 4 with three left, giving "1,500,000".
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return (mmk < 0 ? "-" : "") + out + " Ks";
}

std::string methodLabel(std::string_view method) {
  constexpr std::string_view pay = "Pay";
  // The length test keeps the unsigned subtraction from wrapping on names shorter than "Pay". The
  // match is case-sensitive.
  if (method.size() >= pay.size() && method.substr(method.size() - pay.size()) == pay)
    return std::string(method.substr(0, method.size() - pay.size())) + " Pay";
  return std::string(method);
}

std::string stripFirstWord(std::string_view text) {
  // The range from '\t' to '\r' covers tab, newline, vertical tab, form feed and carriage return,
  // independent of the locale.
  auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t i = 0;
  while (i < text.size() && !isSpace(text[i])) ++i;
  if (i == 0 || i == text.size()) return std::string(text);
  return std::string(text.substr(i + 1));
}

std::string tierColorHex(std::string_view tier) {
  if (tier == "Diamond") return "#5CC8F5";
  if (tier == "Gold") return "#E0A93B";
  if (tier == "Silver") return "#B9A7F2";
  return "#8B5CF6";
}

// ---- dates and ages ----

namespace {
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* monthAbbreviation(int month) {
  // A month outside 1 to 12 gives an empty text instead of an index outside the table.
  return month >= 1 && month <= 12 ? kMonths[month - 1] : "";
}
}  // namespace

std::string shortDate(int day, int month, int year) {
  char year4[8];
  std::snprintf(year4, sizeof year4, "%04d", year);
  return std::to_string(day) + " " + monthAbbreviation(month) + " " + year4;
}

AgeText ageText(int64_t secondsAgo, int dayOfMonth, int month) {
  const int64_t minutes = secondsAgo / 60;
  // A negative age, from a message dated ahead of the clock, also lands here.
  if (secondsAgo < 60) return {"time.now", 0, {}};
  if (minutes < 60) return {"time.min", minutes, {}};
  // Each unit is rounded down: 5400 seconds are 90 minutes and show as 1 hour.
  const int64_t hours = minutes / 60;
  if (hours < 24) return {"time.hour", hours, {}};
  const int64_t days = hours / 24;
  if (days < 7) return {"time.day", days, {}};
  return {{}, 0, std::to_string(dayOfMonth) + " " + monthAbbreviation(month)};
}

}  // namespace orvu
