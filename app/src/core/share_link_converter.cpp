#include "core/share_link_converter.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/base64.h"
#include "core/uri.h"

namespace orvu {
namespace {

using Json = nlohmann::ordered_json;
using Params = std::map<std::string, std::string, std::less<>>;

constexpr const char* kInvalidUrl = "url is invalid";
constexpr const char* kEmptyNetwork = "Xray streamSettings.network must not be empty";
constexpr const char* kPluginRefused = "Shadowsocks plugins are not supported";
constexpr std::string_view kVlessPrefix = "vless://";
constexpr std::string_view kSsPrefix = "ss://";
// Real extra options nest a handful of levels; the limit keeps the recursive
// clean-up and encoding far from the end of the stack.
constexpr int kMaxExtraDepth = 64;
constexpr const char* kDesktopAgent =
    "Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/53.0.2785.143 Safari/537.36";
constexpr const char* kMobileAgent =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 10_0_2 like Mac OS X) AppleWebKit/601.1 (KHTML, like "
    "Gecko) CriOS/53.0.2785.109 Mobile/14A456 Safari/601.1.46";

// ---- Query parameters ----

// Every query item decoded once; a repeated name keeps its last value.
Params readParams(const Uri& uri) {
  Params params;
  for (auto& [name, value] : uri.queryItems()) {
    params.insert_or_assign(std::move(name), std::move(value));
  }
  return params;
}

std::optional<std::string> param(const Params& p, std::string_view name) {
  const auto it = p.find(name);
  if (it == p.end()) return std::nullopt;
  return it->second;
}

std::string paramOr(const Params& p, std::string_view name, std::string_view fallback) {
  const auto it = p.find(name);
  return it == p.end() ? std::string(fallback) : it->second;
}

// The first non-empty value among an option's short and long name.
std::optional<std::string> eitherParam(const Params& p, std::string_view shortName,
                                       std::string_view longName) {
  for (const std::string_view name : {shortName, longName}) {
    // An empty short form does not hide the long one: "pcs=&pinnedPeerCertSha256=ab" gives "ab".
    if (auto value = param(p, name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

// The list has at least one entry, since text without a comma is pushed whole: "a,,b" gives
// ["a","","b"] and "" gives [""]. Callers rely on this when they take front().
Json splitAtCommas(std::string_view text) {
  Json list = Json::array();
  size_t start = 0;
  for (size_t comma; (comma = text.find(',', start)) != std::string_view::npos; start = comma + 1) {
    list.push_back(std::string(text.substr(start, comma - start)));
  }
  list.push_back(std::string(text.substr(start)));
  return list;
}

// ---- The "extra" option ----

// The "extra" option as a JSON object. Links in the wild encode it once more
// per tool they passed through.
std::optional<Json> extraObject(const Params& p) {
  std::optional<std::string> text = param(p, "extra");
  if (!text) return std::nullopt;
  // The query parser has already decoded once, so this undoes up to three further layers: "%257B"
  // becomes "%7B", then "{". It stops early at text that no longer changes or does not decode, and
  // parses what it has by then.
  for (int i = 0; i < 3; ++i) {
    std::optional<std::string> decoded = percentDecode(*text);
    if (!decoded || *decoded == *text) break;
    text = std::move(decoded);
  }
  bool tooDeep = false;
  // Once one value lies too deep the flag stays set and every later event is rejected too. The
  // flag is needed after parsing because the parser may still hand back an object with the
  // rejected parts left out.
  const Json::parser_callback_t guard = [&tooDeep](int depth, Json::parse_event_t, Json&) {
    tooDeep = tooDeep || depth > kMaxExtraDepth;
    return !tooDeep;
  };
  Json parsed = Json::parse(*text, guard, /*allow_exceptions=*/false);
  // With exceptions off, malformed JSON comes back as a discarded value, which is not an object
  // and so ends here as well.
  if (tooDeep || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// The core takes HTTP upgrade headers as texts only; a header without a value
// is not sent at all.
std::optional<Json> upgradeHeaders(const Json& extra) {
  const auto it = extra.find("headers");
  if (it == extra.end() || !it->is_object()) return std::nullopt;
  Json headers = Json::object();
  for (const auto& item : it->items()) {
    const Json& value = item.value();
    if (value.is_null()) continue;
    // Other JSON types are written out as text, so 5 becomes "5" and true becomes "true". The
    // replace handler keeps dump from throwing on bytes that are not UTF-8.
    std::string text = value.is_string()
                           ? value.get<std::string>()
                           : value.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (!text.empty()) headers[item.key()] = std::move(text);
  }
  // This may be an empty object when no header had a value; the final clean-up then removes the
  // member.
  return headers;
}

// ---- Transports ----

struct Transport {
  std::string network;
  const char* member = nullptr;  // none for networks the core configures alone
  Json settings;
  std::string serverName;  // the TLS name when the link gives no "sni"
};

Json headerOfType(const Params& p) {
  Json header = Json::object();
  header["type"] = paramOr(p, "headerType", "none");
  return header;
}

// Covers both a missing path and an empty one, where paramOr alone would let "path=" through as an
// empty text.
std::string nonEmptyPath(const Params& p) {
  std::string path = paramOr(p, "path", "");
  return path.empty() ? "/" : path;
}

// Takes the hosts as a JSON list. An empty list is dropped by the final clean-up, so a link
// without a host sends no "Host" entry here.
Json httpRequestHeaders(Json hosts) {
  Json headers = Json::object();
  headers["Host"] = std::move(hosts);
  headers["User-Agent"] = Json::array({kDesktopAgent, kMobileAgent});
  headers["Accept-Encoding"] = Json::array({"gzip, deflate"});
  headers["Connection"] = Json::array({"keep-alive"});
  headers["Pragma"] = "no-cache";
  return headers;
}

// Plain tcp, or tcp dressed as HTTP/1.1 requests when "headerType" asks.
Transport tcpTransport(const Params& p) {
  Transport t{"tcp", "tcpSettings", Json::object(), ""};
  const std::optional<std::string> host = param(p, "host");
  const std::optional<std::string> path = param(p, "path");
  Json header = Json::object();
  // A missing "headerType" compares unequal to "http", so it takes the plain branch too.
  if (param(p, "headerType") != "http") {
    header["type"] = "none";
  } else if (host && path && host->empty() && path->empty()) {
    // Both options are present but empty, as in "host=&path=": only the type is written, with no
    // request block. If either is missing altogether, the branch below builds a request with
    // defaults.
    header["type"] = "http";
  } else {
    Json hosts = host ? splitAtCommas(*host) : Json::array();
    // The first host doubles as the TLS name, so "a.com,b.com" gives "a.com". It has to be read
    // before the list is moved into the request headers.
    if (!hosts.empty()) t.serverName = hosts.front().get<std::string>();
    Json request = Json::object();
    request["path"] = path ? splitAtCommas(*path) : Json::array({"/"});
    request["headers"] = httpRequestHeaders(std::move(hosts));
    request["version"] = "1.1";
    request["method"] = "GET";
    header["type"] = "http";
    header["request"] = std::move(request);
  }
  t.settings["header"] = std::move(header);
  return t;
}

// Only the header type and the seed come from the link; the tuning values are fixed. An empty seed
// is left out, since the clean-up would keep an empty text.
Transport kcpTransport(const Params& p) {
  Json s = Json::object();
  s["mtu"] = 1350;
  s["tti"] = 50;
  s["uplinkCapacity"] = 12;
  s["downlinkCapacity"] = 100;
  s["congestion"] = false;
  s["readBufferSize"] = 1;
  s["writeBufferSize"] = 1;
  s["header"] = headerOfType(p);
  if (auto seed = param(p, "seed"); seed && !seed->empty()) s["seed"] = std::move(*seed);
  return {"kcp", "kcpSettings", std::move(s), ""};
}

// The host serves twice, as the "Host" header and as the TLS name for links without "sni". The "/"
// default applies to a missing path; one given as empty stays empty.
Transport wsTransport(const Params& p) {
  const std::string host = paramOr(p, "host", "");
  Json s = Json::object();
  s["path"] = paramOr(p, "path", "/");
  s["headers"] = Json::object({{"Host", host}});
  return {"ws", "wsSettings", std::move(s), host};
}

// The core reads HTTP/2 options from "httpSettings" and its "path" as one
// text; under any other name or shape the link's host and path would be lost.
Transport h2Transport(const Params& p) {
  const std::optional<std::string> host = param(p, "host");
  Json s = Json::object();
  // A given host always becomes a list, even with one name; without one the member is an empty
  // text. The front() below is reached only for the list, which is never empty.
  s["host"] = host ? splitAtCommas(*host) : Json("");
  s["path"] = paramOr(p, "path", "/");
  std::string serverName = host ? s["host"].front().get<std::string>() : "";
  return {"h2", "httpSettings", std::move(s), std::move(serverName)};
}

Transport quicTransport(const Params& p) {
  Json s = Json::object();
  s["security"] = paramOr(p, "quicSecurity", "none");
  s["key"] = paramOr(p, "key", "");
  s["header"] = headerOfType(p);
  return {"quic", "quicSettings", std::move(s), ""};
}

Transport grpcTransport(const Params& p) {
  Json s = Json::object();
  s["serviceName"] = paramOr(p, "serviceName", "");
  // A missing "mode" compares unequal to "multi" and gives false, as does any other value.
  s["multiMode"] = param(p, "mode") == "multi";
  if (auto authority = param(p, "authority"); authority && !authority->empty()) {
    s["authority"] = std::move(*authority);
  }
  // The "host" option has no place in the gRPC settings; it is passed on just as the fallback TLS
  // name.
  return {"grpc", "grpcSettings", std::move(s), paramOr(p, "host", "")};
}

Transport xhttpTransport(const Params& p) {
  const std::string host = paramOr(p, "host", "");
  Json s = Json::object();
  s["host"] = host;
  s["mode"] = paramOr(p, "mode", "auto");
  s["path"] = nonEmptyPath(p);
  // The object is taken over whole, with whatever the link put in it. The final clean-up goes
  // through it as well, which is how members such as "allowInsecure" are removed from it.
  if (auto extra = extraObject(p)) s["extra"] = std::move(*extra);
  return {"xhttp", "xhttpSettings", std::move(s), host};
}

Transport httpUpgradeTransport(const Params& p) {
  const std::string host = paramOr(p, "host", "");
  Json s = Json::object();
  s["path"] = nonEmptyPath(p);
  s["host"] = host;
  if (auto extra = extraObject(p)) {
    if (auto headers = upgradeHeaders(*extra)) s["headers"] = std::move(*headers);
  }
  return {"httpupgrade", "httpupgradeSettings", std::move(s), host};
}

// Expects `type` in lower case, as streamSettingsFrom passes it. Aliases end up under one network
// name: "mkcp" becomes "kcp", "websocket" becomes "ws" and "http" becomes "h2".
Transport transportFor(const std::string& type, const Params& p) {
  if (type == "tcp") return tcpTransport(p);
  if (type == "raw") {
    // The same HTTP disguise as tcp; only the names differ.
    Transport t = tcpTransport(p);
    t.network = "raw";
    t.member = "rawSettings";
    return t;
  }
  if (type == "kcp" || type == "mkcp") return kcpTransport(p);
  if (type == "ws" || type == "websocket") return wsTransport(p);
  if (type == "h2" || type == "http") return h2Transport(p);
  if (type == "quic") return quicTransport(p);
  if (type == "grpc") return grpcTransport(p);
  if (type == "xhttp") return xhttpTransport(p);
  if (type == "httpupgrade" || type == "http_upgrade") return httpUpgradeTransport(p);
  // An unknown network is not refused: its name goes into the document without a settings block,
  // and the null member tells streamSettingsFrom to write none.
  return {type, nullptr, Json(), ""};
}

// ---- Stream settings ----

// The same block serves TLS and REALITY; Shadowsocks links carry no
// fingerprint or REALITY keys.
Json securityBlock(const Params& p, bool vless, const std::string& serverNameFallback) {
  Json s = Json::object();
  // The fallback is used only when "sni" is missing. A link with "sni=" keeps an empty server name
  // even if the transport offered a host.
  s["serverName"] = paramOr(p, "sni", serverNameFallback);
  // Without the empty check "alpn=" would become [""], which the clean-up keeps because the list
  // has an entry.
  if (auto alpn = param(p, "alpn"); alpn && !alpn->empty()) s["alpn"] = splitAtCommas(*alpn);
  if (auto fp = param(p, "fp"); vless && fp) s["fingerprint"] = std::move(*fp);
  s["show"] = false;
  if (vless) {
    s["publicKey"] = paramOr(p, "pbk", "");
    s["shortId"] = paramOr(p, "sid", "");
    s["spiderX"] = paramOr(p, "spx", "");
  }
  if (auto pin = eitherParam(p, "pcs", "pinnedPeerCertSha256")) {
    s["pinnedPeerCertSha256"] = std::move(*pin);
  }
  if (auto name = eitherParam(p, "vcn", "verifyPeerCertByName")) {
    s["verifyPeerCertByName"] = std::move(*name);
  }
  return s;
}

// What only one of the two securities reads: ECH keys for TLS, the
// post-quantum signature check for REALITY.
void addSecurityOnly(Json& block, const Params& p, bool reality) {
  if (reality) {
    if (auto key = param(p, "pqv"); key && !key->empty()) block["mldsa65Verify"] = std::move(*key);
  } else if (auto ech = param(p, "ech"); ech && !ech->empty()) {
    block["echConfigList"] = std::move(*ech);
  }
}

// None when the link names an empty transport.
std::optional<Json> streamSettingsFrom(const Params& p, bool vless) {
  // Lower-casing lets "type=WS" select the ws transport. A missing type means tcp, while "type="
  // is present and empty and is refused on the next line.
  const std::string type = toLowerAscii(paramOr(p, "type", "tcp"));
  if (type.empty()) return std::nullopt;
  Transport t = transportFor(type, p);
  const std::string security = paramOr(p, "security", "");
  Json s = Json::object();
  s["network"] = t.network;
  s["security"] = security;
  // Moves out the settings alone; t.serverName is still needed for the security block below.
  if (t.member) s[t.member] = std::move(t.settings);
  if (security == "tls" || security == "reality") {
    Json block = securityBlock(p, vless, t.serverName);
    addSecurityOnly(block, p, security == "reality");
    // Both securities share one block shape, and the value of `security` decides which member it
    // is stored under.
    s[security == "tls" ? "tlsSettings" : "realitySettings"] = std::move(block);
  }
  return s;
}

// ---- Shadowsocks ----

std::string percentDecodedPart(std::string_view raw) {
  // Strict decoding comes first. Text it refuses goes to the lenient decoder, so one bad escape in
  // a name or password does not cost the whole link.
  if (auto decoded = percentDecode(raw)) return std::move(*decoded);
  return percentDecodeLenient(raw, false);
}

// Base64 (either alphabet, padding optional) of UTF-8 text, or none.
std::optional<std::string> base64Text(std::string text) {
  // Restores the padding that links often omit: 10 characters leave a remainder of 2 and get two
  // "=", while a multiple of 4 gets none.
  text.append((4 - text.size() % 4) % 4, '=');
  std::optional<std::string> decoded = base64Decode(text);
  // Text that was never base64 can still decode to arbitrary bytes. The UTF-8 check turns much of
  // that away, so the caller can fall back to the plain text.
  if (!decoded || !isValidUtf8(*decoded)) return std::nullopt;
  return decoded;
}

std::optional<int> decimalPort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked after every digit, so the value never exceeds 655359 before it is refused and a long
    // run of digits cannot overflow the int.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return value;
}

// "method:password"; false when there is no method.
bool splitCredentials(std::string_view text, ShadowsocksLink& s) {
  // The first colon splits, so a password may hold more of them: "m:a:b" gives method "m" and
  // password "a:b". An empty password is accepted.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  s.method = text.substr(0, colon);
  s.password = text.substr(colon + 1);
  return true;
}

// "host", "host:port", "[v6]" or "[v6]:port", with any "/" or query already
// cut off.
bool readHostPort(std::string_view text, ShadowsocksLink& s) {
  std::string_view host = text;
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    // The brackets must hold an IPv6 literal, and they are left out of the stored host.
    if (close == std::string_view::npos || !isIpv6Literal(text.substr(1, close - 1))) return false;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      // After the closing bracket only a port may follow: "[::1]:8388" passes, while "[::1]8388"
      // and "[::1]:" are refused.
      if (!rest.starts_with(':')) return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // A second colon means an IPv6 address without brackets, where the port cannot be told apart:
    // "::1" would split into host ":" and port "1".
    if (port.empty() || host.find(':') != std::string_view::npos) return false;
  }
  if (host.empty()) return false;
  // A colon with nothing after it was refused above, so an empty port here means none was written,
  // and s.port keeps the value it had.
  if (!port.empty()) {
    const std::optional<int> number = decimalPort(port);
    if (!number) return false;
    s.port = *number;
  }
  s.host = std::string(host);
  return true;
}

// Text up to the first "/" or "?" is the server; a "?" starts the query.
std::string_view cutAtPathOrQuery(std::string_view text, std::string_view& query) {
  const size_t end = text.find_first_of("/?");
  if (end == std::string_view::npos) return text;
  // A query found outside the encoding wins over one inside it. For "h:8388/?type=ws" the server
  // is "h:8388" and the query, if none was set before, is "type=ws".
  if (const size_t q = text.find('?', end); q != std::string_view::npos && query.empty()) {
    query = text.substr(q + 1);
  }
  return text.substr(0, end);
}

// Starts from a fresh object, so a refused link carries none of the fields read before the
// failure.
ShadowsocksLink refusedLink(std::string reason) {
  ShadowsocksLink s;
  s.error = std::move(reason);
  return s;
}

// Both forms of the link: "userinfo@host:port[/][?query]" with the user part
// in base64 or percent-encoded, and base64 of "method:password@host:port" that
// may carry a query inside or outside the encoding.
ShadowsocksLink readShadowsocksLinkImpl(std::string_view link) {
  link = trimWhitespace(link);
  if (!link.starts_with(kSsPrefix)) return refusedLink("not an ss:// link");
  std::string_view rest = link.substr(kSsPrefix.size());
  ShadowsocksLink s;
  // The tag is cut off first, since it may hold "?" or "@" that would mislead the searches below.
  // The query goes next for the same reason.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    s.tag = percentDecodedPart(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // Declared out here because `server` and `query` may be views into it; it has to outlive both
  // until they are copied into the result.
  std::string decodedLegacy;
  std::string_view server;
  // The last "@" separates the server, so an unescaped "@" in the password stays with the user
  // part.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string user = percentDecodedPart(rest.substr(0, at));
    const std::optional<std::string> decoded = base64Text(user);
    // A user part that does not decode as base64 is read as plain "method:password".
    if (!splitCredentials(decoded ? *decoded : user, s)) {
      return refusedLink("the link names no cipher");
    }
    server = rest.substr(at + 1);
    if (server.ends_with('/')) server.remove_suffix(1);
  } else {
    std::string_view body = rest;
    if (body.ends_with('/')) body.remove_suffix(1);
    // Percent-decoding comes before base64 because the padding may be escaped, with "%3D" standing
    // for "=".
    std::optional<std::string> decoded = base64Text(percentDecodedPart(body));
    if (!decoded) return refusedLink("the link is not valid base64");
    decodedLegacy = std::move(*decoded);
    std::string_view text = decodedLegacy;
    const size_t dat = text.rfind('@');
    if (dat == std::string_view::npos) return refusedLink("the link names no server");
    if (!splitCredentials(text.substr(0, dat), s)) return refusedLink("the link names no cipher");
    server = cutAtPathOrQuery(text.substr(dat + 1), query);
  }
  if (!readHostPort(server, s)) return refusedLink("the link's server address is not valid");
  // Still percent-encoded at this point; pluginOf and convert each parse it again through a
  // made-up URI.
  s.query = std::string(query);
  return s;
}

// The plugin a link asks for, decoded, or empty.
std::string pluginOf(std::string_view query) {
  // The host "h" is a filler that gives the URI parser something to accept, so that its query
  // splitting and decoding can be reused.
  const std::optional<Uri> uri = Uri::parse("ss://h/?" + std::string(query));
  if (!uri) return {};
  for (auto& [name, value] : uri->queryItems()) {
    // Takes the first plugin that is not empty, so a repeated "plugin=" with no value cannot hide
    // the one that was asked for.
    if (name == "plugin" && !value.empty()) return value;
  }
  return {};
}

// ---- The document ----

Json vlessSettings(const Uri& uri, const Params& p) {
  Json user = Json::object();
  // A link without a user part gets an empty id and is not refused here.
  user["id"] = uri.userInfo.value_or("");
  user["security"] = "auto";
  user["level"] = 8;
  user["encryption"] = paramOr(p, "encryption", "none");
  user["flow"] = paramOr(p, "flow", "");
  Json server = Json::object();
  server["address"] = uri.host;
  // A link without a port is taken to mean 443.
  server["port"] = uri.port.value_or(443);
  server["users"] = Json::array({std::move(user)});
  return Json::object({{"vnext", Json::array({std::move(server)})}});
}

Json shadowsocksSettings(const ShadowsocksLink& ss) {
  Json server = Json::object();
  server["address"] = ss.host;
  server["method"] = ss.method;
  server["ota"] = false;
  server["password"] = ss.password;
  server["port"] = ss.port;
  server["level"] = 8;
  return Json::object({{"servers", Json::array({std::move(server)})}});
}

Json socksInbound() {
  Json inbound = Json::object();
  inbound["tag"] = "in_proxy";
  inbound["port"] = 10807;
  inbound["protocol"] = "socks";
  // The inbound asks for no password, so listening on the loopback address is what keeps other
  // devices on the network from using it.
  inbound["listen"] = "127.0.0.1";
  inbound["settings"] = Json::object({{"auth", "noauth"}, {"udp", true}, {"userLevel", 8}});
  inbound["sniffing"] = Json::object({{"enabled", true},
                                      {"destOverride", Json::array({"http", "tls", "quic"})},
                                      {"metadataOnly", false}});
  return inbound;
}

Json documentAround(Json proxy) {
  Json doc = Json::object();
  doc["log"] =
      Json::object({{"access", ""}, {"error", ""}, {"loglevel", "error"}, {"dnsLog", false}});
  doc["inbounds"] = Json::array({socksInbound()});
  Json direct = Json::object({{"tag", "direct"},
                              {"protocol", "freedom"},
                              {"settings", Json::object({{"domainStrategy", "AsIs"}})}});
  Json blackhole = Json::object({{"tag", "blackhole"}, {"protocol", "blackhole"}});
  // The proxy has to stay first: Xray sends traffic that no routing rule matches to the first
  // outbound, and the routing below has no rules.
  doc["outbounds"] = Json::array({std::move(proxy), std::move(direct), std::move(blackhole)});
  doc["routing"] = Json::object({{"domainStrategy", "AsIs"}});
  return doc;
}

// ---- Clean-up ----

bool keepCleaned(Json& value);

// The lower-case name that newer cores expect for a member, or empty when it
// keeps its own. The old spelling stays when both are present, so nothing is
// overwritten.
std::string_view newNameOf(const std::string& key, const Json::object_t& members) {
  // Pairs of old and new spelling. Each new name occurs once, so two renamed members cannot end up
  // under the same name.
  static constexpr std::pair<std::string_view, std::string_view> kRenames[] = {
      {"xHTTPSettings", "xhttpSettings"},
      {"httpUpgradeSettings", "httpupgradeSettings"},
      {"splitHTTPSettings", "splithttpSettings"},
  };
  for (const auto& [from, to] : kRenames) {
    if (key == from && members.find(std::string(to)) == members.end()) return to;
  }
  return {};
}

// Works in place and rebuilds an object only when a member goes or is
// renamed, which a document made from a link rarely needs.
void cleanObject(Json::object_t& members) {
  bool reshape = false;
  // The first pass only marks and edits values. Erasing here would shift the remaining members
  // under the loop, as an ordered_json object keeps them in a vector.
  for (auto& [key, value] : members) {
    // Certificate checks must never be switched off by a link.
    if (key == "allowInsecure" || !keepCleaned(value)) {
      value = nullptr;  // a kept value is never null, so this marks it
      reshape = true;
    } else if (key == "network" && value.is_string()) {
      // Applies at any depth, so a "network" nested inside the link's extra options is lowered
      // too.
      value = toLowerAscii(value.get_ref<const std::string&>());
    }
    reshape = reshape || !newNameOf(key, members).empty();
  }
  if (!reshape) return;
  Json::object_t kept;
  for (auto& [key, value] : members) {
    if (value.is_null()) continue;
    // Moving values out leaves the keys of `members` in place, so newNameOf gives the same answer
    // here as in the first pass.
    const std::string_view newName = newNameOf(key, members);
    kept.emplace(newName.empty() ? key : std::string(newName), std::move(value));
  }
  members = std::move(kept);
}

void cleanArray(Json::array_t& items) {
  size_t kept = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!keepCleaned(items[i])) continue;
    // Closes the gaps while keeping the order: for [a, null, b] the b moves into slot 1, and the
    // erase below cuts the list to two entries.
    if (kept != i) items[kept] = std::move(items[i]);
    ++kept;
  }
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
}

// Cleans `value` in place; false when it is to be left out.
bool keepCleaned(Json& value) {
  if (value.is_object()) {
    cleanObject(value.get_ref<Json::object_t&>());
  } else if (value.is_array()) {
    cleanArray(value.get_ref<Json::array_t&>());
  } else {
    // Only null goes. An empty text, false and 0 are real values and stay.
    return !value.is_null();
  }
  // Tested after the children are cleaned, so emptiness travels upwards: {"a":{"b":null}} loses b,
  // then a, and is then left out itself.
  return !value.empty();
}

// ---- Conversion ----

XrayDocumentResult failure(const char* message) { return {Json(), message}; }

XrayDocumentResult convert(std::string_view link) {
  // Trimming comes before the line-break check, so a newline pasted at the end does no harm while
  // one inside the link is refused.
  link = trimWhitespace(link);
  const bool vless = link.starts_with(kVlessPrefix);
  if ((!vless && !link.starts_with(kSsPrefix)) ||
      link.find_first_of("\r\n") != std::string_view::npos) {
    return failure(kInvalidUrl);
  }
  std::optional<Uri> uri;
  ShadowsocksLink ss;
  if (vless) {
    uri = Uri::parse(link);
  } else {
    ss = readShadowsocksLinkImpl(link);
    if (!ss.ok()) return failure(kInvalidUrl);
    // Without a plugin the server refuses us; better said now than at connect.
    if (!pluginOf(ss.query).empty()) return failure(kPluginRefused);
    // Gives the Shadowsocks query the same parsing as a vless link. Server and credentials come
    // from `ss`, so the filler host never reaches the document.
    uri = Uri::parse("ss://h/?" + ss.query);
  }
  if (!uri) return failure(kInvalidUrl);
  const Params params = readParams(*uri);

  Json proxy = Json::object();
  proxy["tag"] = "proxy";
  proxy["protocol"] = vless ? "vless" : "shadowsocks";
  proxy["settings"] = vless ? vlessSettings(*uri, params) : shadowsocksSettings(ss);
  // A Shadowsocks link without options gets bare tcp with no settings block. A vless link always
  // takes the full path, where the missing type defaults to tcp.
  if (vless || !params.empty()) {
    std::optional<Json> stream = streamSettingsFrom(params, vless);
    if (!stream) return failure(kEmptyNetwork);
    proxy["streamSettings"] = std::move(*stream);
  } else {
    proxy["streamSettings"] = Json::object({{"network", "tcp"}, {"security", ""}});
  }
  proxy["mux"] = Json::object({{"enabled", false}, {"concurrency", 8}});

  Json doc = documentAround(std::move(proxy));
  // Runs once everything is in place, so it also covers what the link supplied. The result is
  // ignored because the document itself always keeps members.
  keepCleaned(doc);
  return {std::move(doc), ""};
}

}  // namespace

XrayDocumentResult shareLinkToXrayDocument(std::string_view link) {
  try {
    return convert(link);
  } catch (const std::exception&) {  // nlohmann and allocation failures stay in here
    return failure(kInvalidUrl);
  }
}

XrayConfigResult shareLinkToXrayConfig(std::string_view link) {
  try {
    XrayDocumentResult result = shareLinkToXrayDocument(link);
    if (!result.ok()) return {"", std::move(result.error)};
    // The link's values may hold bytes that are not UTF-8. The replace handler writes a substitute
    // character for them, where the default would throw.
    return {result.document.dump(2, ' ', false, Json::error_handler_t::replace), ""};
  } catch (const std::exception&) {
    return {"", kInvalidUrl};
  }
}

ShadowsocksLink readShadowsocksLink(std::string_view link) {
  try {
    ShadowsocksLink s = readShadowsocksLinkImpl(link);
    if (s.ok()) {
      // convert refuses plugins with a fixed message; here the plugin is named for the reader of
      // the error.
      if (std::string plugin = pluginOf(s.query); !plugin.empty()) {
        // The name ends at the first ";", where the plugin's options begin: "obfs-local;obfs=http"
        // gives "obfs-local". Without a ";" the whole text is the name.
        const std::string name = plugin.substr(0, plugin.find(';'));
        return refusedLink("Shadowsocks plugins (" + name + ") are not supported");
      }
    }
    return s;
  } catch (const std::exception&) {
    return refusedLink("not an ss:// link");
  }
}

std::optional<std::string> baseXrayConfig(std::string_view link) {
  XrayConfigResult converted = shareLinkToXrayConfig(link);
  // The reason for a failure is dropped here; a caller that needs it has to use
  // shareLinkToXrayConfig.
  if (!converted.ok()) return std::nullopt;
  return std::move(converted.config);
}

}  // namespace orvu
