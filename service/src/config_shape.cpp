/*
 * Checks a JSON configuration against an allow-list and returns the first fault as a message, or
 * nothing if the document passes. Constant tables pair each member name with a check, and the
 * `shape` and `listOf` templates nest those tables until they cover the document. Where one member
 * decides what its neighbours mean, such as an outbound's protocol or a stream's network, that
 * member is read first and selects the table. Member names match in any ASCII case, since the core
 * reads them that way. A second pass then follows dialer tags between outbounds, relying on the
 * types the first pass has proved.
 */
#include "config_shape.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "paths_log.h"
#include "sanitise_config.h"

namespace orvusvc {
namespace {

using Json = nlohmann::ordered_json;
using Fault = std::optional<std::string>;
// Checks one value; `path` names it in the message.
using Check = Fault (*)(const Json& value, const std::string& path);

// `name` is a view, so it must point at text that outlives the table, which the string literals
// used here do.
struct Member {
  std::string_view name;
  Check check;
};

// N must equal the number of entries written. A spare slot would be a rule with an empty name and
// a null check, which a member with an empty key would match and call.
template <size_t N>
using Members = std::array<Member, N>;

// N must equal the number of names written, because a spare slot would be an empty name and let
// empty text pass.
template <size_t N>
using Names = std::array<std::string_view, N>;

// Only A to Z change. Bytes of multi-byte characters pass through as they are, and the result does
// not depend on the locale.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes are compared first, so one index is valid for both texts and a mere prefix does not
// match.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

template <size_t N>
bool isOneOf(const Names<N>& names, std::string_view text) {
  for (std::string_view name : names) {
    if (sameName(name, text)) return true;
  }
  return false;
}

// The document itself has an empty path, so a top-level member reads "dns" and not ".dns"; below
// it the result is "dns.servers".
std::string memberPath(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

// Indexes count from zero, so the third outbound is "outbounds[2]".
std::string itemPath(const std::string& path, size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

Fault mustBe(const std::string& path, const char* what) { return path + " must be " + what; }

Fault refused(const std::string& path, const std::string& value) {
  return path + " " + quote(value) + " is not allowed";
}

// ---- Text forms ----

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (lowerAscii(c) >= 'a' && lowerAscii(c) <= 'f'); }

// Explicit ranges rather than the C library's character tests, so the locale plays no part and
// bytes outside ASCII are refused.
bool isLetterOrDigit(char c) {
  return isDigit(c) || (lowerAscii(c) >= 'a' && lowerAscii(c) <= 'z');
}

// Decimal digits (at most `maxDigits`) worth at most `max`.
bool isNumberUpTo(std::string_view s, size_t maxDigits, unsigned max) {
  // The length limit comes before the sum and keeps it from overflowing: five digits give at most
  // 99999. Leading zeros count as digits, so "007" passes a limit of three digits but "0007" does
  // not.
  if (s.empty() || s.size() > maxDigits) return false;
  unsigned value = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= max;
}

bool isPortText(std::string_view s) { return isNumberUpTo(s, 5, 65535) && s != "0"; }

// Dotted labels of letters, digits, "-" and "_". Nothing the core could take
// for a socket path ("/…", "@…") or for a second value (blanks, ":") fits.
bool isHostName(std::string_view s) {
  // 253 characters for a name and 63 for a label are the DNS limits. A dotted IPv4 address also
  // fits this form, which is why isAddress has no separate test for one.
  if (s.empty() || s.size() > 253) return false;
  size_t label = 0;
  for (char c : s) {
    if (c == '.') {
      // An empty label means a leading dot or two dots in a row.
      if (label == 0) return false;
      label = 0;
    } else if (isLetterOrDigit(c) || c == '-' || c == '_') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  // `label` is zero here after a trailing dot, so "example.com." is refused.
  return label > 0;
}

bool isIpv4(std::string_view s) {
  int parts = 0;
  for (size_t start = 0;;) {
    const size_t dot = s.find('.', start);
    // With no dot left, `dot` is npos and the oversized count is cut at the end of the text, so
    // the last part needs no special case.
    if (!isNumberUpTo(s.substr(start, dot - start), 3, 255)) return false;
    if (++parts == 4) return dot == std::string_view::npos;
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

// Colon-separated groups of hex digits; with `lastMayBeIpv4`, the last group
// may be a dotted IPv4 address, worth two groups. Adds to `groups`.
bool countIpv6Groups(std::string_view s, bool lastMayBeIpv4, int& groups) {
  // One side of "::" may be empty and adds no groups. A wholly empty address still fails, because
  // without "::" isIpv6 demands eight groups.
  if (s.empty()) return true;
  for (size_t start = 0;;) {
    const size_t colon = s.find(':', start);
    const std::string_view group = s.substr(start, colon - start);
    // No colon left means this is the last group, the one place where a dotted IPv4 address may
    // stand.
    if (colon == std::string_view::npos && lastMayBeIpv4 && group.find('.') != group.npos) {
      groups += 2;
      return isIpv4(group);
    }
    // An empty group here comes from a single colon at either end, as in ":1".
    if (group.empty() || group.size() > 4) return false;
    for (char c : group) {
      if (!isHexDigit(c)) return false;
    }
    ++groups;
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

bool isIpv6(std::string_view s) {
  int groups = 0;
  const size_t gap = s.find("::");
  if (gap == std::string_view::npos) return countIpv6Groups(s, true, groups) && groups == 8;
  // Searching from gap + 1 rather than gap + 2 also catches ":::", where the second pair overlaps
  // the first.
  if (s.find("::", gap + 1) != std::string_view::npos) return false;
  // The left half may not end in IPv4, since it is not the end of the address. At most seven
  // groups may be written, because "::" stands for at least one.
  return countIpv6Groups(s.substr(0, gap), false, groups) &&
         countIpv6Groups(s.substr(gap + 2), true, groups) && groups <= 7;
}

bool isBracketedIpv6(std::string_view s) {
  // The size test comes first because front and back need a non-empty text; it also refuses "[]".
  return s.size() > 2 && s.front() == '[' && s.back() == ']' && isIpv6(s.substr(1, s.size() - 2));
}

// What the core dials: a host name, or an IP literal.
bool isAddress(std::string_view s) { return isHostName(s) || isIpv6(s) || isBracketedIpv6(s); }

// "host:port", the IPv6 host in brackets.
bool isHostPort(std::string_view s) {
  // The last colon is the one before the port, so "[::1]:443" splits into "[::1]" and "443". An
  // IPv6 host without brackets is refused, as its own colons would make the split ambiguous.
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = s.substr(0, colon);
  return (isHostName(host) || isBracketedIpv6(host)) && isPortText(s.substr(colon + 1));
}

// An IP literal with an optional prefix length.
bool isCidr(std::string_view s) {
  // Without a slash, substr takes the whole text as the address.
  const size_t slash = s.find('/');
  const std::string_view ip = s.substr(0, slash);
  const bool v4 = isIpv4(ip);
  if (!v4 && !isIpv6(ip)) return false;
  return slash == std::string_view::npos || isNumberUpTo(s.substr(slash + 1), 3, v4 ? 32 : 128);
}

// The name of a list in the core's own geoip.dat or geosite.dat.
bool isListName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isLetterOrDigit(c) && c != '-' && c != '_' && c != '!' && c != '@' && c != '.') {
      return false;
    }
  }
  return true;
}

// The prefix must be in lower case. "geoip:" alone leaves an empty list name, which is refused.
bool isIpMatcher(std::string_view s) {
  return s.starts_with("geoip:") ? isListName(s.substr(6)) : isCidr(s);
}

// Each substr skips exactly the length of its prefix. Any other prefix, such as "regexp:", reaches
// the last line and fails there, because a host name cannot hold a colon.
bool isDomainMatcher(std::string_view s) {
  if (s.starts_with("geosite:")) return isListName(s.substr(8));
  if (s.starts_with("domain:")) return isHostName(s.substr(7));
  if (s.starts_with("full:")) return isHostName(s.substr(5));
  return isHostName(s);
}

// "53", "137,138" or "0-65535".
bool isPortList(std::string_view s) {
  for (size_t start = 0;;) {
    const size_t comma = s.find(',', start);
    const std::string_view part = s.substr(start, comma - start);
    const size_t dash = part.find('-');
    // Without a dash the first test covers the whole part. An empty part, as in "80,", fails, and
    // so does "1-2-3", whose second half "2-3" is not a number.
    if (!isNumberUpTo(part.substr(0, dash), 5, 65535) ||
        (dash != part.npos && !isNumberUpTo(part.substr(dash + 1), 5, 65535)))
      return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// The core's integer ranges as text: "100", "100-1000", negatives as sentinels.
bool isRangeText(std::string_view s) {
  // Only the characters and the length are tested. A minus sign and a range dash are the same
  // character, so "-1" and "100-1000" both pass without being taken apart.
  if (s.empty() || s.size() > 23) return false;
  for (char c : s) {
    if (!isDigit(c) && c != '-') return false;
  }
  return true;
}

bool isVisibleText(std::string_view s) {
  for (char c : s) {
    if (c <= ' ' || c == 0x7F) return false;
  }
  return true;
}

// A plain server address, or DNS over HTTPS, TCP or QUIC to one.
bool isDnsServer(std::string_view s) {
  if (isAddress(s)) return true;
  constexpr Names<5> kSchemes = {"https://", "https+local://", "tcp://", "tcp+local://",
                                 "quic+local://"};
  // No scheme here is the start of another, so the first match settles the answer inside the loop.
  for (std::string_view scheme : kSchemes) {
    if (!s.starts_with(scheme)) continue;
    const std::string_view rest = s.substr(scheme.size());
    const size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == rest.npos ? std::string_view() : rest.substr(slash);
    // Only the two HTTPS schemes may carry a path; for the others even a lone "/" is refused.
    if (!path.empty() && (!scheme.starts_with("https") || !isVisibleText(path))) return false;
    // The port is optional: a bare address passes the first test, and one with a port the second.
    return isAddress(authority) || isHostPort(authority);
  }
  return false;
}

// ---- Values ----

Fault text(const Json& v, const std::string& path) {
  return v.is_string() ? Fault() : mustBe(path, "a string");
}

Fault flag(const Json& v, const std::string& path) {
  return v.is_boolean() ? Fault() : mustBe(path, "true or false");
}

// A number written with a fraction, even 5.0, is stored as floating point and refused.
Fault integer(const Json& v, const std::string& path) {
  return v.is_number_integer() ? Fault() : mustBe(path, "a whole number");
}

Fault byteValue(const Json& v, const std::string& path) {
  // The type test must come first, because get throws on text. An unsigned value too large for
  // long long turns negative in the conversion and fails the lower bound.
  const bool ok = v.is_number_integer() && v.get<long long>() >= 0 && v.get<long long>() <= 255;
  return ok ? Fault() : mustBe(path, "a whole number from 0 to 255");
}

Fault portNumber(const Json& v, const std::string& path) {
  const bool ok = v.is_number_integer() && v.get<long long>() >= 1 && v.get<long long>() <= 65535;
  return ok ? Fault() : mustBe(path, "a port number");
}

// Inbound ports were always read leniently (a decimal text, a fraction cut off).
Fault inboundPort(const Json& v, const std::string& path) {
  const std::optional<long long> port = toInt(v);
  return port && *port >= 1 && *port <= 65535 ? Fault() : mustBe(path, "a port number");
}

// The test and its wording are template arguments, so each instance is a plain function that fits
// `Check`, a bare pointer that cannot carry state of its own.
template <bool (*Valid)(std::string_view), const char* What>
Fault textThat(const Json& v, const std::string& path) {
  if (!v.is_string()) return mustBe(path, "a string");
  const std::string& s = v.get_ref<const std::string&>();
  return Valid(s) ? Fault() : path + " " + quote(s) + " is not " + What;
}

// These are named arrays because a string literal cannot itself be a template argument.
constexpr char kAddressText[] = "a host name or IP address";
constexpr char kEndpointText[] = "a host and port";
constexpr char kCidrText[] = "an IP address or range";
constexpr char kDnsText[] = "a DNS server the app offers";
constexpr char kMatcherText[] = "a matcher the app writes";
constexpr char kPortsText[] = "a list of ports";

constexpr Check address = textThat<isAddress, kAddressText>;
constexpr Check endpoint = textThat<isHostPort, kEndpointText>;
constexpr Check cidr = textThat<isCidr, kCidrText>;
constexpr Check dnsServer = textThat<isDnsServer, kDnsText>;
constexpr Check ipMatcher = textThat<isIpMatcher, kMatcherText>;
constexpr Check domainMatcher = textThat<isDomainMatcher, kMatcherText>;

// Unlike portNumber, this accepts 0, as the text form does in "0-65535".
Fault portList(const Json& v, const std::string& path) {
  if (v.is_number_integer()) {
    const long long n = v.get<long long>();
    return n >= 0 && n <= 65535 ? Fault() : mustBe(path, "a list of ports");
  }
  return textThat<isPortList, kPortsText>(v, path);
}

// An integer, or a range of them as text.
Fault range(const Json& v, const std::string& path) {
  if (v.is_number_integer()) return std::nullopt;
  if (v.is_string() && isRangeText(v.get_ref<const std::string&>())) return std::nullopt;
  return mustBe(path, "a whole number or a range");
}

// Takes the table by reference as a template argument, so the table must have static storage. Case
// is ignored: "NoAuth" passes for "noauth".
template <const auto& Values>
Fault oneOf(const Json& v, const std::string& path) {
  if (!v.is_string()) return mustBe(path, "a string");
  const std::string& s = v.get_ref<const std::string&>();
  return isOneOf(Values, s) ? Fault() : refused(path, s);
}

// Stops at the first bad item and names its index. An empty list passes.
template <Check Each>
Fault listOf(const Json& v, const std::string& path) {
  if (!v.is_array()) return mustBe(path, "a list");
  for (size_t i = 0; i < v.size(); ++i) {
    if (Fault f = Each(v[i], itemPath(path, i))) return f;
  }
  return std::nullopt;
}

// A value that is neither text nor a list gets the list message, since listOf makes the final
// decision.
Fault textOrTexts(const Json& v, const std::string& path) {
  return v.is_string() ? Fault() : listOf<text>(v, path);
}

// HTTP headers: the names are the server's business, the values texts.
template <Check Value>
Fault headers(const Json& v, const std::string& path) {
  // The `Value` check is the table's choice: a request under the tcp transport may give a list of
  // texts per header, the other transports one text.
  if (!v.is_object()) return mustBe(path, "an object");
  for (const auto& [name, value] : v.items()) {
    if (Fault f = Value(value, path + "[" + quote(name) + "]")) return f;
  }
  return std::nullopt;
}

// ---- Objects ----

Fault checkMembers(const Json& object, const std::string& path, std::span<const Member> allowed) {
  // The heart of the shape pass: every member present must have a rule and satisfy it. Nothing is
  // required, so a missing member passes here; a caller that needs one must see to it itself.
  if (!object.is_object()) return mustBe(path, "an object");
  for (const auto& [key, value] : object.items()) {
    const Member* rule = nullptr;
    for (const Member& m : allowed) {
      // Names are unique within a table, so going on after a match changes nothing. Two spellings
      // such as "Port" and "port" are separate keys, and each is checked by the same rule.
      if (sameName(m.name, key)) rule = &m;
    }
    // An unknown member is refused rather than skipped, so a new option must be added to its table
    // before a document may use it.
    if (!rule) {
      return (path.empty() ? "" : path + " ") + "member " + quote(key) + " is not allowed";
    }
    if (Fault f = rule->check(value, memberPath(path, key))) return f;
  }
  return std::nullopt;
}

// Ties a table to the `Check` signature, which is what lets one table name another as the rule for
// a member.
template <const auto& Table>
Fault shape(const Json& v, const std::string& path) {
  return checkMembers(v, path, Table);
}

// Runs at compile time, so the longer table is always the shorter one plus a single entry and the
// two cannot drift apart.
template <size_t N>
constexpr Members<N + 1> withMember(const Members<N>& members, Member extra) {
  Members<N + 1> out{};
  for (size_t i = 0; i < N; ++i) out[i] = members[i];
  out[N] = extra;
  return out;
}

// A member that decides what the rest of its object means. The core reads
// every spelling of its name and keeps the last, so all must agree.
struct Choice {
  std::string key;    // the first spelling, for messages
  std::string value;  // as written there
};

// Leaves `choice` empty when the member is absent. Callers must have made sure that `object` is an
// object.
Fault readChoice(const Json& object, std::string_view name, const std::string& path,
                 std::optional<Choice>& choice) {
  for (const auto& [key, value] : object.items()) {
    if (!sameName(key, name)) continue;
    if (!value.is_string()) return mustBe(memberPath(path, key), "a string");
    const std::string& s = value.get_ref<const std::string&>();
    if (!choice) {
      choice = Choice{key, s};
    } else if (!sameName(s, choice->value)) {
      return memberPath(path, key) + " " + quote(s) + " disagrees with " + quote(choice->value);
    }
  }
  return std::nullopt;
}

// ---- The inbound ----

constexpr Names<1> kSocks = {"socks"};
constexpr Names<1> kNoAuth = {"noauth"};
constexpr Names<3> kSniffed = {"http", "tls", "quic"};

constexpr Members<3> kSocksSettings = {{
    {"auth", oneOf<kNoAuth>},
    {"udp", flag},
    {"userLevel", integer},
}};
constexpr Members<3> kSniffing = {{
    {"enabled", flag},
    {"destOverride", listOf<oneOf<kSniffed>>},
    {"metadataOnly", flag},
}};
// Since the protocol can only be socks, `settings` needs just one table here, with no choice to
// read first.
constexpr Members<6> kInbound = {{
    {"tag", text},
    {"port", inboundPort},
    {"protocol", oneOf<kSocks>},
    {"listen", text},  // always ours by now
    {"settings", shape<kSocksSettings>},
    {"sniffing", shape<kSniffing>},
}};

// ---- Outbound settings ----

constexpr Names<1> kAsIs = {"AsIs"};

constexpr Members<5> kVlessUser = {{
    {"id", text},
    {"security", text},
    {"level", integer},
    {"encryption", text},
    {"flow", text},
}};
// The server's address and port are checked for form, while the user's fields are checked for type
// alone.
constexpr Members<3> kVlessServer = {{
    {"address", address},
    {"port", portNumber},
    {"users", listOf<shape<kVlessUser>>},
}};
constexpr Members<1> kVlessSettings = {{{"vnext", listOf<shape<kVlessServer>>}}};
constexpr Members<6> kShadowsocksServer = {{
    {"address", address},
    {"method", text},
    {"ota", flag},
    {"password", text},
    {"port", portNumber},
    {"level", integer},
}};
constexpr Members<1> kShadowsocksSettings = {{{"servers", listOf<shape<kShadowsocksServer>>}}};
constexpr Members<3> kPeer = {{
    {"publicKey", text},
    {"allowedIPs", listOf<cidr>},
    {"endpoint", endpoint},
}};
// Without it a root core on Linux makes a kernel device and routes of its own.
Fault onlyTrue(const Json& v, const std::string& path) {
  // The type test guards get, which throws on anything but a boolean. An explicit false is refused
  // like any other wrong value.
  return v.is_boolean() && v.get<bool>() ? Fault() : mustBe(path, "true");
}
constexpr Members<6> kWireGuardSettings = {{
    {"secretKey", text},
    {"address", listOf<cidr>},
    {"peers", listOf<shape<kPeer>>},
    {"reserved", listOf<byteValue>},
    {"mtu", integer},
    {"noKernelTun", onlyTrue},
}};
// The ClientHello split: only the first TLS record, never every packet.
constexpr Names<1> kTlsHello = {"tlshello"};
// `length` and `interval` each take a number or a range written as text.
constexpr Members<3> kFragment = {{
    {"packets", oneOf<kTlsHello>},
    {"length", range},
    {"interval", range},
}};
// A `fragment` member here is what later marks the outbound as one a proxy may dial through; see
// splitsTheHello.
constexpr Members<2> kFreedomSettings = {{
    {"domainStrategy", oneOf<kAsIs>},
    {"fragment", shape<kFragment>},
}};
// An empty table means that only an empty object passes.
constexpr Members<0> kBlackholeSettings = {};
constexpr Members<2> kMux = {{{"enabled", flag}, {"concurrency", integer}}};
// WARP's WireGuard outbound dialled through the user's server, or that
// server dialled through the fragment outbound.
constexpr Members<1> kSockopt = {{{"dialerProxy", text}}};
// Any text passes as the dialer here, because checkDialers looks only at VLESS and Shadowsocks
// outbounds.
constexpr Members<1> kChainedStream = {{{"sockopt", shape<kSockopt>}}};

// ---- Transports ----

constexpr Names<2> kTcpHeaders = {"none", "http"};
constexpr Names<7> kPacketHeaders = {"none", "srtp",      "utp", "wechat-video",
                                     "dtls", "wireguard", "dns"};
constexpr Names<3> kQuicSecurities = {"none", "aes-128-gcm", "chacha20-poly1305"};
constexpr Names<4> kXhttpModes = {"auto", "packet-up", "stream-up", "stream-one"};
constexpr Names<4> kSecurities = {"", "none", "tls", "reality"};

// Serves both `tlsSettings` and `realitySettings`, so a member added here is allowed under either.
constexpr Members<11> kSecurityBlock = {{
    {"serverName", text},
    {"alpn", listOf<text>},
    {"fingerprint", text},
    {"show", flag},
    {"publicKey", text},
    {"shortId", text},
    {"spiderX", text},
    {"pinnedPeerCertSha256", text},
    {"verifyPeerCertByName", text},
    {"echConfigList", text},
    {"mldsa65Verify", text},
}};
// `path` is a list in this request, but a single text in the WebSocket and HTTP/2 tables below.
constexpr Members<4> kHttpRequest = {{
    {"path", listOf<text>},
    {"headers", headers<textOrTexts>},
    {"version", text},
    {"method", text},
}};
constexpr Members<2> kTcpHeader = {
    {{"type", oneOf<kTcpHeaders>}, {"request", shape<kHttpRequest>}}};
constexpr Members<1> kTcp = {{{"header", shape<kTcpHeader>}}};
constexpr Members<1> kPacketHeader = {{{"type", oneOf<kPacketHeaders>}}};
constexpr Members<9> kKcp = {{
    {"mtu", integer},
    {"tti", integer},
    {"uplinkCapacity", integer},
    {"downlinkCapacity", integer},
    {"congestion", flag},
    {"readBufferSize", integer},
    {"writeBufferSize", integer},
    {"header", shape<kPacketHeader>},
    {"seed", text},
}};
constexpr Members<2> kWebSocket = {{{"path", text}, {"headers", headers<text>}}};
constexpr Members<2> kHttp2 = {{{"host", textOrTexts}, {"path", text}}};
constexpr Members<3> kQuic = {{
    {"security", oneOf<kQuicSecurities>},
    {"key", text},
    {"header", shape<kPacketHeader>},
}};
constexpr Members<3> kGrpc = {{{"serviceName", text}, {"multiMode", flag}, {"authority", text}}};
constexpr Members<3> kHttpUpgrade = {{{"path", text}, {"host", text}, {"headers", headers<text>}}};

// XHTTP's "extra" comes from the share link as it is: the core's own options
// for it, and a second server for downloads (whose address is checked).
constexpr Members<6> kXmux = {{
    {"maxConcurrency", range},
    {"maxConnections", range},
    {"cMaxReuseTimes", range},
    {"hMaxRequestTimes", range},
    {"hMaxReusableSecs", range},
    {"hKeepAlivePeriod", integer},
}};
// Holds the options shared by both directions. It has no `downloadSettings`, so a download leg
// cannot contain another one and the nesting ends after one level.
constexpr Members<27> kDownloadExtra = {{
    {"host", text},
    {"path", text},
    {"mode", text},
    {"headers", headers<text>},
    {"xPaddingBytes", range},
    {"xPaddingObfsMode", flag},
    {"xPaddingKey", text},
    {"xPaddingHeader", text},
    {"xPaddingPlacement", text},
    {"xPaddingMethod", text},
    {"uplinkHTTPMethod", text},
    {"uplinkDataPlacement", text},
    {"uplinkDataKey", text},
    {"uplinkChunkSize", range},
    {"sessionIDPlacement", text},
    {"sessionIDKey", text},
    {"sessionIDTable", text},
    {"sessionIDLength", range},
    {"seqPlacement", text},
    {"seqKey", text},
    {"noGRPCHeader", flag},
    {"noSSEHeader", flag},
    {"scMaxEachPostBytes", range},
    {"scMinPostsIntervalMs", range},
    {"scMaxBufferedPosts", integer},
    {"scStreamUpServerSecs", range},
    {"xmux", shape<kXmux>},
}};
// Declared early to break a circle: kExtra needs this function, whose transport table needs
// kDownloadXhttp, which is built on kDownloadExtra.
Fault downloadStream(const Json& v, const std::string& path);
// The download leg's socket tuning as links carry it; nothing that picks an
// interface, a mark or another outbound to dial through.
constexpr Members<6> kDownloadSockopt = {{
    {"domainStrategy", text},
    {"tcpFastOpen", flag},
    {"tcpKeepAliveInterval", integer},
    {"tcpKeepAliveIdle", integer},
    {"tcpUserTimeout", integer},
    {"tcpMptcp", flag},
}};
constexpr Members<28> kExtra = withMember(kDownloadExtra, {"downloadSettings", downloadStream});
constexpr Members<4> kDownloadXhttp = {{
    {"host", text},
    {"mode", oneOf<kXhttpModes>},
    {"path", text},
    {"extra", shape<kDownloadExtra>},
}};
// Differs from kDownloadXhttp only in `extra`, which here may also hold `downloadSettings`.
constexpr Members<4> kXhttp = {{
    {"host", text},
    {"mode", oneOf<kXhttpModes>},
    {"path", text},
    {"extra", shape<kExtra>},
}};

struct Transport {
  std::string_view network;
  std::string_view member;  // the settings member the core reads for it
  std::string_view alias;   // a second name for that member, or empty
  // Applied to `member` and `alias` alike.
  Check check;
};

// Every name the core takes for a transport the share links carry. Unix
// sockets ("domainsocket", "ds") are not among them.
constexpr std::array<Transport, 13> kTransports = {{
    {"tcp", "tcpSettings", "rawSettings", shape<kTcp>},
    {"raw", "tcpSettings", "rawSettings", shape<kTcp>},
    {"kcp", "kcpSettings", "", shape<kKcp>},
    {"mkcp", "kcpSettings", "", shape<kKcp>},
    {"ws", "wsSettings", "", shape<kWebSocket>},
    {"websocket", "wsSettings", "", shape<kWebSocket>},
    {"h2", "httpSettings", "", shape<kHttp2>},
    {"http", "httpSettings", "", shape<kHttp2>},
    {"quic", "quicSettings", "", shape<kQuic>},
    {"grpc", "grpcSettings", "", shape<kGrpc>},
    {"xhttp", "xhttpSettings", "splithttpSettings", shape<kXhttp>},
    {"splithttp", "xhttpSettings", "splithttpSettings", shape<kXhttp>},
    {"httpupgrade", "httpupgradeSettings", "", shape<kHttpUpgrade>},
}};
// A download leg must name its network: without one the default "tcp" is looked up here, not found
// and refused.
constexpr std::array<Transport, 2> kDownloadTransports = {{
    {"xhttp", "xhttpSettings", "splithttpSettings", shape<kDownloadXhttp>},
    {"splithttp", "xhttpSettings", "splithttpSettings", shape<kDownloadXhttp>},
}};

// Works in two steps. It first reads `network` and `security`, then builds the list of members
// those two allow and runs checkMembers with it.
Fault streamSettings(const Json& s, const std::string& path, std::span<const Transport> transports,
                     bool download) {
  if (!s.is_object()) return mustBe(path, "an object");
  std::optional<Choice> network;
  std::optional<Choice> security;
  if (Fault f = readChoice(s, "network", path, network)) return f;
  if (Fault f = readChoice(s, "security", path, security)) return f;
  // Without a network the core uses tcp.
  const std::string name = network ? network->value : "tcp";
  const Transport* transport = nullptr;
  for (const Transport& t : transports) {
    if (sameName(t.network, name)) transport = &t;
  }
  // When the member is absent there is no spelling to quote, so the message uses the plain name.
  if (!transport) return refused(memberPath(path, network ? network->key : "network"), name);
  if (security && !isOneOf(kSecurities, security->value)) {
    return refused(memberPath(path, security->key), security->value);
  }

  // Only the chosen transport's settings are listed, so `wsSettings` in a tcp stream is refused as
  // an unknown member. `network` and `security` need no more than `text` here, their values having
  // been checked above.
  std::vector<Member> allowed = {
      {"network", text}, {"security", text}, {transport->member, transport->check}};
  // Without this test, a transport with no alias would add a rule with an empty name.
  if (!transport->alias.empty()) allowed.push_back({transport->alias, transport->check});
  if (security && sameName(security->value, "tls")) {
    allowed.push_back({"tlsSettings", shape<kSecurityBlock>});
  }
  if (security && sameName(security->value, "reality")) {
    allowed.push_back({"realitySettings", shape<kSecurityBlock>});
  }
  // Only a TLS or REALITY handshake is dialled through the fragment outbound
  // (which outbound it names is checked with the whole document).
  const bool handshake =
      security && (sameName(security->value, "tls") || sameName(security->value, "reality"));
  // The download leg is left out because it gets its own `sockopt` rule below, one with no
  // `dialerProxy`.
  if (handshake && !download) allowed.push_back({"sockopt", shape<kSockopt>});
  // A download leg may point at a server of its own, so it alone carries an address and a port at
  // this level.
  if (download) {
    allowed.push_back({"address", address});
    allowed.push_back({"port", portNumber});
    allowed.push_back({"sockopt", shape<kDownloadSockopt>});
  }
  return checkMembers(s, path, allowed);
}

Fault proxyStream(const Json& v, const std::string& path) {
  return streamSettings(v, path, kTransports, false);
}

Fault downloadStream(const Json& v, const std::string& path) {
  return streamSettings(v, path, kDownloadTransports, true);
}

// ---- Outbounds ----

constexpr Members<5> kVlessOutbound = {{
    {"tag", text},
    {"protocol", text},
    {"settings", shape<kVlessSettings>},
    {"streamSettings", proxyStream},
    {"mux", shape<kMux>},
}};
constexpr Members<5> kShadowsocksOutbound = {{
    {"tag", text},
    {"protocol", text},
    {"settings", shape<kShadowsocksSettings>},
    {"streamSettings", proxyStream},
    {"mux", shape<kMux>},
}};
constexpr Members<4> kWireGuardOutbound = {{
    {"tag", text},
    {"protocol", text},
    {"settings", shape<kWireGuardSettings>},
    {"streamSettings", shape<kChainedStream>},
}};
// No `streamSettings` or `mux` here or in the blackhole table, so either one is refused for these
// protocols.
constexpr Members<3> kFreedomOutbound = {{
    {"tag", text},
    {"protocol", text},
    {"settings", shape<kFreedomSettings>},
}};
constexpr Members<3> kBlackholeOutbound = {{
    {"tag", text},
    {"protocol", text},
    {"settings", shape<kBlackholeSettings>},
}};

// A span, because the tables differ in length and could not otherwise share one array type.
struct Protocol {
  std::string_view name;
  std::span<const Member> members;
};

constexpr std::array<Protocol, 5> kOutboundProtocols = {{
    {"vless", kVlessOutbound},
    {"shadowsocks", kShadowsocksOutbound},
    {"wireguard", kWireGuardOutbound},
    {"freedom", kFreedomOutbound},
    {"blackhole", kBlackholeOutbound},
}};

// `protocol` must be settled before any other member can be judged, since it picks the table. An
// outbound without one matches no entry and is refused.
Fault outbound(const Json& o, const std::string& path) {
  if (!o.is_object()) return mustBe(path, "an object");
  std::optional<Choice> protocol;
  if (Fault f = readChoice(o, "protocol", path, protocol)) return f;
  const std::string name = protocol ? protocol->value : "";
  for (const Protocol& p : kOutboundProtocols) {
    if (sameName(p.name, name)) return checkMembers(o, path, p.members);
  }
  return refused(memberPath(path, protocol ? protocol->key : "protocol"), name);
}

// ---- DNS, routing, the document ----

constexpr Names<1> kUseIpv4 = {"UseIPv4"};
constexpr Names<1> kField = {"field"};
// The whole text is compared, so "tcp,udp" passes but "udp,tcp" does not.
constexpr Names<3> kRuleNetworks = {"tcp", "udp", "tcp,udp"};
constexpr Names<2> kRoutingStrategies = {"AsIs", "IPIfNonMatch"};
constexpr Names<1> kWarning = {"warning"};

constexpr Members<3> kDns = {{
    {"servers", listOf<dnsServer>},
    {"queryStrategy", oneOf<kUseIpv4>},
    {"tag", text},
}};
// Tags are checked only for being text; whether an outbound of that name exists is not tested
// here.
constexpr Members<7> kRule = {{
    {"type", oneOf<kField>},
    {"ip", listOf<ipMatcher>},
    {"domain", listOf<domainMatcher>},
    {"network", oneOf<kRuleNetworks>},
    {"port", portList},
    {"inboundTag", listOf<text>},
    {"outboundTag", text},
}};
constexpr Members<2> kRouting = {{
    {"domainStrategy", oneOf<kRoutingStrategies>},
    {"rules", listOf<shape<kRule>>},
}};
constexpr Members<1> kLog = {{{"loglevel", oneOf<kWarning>}}};
// Comes after the tables it refers to, because each must be defined before another can name it.
constexpr Members<5> kDocument = {{
    {"log", shape<kLog>},
    {"dns", shape<kDns>},
    {"inbounds", listOf<shape<kInbound>>},
    {"outbounds", listOf<outbound>},
    {"routing", shape<kRouting>},
}};

// ---- Dialer chains ----

// The value of every spelling of `name` in `object`.
std::vector<const Json*> allSpellings(const Json& object, std::string_view name) {
  // The pointers lead into `object` and last only as long as it stays alive and unchanged. A value
  // that is not an object gives an empty result, so calls can be chained without a test.
  std::vector<const Json*> found;
  if (!object.is_object()) return found;
  for (const auto& [key, value] : object.items()) {
    if (sameName(key, name)) found.push_back(&value);
  }
  return found;
}

bool hasProtocol(const Json& outbound, std::string_view protocol) {
  for (const Json* value : allSpellings(outbound, "protocol")) {
    if (value->is_string() && sameName(value->get_ref<const std::string&>(), protocol)) return true;
  }
  return false;
}

// The presence of `fragment` is enough; its contents were checked in the shape pass.
bool splitsTheHello(const Json& outbound) {
  if (!hasProtocol(outbound, "freedom")) return false;
  for (const Json* settings : allSpellings(outbound, "settings")) {
    if (!allSpellings(*settings, "fragment").empty()) return true;
  }
  return false;
}

// Whether `tag` names a freedom outbound that splits the ClientHello, and
// nothing else: an outbound whose spellings of "tag" disagree, or a second
// one under the same name, could be the one the core takes.
bool isFragmentOutbound(const Json& outbounds, const std::string& tag) {
  bool named = false;
  for (const Json& o : outbounds) {
    const std::vector<const Json*> tags = allSpellings(o, "tag");
    // Tags are compared exactly, case included, unlike member names.
    const bool any =
        std::any_of(tags.begin(), tags.end(), [&](const Json* t) { return *t == tag; });
    if (!any) continue;
    const bool all =
        std::all_of(tags.begin(), tags.end(), [&](const Json* t) { return *t == tag; });
    // Refuses as soon as a match is doubtful. With two outbounds tagged "frag", the first sets
    // `named` and the second makes the answer false, even if both split the hello.
    if (!all || !splitsTheHello(o) || named) return false;
    named = true;
  }
  return named;
}

// A proxy's own connection may only be dialled through the fragment outbound:
// a dialer naming another proxy would chain servers the app never chains.
Fault checkDialers(const Json& doc) {
  // Must run after the shape pass, which proved that these are lists, objects and texts; items and
  // get are used below without further tests. Each spelling at every level is visited, so a dialer
  // cannot go unseen under another case.
  for (const Json* outbounds : allSpellings(doc, "outbounds")) {
    for (size_t i = 0; i < outbounds->size(); ++i) {
      const Json& o = (*outbounds)[i];
      if (!hasProtocol(o, "vless") && !hasProtocol(o, "shadowsocks")) continue;
      for (const auto& [streamKey, stream] : o.items()) {
        if (!sameName(streamKey, "streamSettings")) continue;
        for (const auto& [sockKey, sockopt] : stream.items()) {
          if (!sameName(sockKey, "sockopt")) continue;
          for (const auto& [key, dialer] : sockopt.items()) {
            if (!sameName(key, "dialerProxy")) continue;
            const std::string path = memberPath(
                memberPath(memberPath(itemPath("outbounds", i), streamKey), sockKey), key);
            // The tag is looked up in the same list that holds the proxy, not in another spelling
            // of "outbounds".
            if (!isFragmentOutbound(*outbounds, dialer.get<std::string>())) {
              return path + " " + quote(dialer.get<std::string>()) +
                     " does not name a fragment outbound";
            }
          }
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// The order matters: checkDialers reads values without testing their types, so it may run only on
// a document that has passed checkMembers. The empty path stands for the document itself in
// messages.
std::optional<std::string> checkConfigShape(const nlohmann::ordered_json& doc) {
  if (Fault f = checkMembers(doc, "", kDocument)) return f;
  return checkDialers(doc);
}

}  // namespace orvusvc
