/*
 * Recognises a pasted text by its scheme and turns it into server records. detect picks the kind
 * and parse builds one import from it, while parseSubscriptionBody reads a whole list of links.
 * Both vless and ss links end in makeServer, so their names, flags and default port follow one
 * rule. An ssconf address gives a placeholder server and a web address gives none, since the
 * servers behind them are not in the text itself.
 */
#include "core/key_parser.h"

#include <array>

#include "core/share_link_converter.h"
#include "core/base64.h"
#include "core/uri.h"

namespace orvu::KeyParser {
namespace {

constexpr const char* kJapan = "\U0001F1EF\U0001F1F5";
constexpr const char* kSingapore = "\U0001F1F8\U0001F1EC";
constexpr const char* kThailand = "\U0001F1F9\U0001F1ED";
constexpr const char* kIndia = "\U0001F1EE\U0001F1F3";
constexpr const char* kUnitedStates = "\U0001F1FA\U0001F1F8";
constexpr const char* kSouthKorea = "\U0001F1F0\U0001F1F7";
constexpr const char* kHongKong = "\U0001F1ED\U0001F1F0";
constexpr const char* kGermany = "\U0001F1E9\U0001F1EA";
constexpr const char* kUnitedKingdom = "\U0001F1EC\U0001F1E7";
constexpr const char* kNetherlands = "\U0001F1F3\U0001F1F1";
constexpr const char* kGlobe = "\U0001F310";
constexpr const char* kKey = "\U0001F511";

// The word must be in lower case, because flagFor compares it with lowered text.
struct FlagEntry {
  std::string_view word;
  const char* flag;
};

// Earlier entries win, so the order of both tables matters.
constexpr std::array<FlagEntry, 22> kWords = {{
    {"japan", kJapan},
    {"tokyo", kJapan},
    {"osaka", kJapan},
    {"singapore", kSingapore},
    {"thai", kThailand},
    {"bangkok", kThailand},
    {"india", kIndia},
    {"mumbai", kIndia},
    {"united states", kUnitedStates},
    {"usa", kUnitedStates},
    {"san francisco", kUnitedStates},
    {"oregon", kUnitedStates},
    {"atlanta", kUnitedStates},
    {"korea", kSouthKorea},
    {"seoul", kSouthKorea},
    {"hong kong", kHongKong},
    {"germany", kGermany},
    {"frankfurt", kGermany},
    {"london", kUnitedKingdom},
    {"united kingdom", kUnitedKingdom},
    {"netherlands", kNetherlands},
    {"amsterdam", kNetherlands},
}};

constexpr std::array<FlagEntry, 11> kCodes = {{
    {"jp", kJapan},
    {"sg", kSingapore},
    {"th", kThailand},
    {"in", kIndia},
    {"us", kUnitedStates},
    {"kr", kSouthKorea},
    {"hk", kHongKong},
    {"de", kGermany},
    {"uk", kUnitedKingdom},
    {"gb", kUnitedKingdom},
    {"nl", kNetherlands},
}};

// Whole country names first, then two-letter codes as words of their own.
std::string flagFor(std::string_view name, std::string_view host) {
  // Name and host are searched as one text; the space keeps the end of one and the start of the
  // other from running together.
  std::string probe = toLowerAscii(name);
  probe += ' ';
  probe += toLowerAscii(host);
  for (const auto& e : kWords) {
    // This is a substring match, so "thai" also finds "thailand".
    if (probe.find(e.word) != std::string::npos) return e.flag;
  }
  std::vector<std::string_view> words;
  const std::string_view p = probe;
  size_t i = 0;
  // Everything but a to z separates words, digits included: "node-sg2" splits into "node" and
  // "sg", and the code "sg" is found. A plain substring search would find two-letter codes inside
  // longer words.
  while (i < p.size()) {
    while (i < p.size() && !(p[i] >= 'a' && p[i] <= 'z')) ++i;
    const size_t b = i;
    while (i < p.size() && p[i] >= 'a' && p[i] <= 'z') ++i;
    if (i > b) words.push_back(p.substr(b, i - b));
  }
  // The order of the table decides, not that of the words: "us to jp" gets the flag of Japan
  // because jp stands before us.
  for (const auto& e : kCodes) {
    for (auto w : words) {
      if (w == e.word) return e.flag;
    }
  }
  return kGlobe;
}

// Links carry either alphabet, often without padding.
std::string normalizeB64(std::string_view text) {
  std::string s(trimWhitespace(text));
  for (char& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
  }
  // Padding fills the text up to a multiple of four: six characters get two "=".
  if (const size_t rem = s.size() % 4) s.append(4 - rem, '=');
  return s;
}

// A "+" stays itself; text that does not decode is kept as written.
std::string decodeComponent(std::string_view text) {
  auto decoded = percentDecode(text, false);
  return decoded ? std::move(*decoded) : std::string(text);
}

// A missing and an empty fragment both give none, so callers can use value_or for their default
// name.
std::optional<std::string> fragmentOf(std::string_view text) {
  const size_t hash = text.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  std::string f = decodeComponent(text.substr(hash + 1));
  if (f.empty()) return std::nullopt;
  return f;
}

std::optional<std::string> decodeB64Utf8(std::string_view text) {
  auto bytes = base64Decode(normalizeB64(text));
  // Bytes that are not valid UTF-8 are refused, because the result is read as text.
  if (!bytes || !isValidUtf8(*bytes)) return std::nullopt;
  return bytes;
}

VpnServer makeServer(std::string id, const std::string& fragment, VpnProtocol protocol,
                     const std::string& host, int port, std::string_view link) {
  VpnServer s;
  s.id = std::move(id);
  s.name = fragment.empty() ? host : fragment;
  // The fragment is passed rather than s.name, which may already be the host.
  s.flag = flagFor(fragment, host);
  s.protocol = protocol;
  s.host = host;
  // Port 0 means that none was given, and 443 takes its place.
  s.port = port == 0 ? 443 : port;
  s.link = std::string(link);
  return s;
}

std::optional<VpnServer> parseVless(std::string_view link) {
  const auto url = Uri::parse(link);
  if (!url || url->host.empty()) return std::nullopt;
  const std::string fragment = url->fragment ? decodeComponent(*url->fragment) : std::string();
  const int written = url->port.value_or(0);
  // The id keeps the port as written, with 0 for none, not the 443 that makeServer fills in. A
  // link without a port and one that spells out 443 therefore have different ids. The user part
  // keeps two accounts on one host and port apart.
  std::string id = "vless:" + url->host + ":" + std::to_string(written) + ":" +
                   url->userInfo.value_or(std::string());
  return makeServer(std::move(id), fragment, VpnProtocol::vless, url->host, written, link);
}

// The converter's own reading, so the probe and the connect agree on the port.
std::optional<VpnServer> parseShadowsocks(std::string_view link) {
  const ShadowsocksLink ss = readShadowsocksLink(link);
  if (!ss.ok()) return std::nullopt;
  std::string id = "ss:" + ss.host + ":" + std::to_string(ss.port);
  return makeServer(std::move(id), ss.tag, VpnProtocol::outline, ss.host, ss.port, link);
}

}  // namespace

KeyKind detect(std::string_view text) {
  const std::string_view t = trimWhitespace(text);
  if (t.starts_with("vless://")) return KeyKind::vless;
  if (t.starts_with("ss://")) return KeyKind::shadowsocks;
  if (t.starts_with("ssconf://")) return KeyKind::ssconf;
  if (t.starts_with("http://") || t.starts_with("https://")) return KeyKind::subscription;
  return KeyKind::unknown;
}

std::optional<ParsedImport> parse(std::string_view text) {
  const std::string_view t = trimWhitespace(text);
  switch (detect(t)) {
    case KeyKind::vless: {
      auto server = parseVless(t);
      if (!server) return std::nullopt;
      std::string name = server->name.empty() ? "Orvu VLESS" : server->name;
      return ParsedImport{KeyKind::vless, VpnProtocol::vless, std::move(name), {*server}, false};
    }
    case KeyKind::shadowsocks: {
      auto server = parseShadowsocks(t);
      if (!server) return std::nullopt;
      std::string name = server->name.empty() ? "Orvu Outline" : server->name;
      return ParsedImport{
          KeyKind::shadowsocks, VpnProtocol::outline, std::move(name), {*server}, false};
    }
    case KeyKind::ssconf: {
      const auto fragment = fragmentOf(t);
      VpnServer s;
      s.id = "ssconf:" + std::string(t);
      s.name = fragment.value_or("Outline");
      s.flag = kKey;
      s.protocol = VpnProtocol::outline;
      const auto url = Uri::parse("https://" + std::string(t.substr(9)));
      s.host = url ? url->host : std::string();
      // This server is filled in by hand, not by makeServer, so the port stays 0 instead of
      // becoming 443.
      s.port = 0;
      s.link = std::string(t);
      return ParsedImport{
          KeyKind::ssconf, VpnProtocol::outline, fragment.value_or("Orvu Outline"), {s}, true};
    }
    case KeyKind::subscription:
      // The server list is empty and the address is not put into the result, so the caller has to
      // hold on to the text it passed in.
      return ParsedImport{KeyKind::subscription, VpnProtocol::vless, "Orvu subscription", {}, true};
    case KeyKind::unknown:
      break;
  }
  return std::nullopt;
}

// Gives the reader's own error for an ss link. Other kinds give an empty text even where parse
// returns none, so an empty result does not mean that the text was accepted.
std::string refusal(std::string_view text) {
  const std::string_view t = trimWhitespace(text);
  if (detect(t) == KeyKind::shadowsocks) return readShadowsocksLink(t).error;
  return {};
}

// Takes only links that describe a server by themselves; ssconf and web addresses give none here,
// unlike in parse.
std::optional<VpnServer> parseLine(std::string_view text) {
  const std::string_view t = trimWhitespace(text);
  if (t.starts_with("vless://")) return parseVless(t);
  if (t.starts_with("ss://")) return parseShadowsocks(t);
  return std::nullopt;
}

std::vector<VpnServer> parseSubscriptionBody(std::string_view body) {
  const std::string_view trimmed = trimWhitespace(body);
  // Owns the decoded bytes that text may point into, so it has to outlive the loop below.
  std::string decoded;
  std::string_view text = trimmed;
  // The body may be Base64 or plain. The decoded form is used only if it contains "://"; otherwise
  // the body is read as it came.
  if (auto d = decodeB64Utf8(trimmed); d && d->find("://") != std::string::npos) {
    decoded = std::move(*d);
    text = decoded;
  }

  std::vector<VpnServer> servers;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trimWhitespace(text.substr(start, end - start));
    if (line.starts_with("vless://")) {
      // A link that cannot be read is skipped and the rest of the list still counts.
      if (auto s = parseVless(line)) servers.push_back(std::move(*s));
    } else if (line.starts_with("ss://")) {
      if (auto s = parseShadowsocks(line)) servers.push_back(std::move(*s));
    }
    // "\r\n" is one break; a lone "\r" or "\n" is one too.
    start = end + ((end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ? 2 : 1);
  }
  // Servers keep the order of the body, repeated links included; the list is empty when no line
  // could be read.
  return servers;
}

}  // namespace orvu::KeyParser
