/*
 * Turns state into short texts and choices without keeping any of its own. The label functions map
 * absent or out-of-range numbers to a fixed text, the key functions fall back from server to key
 * to a given name, and the two parsers return an empty result for input they do not recognise.
 */
#include "ui/display.h"

#include <algorithm>
#include <cstdio>

#include "util/uri.h"

namespace orvu {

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
  // Room for "#", six digits and the closing null; snprintf cuts off anything longer.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%06X", static_cast<unsigned>(signalColorFor(latencyMs)));
  return buf;
}

std::string protocolLabel(VpnProtocol protocol) {
  return protocol == VpnProtocol::vless ? "VLESS" : "Outline";
}

std::string withoutStars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '*') out.push_back(c);
  return out;
}

// The pointer leads into key.servers, so it holds only as long as the key lives and its server
// list is not changed.
const VpnServer* representativeServer(const VpnKey& key, VpnProtocol protocol) {
  for (const VpnServer& s : key.servers)
    if (s.protocol == protocol) return &s;
  return key.servers.empty() ? nullptr : &key.servers.front();
}

std::string keyDisplayName(const VpnKey& key, VpnProtocol protocol, std::string_view fallback) {
  if (const VpnServer* s = representativeServer(key, protocol)) return s->name;
  if (!key.name.empty()) return key.name;
  return std::string(fallback);
}

namespace {

// The next code point of UTF-8 text, or none when the bytes are not UTF-8.
std::optional<char32_t> nextCodePoint(std::string_view text, size_t& i) {
  // Needs i inside the text. The lead byte tells how many bytes follow, and i moves past them only
  // on success. F0 9F 87 B2 has three followers and builds up as 0, 1F, 7C7, 1F1F2.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = byte(i);
  int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
  if (extra < 0 || i + extra >= text.size()) return std::nullopt;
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
    // The size test refuses a third letter. 1F1F2 lies 12 after 1F1E6, giving "m".
    if (!cp || *cp < 0x1F1E6 || *cp > 0x1F1FF || code.size() == 2) return std::nullopt;
    code.push_back(static_cast<char>('a' + (*cp - 0x1F1E6)));
  }
  if (code.size() != 2) return std::nullopt;
  return code;
}

double wideScreenColumnWidth(double windowWidth) {
  // The width drops at the limit: 600 stays 600, while 601 gives 460.
  return windowWidth > 600 ? std::min(windowWidth, 460.0) : windowWidth;
}

DeepLink parseDeepLink(std::string_view link) {
  DeepLink out;
  std::optional<Uri> uri = Uri::parse(link);
  if (!uri) return out;
  std::string command = uri->host;
  if (command.empty()) {
    // With no host the command sits in the path, so "/toggle" is read as "toggle".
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
    std::optional<std::string> value = uri->queryParam("sub");
    // The next name is tried only when the one before is absent; an empty value ends the search
    // and leaves importValue unset.
    if (!value) value = uri->queryParam("key");
    if (!value) value = uri->queryParam("url");
    if (value && !value->empty()) out.importValue = percentDecode(*value);
  }
  return out;
}

}  // namespace orvu
