/*
 * Turns an Xray JSON configuration into one that a local tunnel can run, by editing the parsed
 * document in place. Pinning comes first: the host name of the remote server is swapped for an
 * IPv4 address and that address is reported. Preparation then sets DNS, logging, outbounds,
 * inbounds and routing, and uses the reported address for a rule that sends server traffic out
 * directly. The functions that take text parse it, run the document versions and encode the
 * result; when parsing fails or an exception is thrown, they hand back the text they were given.
 */
#include "core/tunnel_config.h"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <utility>

#include "core/json_depth.h"
#include "core/uri.h"

namespace orvu {
namespace {

using Json = nlohmann::ordered_json;

// Invalid UTF-8 that slipped into a value must not turn into an exception.
std::string encode(const Json& doc, int indent) {
  // Invalid bytes come out as the Unicode replacement character. An indent of -1 writes the
  // document on one line, 2 spreads it over indented lines.
  return doc.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// Text that nests too deeply and text that is not JSON both give a discarded value. That is not an
// object, so the is_object() checks in the document functions reject it without a separate error
// path.
Json parseDocument(std::string_view text) {
  if (nestsDeeperThan(text)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// A value of another type, such as a number, is not blank, so callers leave it in place.
bool isBlankText(const Json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// The first entry of an outbound's settings list (the first of `lists` it
// has), when that entry is an object whose `field` is a non-empty string.
Json* firstEntryWith(Json& outbound, std::initializer_list<const char*> lists, const char* field) {
  // The result points into the document. It stays valid only while the settings list and the
  // outbounds array around it are not resized.
  if (!outbound.is_object()) return nullptr;
  auto settings = outbound.find("settings");
  if (settings == outbound.end() || !settings->is_object()) return nullptr;
  auto list = settings->end();
  for (const char* name : lists) {
    list = settings->find(name);
    // The first name that exists decides, even if its value turns out to be unusable: with
    // "vnext": [] next to a filled "servers", the result is null.
    if (list != settings->end()) break;
  }
  if (list == settings->end() || !list->is_array() || list->empty()) return nullptr;
  Json& entry = list->front();
  if (!entry.is_object()) return nullptr;
  auto value = entry.find(field);
  if (value == entry.end() || !value->is_string() || value->get_ref<const std::string&>().empty())
    return nullptr;
  return &entry;
}

// The first server of an outbound, or null when it does not carry a usable
// address.
Json* firstServer(Json& outbound) {
  return firstEntryWith(outbound, {"vnext", "servers"}, "address");
}

// The tag has to be exactly "proxy", the one the routing rules send traffic to. The object check
// must come first because value() throws on other types.
Json* proxyServer(Json& outbound) {
  if (!outbound.is_object() || outbound.value("tag", Json()) != "proxy") return nullptr;
  return firstServer(outbound);
}

bool isWireGuardProxy(const Json& outbound) {
  return outbound.is_object() && outbound.value("tag", Json()) == "proxy" &&
         outbound.value("protocol", Json()) == "wireguard";
}

// The outbound that a WireGuard outbound is dialled through, when that one
// carries a server of its own.
Json* dialerOutbound(Json& outbounds, const Json& wireGuard) {
  auto stream = wireGuard.find("streamSettings");
  if (stream == wireGuard.end() || !stream->is_object()) return nullptr;
  auto sockopt = stream->find("sockopt");
  if (sockopt == stream->end() || !sockopt->is_object()) return nullptr;
  auto dialer = sockopt->find("dialerProxy");
  if (dialer == sockopt->end() || !dialer->is_string() ||
      dialer->get_ref<const std::string&>().empty())
    return nullptr;
  // The outbound itself is recognised by its address in memory, so `wireGuard` must be a reference
  // into `outbounds` and not a copy. If an outbound has the right tag but no usable server, the
  // search goes on to later ones with the same tag.
  for (Json& other : outbounds) {
    if (&other == &wireGuard || !other.is_object() || other.value("tag", Json()) != *dialer)
      continue;
    if (firstServer(other)) return &other;
  }
  return nullptr;
}

// The "endpoint" member of the first peer, when it is a non-empty string.
Json* firstPeerEndpoint(Json& wireGuard) {
  Json* peer = firstEntryWith(wireGuard, {"peers"}, "endpoint");
  return peer ? &(*peer)["endpoint"] : nullptr;
}

// "host:port" split at the last colon; an IPv6 host is written in brackets.
std::optional<std::pair<std::string, std::string>> splitEndpoint(const std::string& text) {
  // "[2001:db8::1]:2408" gives "2001:db8::1" and "2408". Without brackets, "2001:db8::1:2408" is
  // refused, since the last colon could belong to the address. The port only has to be non-empty;
  // it is not checked to be a number.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos)
    return std::nullopt;
  return std::make_pair(host, text.substr(colon + 1));
}

// The first IPv4 literal the resolver gives for `host`. The service routes
// this address around the tunnel, so only a real IPv4 literal will do,
// whatever the resolver handed back.
std::optional<std::string> resolveIpv4(const std::string& host, const Ipv4Resolver& resolve) {
  // A missing resolver counts as a lookup that found nothing.
  if (!resolve) return std::nullopt;
  for (const std::string& candidate : resolve(host, kServerResolveLimit)) {
    if (isIpv4Literal(candidate)) return candidate;
  }
  return std::nullopt;
}

// Once the address is a number, the TLS name and the WebSocket Host header are
// what still name the server.
void keepNamingServer(Json& outbound, const std::string& host) {
  // Only settings objects that already exist are filled in, and a name that is already set wins
  // over `host`. Nothing is created for a stream without TLS or headers.
  auto stream = outbound.find("streamSettings");
  if (stream == outbound.end() || !stream->is_object()) return;
  for (const char* key : {"tlsSettings", "realitySettings"}) {
    auto security = stream->find(key);
    if (security == stream->end() || !security->is_object()) continue;
    auto name = security->find("serverName");
    if (name == security->end() || isBlankText(*name)) (*security)["serverName"] = host;
  }
  auto ws = stream->find("wsSettings");
  if (ws == stream->end() || !ws->is_object()) return;
  auto headers = ws->find("headers");
  if (headers == ws->end() || !headers->is_object()) return;
  auto hostHeader = headers->find("Host");
  if (hostHeader == headers->end() || isBlankText(*hostHeader)) (*headers)["Host"] = host;
}

// `server` must be an entry inside `outbound`. The name is copied out before the address is
// overwritten, because keepNamingServer() still needs it afterwards. A literal address is reported
// without any edit; a failed lookup gives an empty result and leaves the document as it was.
PinResult pinOutboundServer(Json& outbound, Json& server, const Ipv4Resolver& resolve) {
  const std::string host = server["address"].get<std::string>();
  if (isIpv4Literal(host) || isIpv6Literal(host)) return {host, false};
  const std::optional<std::string> ip = resolveIpv4(host, resolve);
  if (!ip) return {};
  server["address"] = *ip;
  keepNamingServer(outbound, host);
  return {ip, true};
}

// Matchers within one rule must all hold for it to apply, so a further matcher narrows the rule.
Json rule(std::initializer_list<std::pair<const char*, Json>> matchers, const char* outboundTag) {
  Json r = Json::object();
  r["type"] = "field";
  for (const auto& [key, value] : matchers) r[key] = value;
  r["outboundTag"] = outboundTag;
  return r;
}

// A host route names one address; an IPv6 one needs its own full prefix.
std::optional<std::string> serverCidr(const std::optional<std::string>& serverIp) {
  if (!serverIp) return std::nullopt;
  if (isIpv4Literal(*serverIp)) return *serverIp + "/32";
  if (isIpv6Literal(*serverIp)) return *serverIp + "/128";
  return std::nullopt;
}

// The member moved out of the document when it has the given type, else an
// empty value of that type; the caller stores the result back.
Json takeIf(Json& doc, const char* key, Json::value_t type) {
  // Moving leaves a null behind under the same key. Storing the result back therefore keeps the
  // member's place in the ordered document.
  auto it = doc.find(key);
  if (it != doc.end() && it->type() == type) return std::move(*it);
  return Json(type);
}

// The "block" outbound has to exist because prepareRouting() names it in its rules. One that is
// already there is kept as it is.
void prepareOutbounds(Json& doc) {
  Json outbounds = takeIf(doc, "outbounds", Json::value_t::array);
  bool hasBlock = false;
  for (const Json& o : outbounds) {
    if (o.is_object() && o.value("tag", Json()) == "block") hasBlock = true;
  }
  if (!hasBlock) {
    outbounds.push_back(
        {{"tag", "block"}, {"protocol", "blackhole"}, {"settings", Json::object()}});
  }
  for (Json& o : outbounds) {
    if (!o.is_object()) continue;
    auto stream = o.find("streamSettings");
    if (stream != o.end() && stream->is_object()) forceHttp11Alpn(*stream);
  }
  doc["outbounds"] = std::move(outbounds);
}

// The "freedom" protocol is not in this list, so applyTlsFragment() does not make the outbound
// from fragmentOutbound() dial through itself.
bool isProxyProtocol(const Json& outbound) {
  auto protocol = outbound.find("protocol");
  if (protocol == outbound.end() || !protocol->is_string()) return false;
  const std::string name = toLowerAscii(protocol->get_ref<const std::string&>());
  return name == "vless" || name == "vmess" || name == "trojan" || name == "shadowsocks";
}

// The stream settings of an outbound whose handshake is TLS or REALITY.
Json* tlsStream(Json& outbound) {
  if (!outbound.is_object() || !isProxyProtocol(outbound)) return nullptr;
  auto stream = outbound.find("streamSettings");
  if (stream == outbound.end() || !stream->is_object()) return nullptr;
  auto security = stream->find("security");
  if (security == stream->end() || !security->is_string()) return nullptr;
  const std::string name = toLowerAscii(security->get_ref<const std::string&>());
  return name == "tls" || name == "reality" ? &*stream : nullptr;
}

// What the core's freedom outbound reads as "split the first TLS record"
// (since Xray 1.8.3; other cores ignore the member and dial as usual).
Json fragmentOutbound() {
  return {
      {"tag", kFragmentTag},
      {"protocol", "freedom"},
      {"settings",
       {{"fragment", {{"packets", "tlshello"}, {"length", "100-200"}, {"interval", "10-20"}}}}}};
}

// Sniffing reads the host name from the start of an HTTP or TLS connection, which lets domain
// rules match connections that arrive with only an IP address.
Json tunnelSniffing() { return {{"enabled", true}, {"destOverride", {"http", "tls"}}}; }

void prepareInbounds(Json& doc) {
  Json inbounds = takeIf(doc, "inbounds", Json::value_t::array);
  bool hasSocks = false;
  for (Json& in : inbounds) {
    if (!in.is_object() || in.value("protocol", Json()) != "socks") continue;
    hasSocks = true;
    // Loopback keeps the SOCKS port reachable from this device only, whatever address the
    // configuration asked for.
    in["listen"] = "127.0.0.1";
    in["port"] = kTunnelSocksPort;
    // Routing selects inbounds by tag, so one without a tag would miss the rules that
    // prepareRouting() adds.
    if (in.value("tag", Json()).is_null()) in["tag"] = "socks-in";
    // Starting from the existing settings keeps members such as accounts. An "auth" that is set,
    // for instance "password", also stays; UDP is switched on regardless.
    Json settings =
        in.contains("settings") && in["settings"].is_object() ? in["settings"] : Json::object();
    settings["udp"] = true;
    if (settings.value("auth", Json()).is_null()) settings["auth"] = "noauth";
    in["settings"] = std::move(settings);
    in["sniffing"] = tunnelSniffing();
  }
  if (!hasSocks) {
    inbounds.push_back({{"tag", "socks-in"},
                        {"listen", "127.0.0.1"},
                        {"port", kTunnelSocksPort},
                        {"protocol", "socks"},
                        {"settings", {{"udp", true}, {"auth", "noauth"}}},
                        {"sniffing", tunnelSniffing()}});
  }
  doc["inbounds"] = std::move(inbounds);
}

// Must run after prepareInbounds(), whose tags it collects. Members of "routing" other than the
// strategy and the rules are kept.
void prepareRouting(Json& doc, const std::optional<std::string>& serverIp,
                    const TunnelOptions& options) {
  Json routing = takeIf(doc, "routing", Json::value_t::object);
  routing["domainStrategy"] = options.resolveDest ? "IPIfNonMatch" : "AsIs";

  Json inboundTags = Json::array();
  for (const Json& in : doc["inbounds"]) {
    if (!in.is_object()) continue;
    auto tag = in.find("tag");
    // The "api" inbound is left out so that the catch-all rule below does not send its traffic to
    // the proxy.
    if (tag != in.end() && tag->is_string() && *tag != "api") inboundTags.push_back(*tag);
  }

  // The core takes the first rule that matches, so the order here is the policy: blocks come
  // before the configuration's own rules and cannot be overridden by them, while the rules added
  // after those only see what they let pass.
  Json rules = Json::array();
  rules.push_back(rule({{"ip", {"10.253.0.0/24", "224.0.0.0/4", "255.255.255.255/32"}}}, "block"));
  rules.push_back(rule({{"network", "udp"}, {"port", "137,138,1900,5353,3702"}}, "block"));
  if (options.blockAds) rules.push_back(rule({{"domain", {"geosite:category-ads-all"}}}, "block"));
  if (auto own = routing.find("rules"); own != routing.end() && own->is_array()) {
    for (Json& r : *own) rules.push_back(std::move(r));
  }
  if (auto cidr = serverCidr(serverIp)) rules.push_back(rule({{"ip", {*cidr}}}, "direct"));
  // The tag is the one prepareTunnelDocument() gives the "dns" section, so the core's own DNS
  // queries travel through the proxy.
  rules.push_back(rule({{"inboundTag", {"orvu-dns"}}}, "proxy"));
  if (!inboundTags.empty()) {
    rules.push_back(rule({{"inboundTag", inboundTags}, {"ip", {"geoip:private"}}}, "direct"));
    // This covers the whole port range and so has to stay last: a later rule for these inbounds
    // would not be reached.
    rules.push_back(rule({{"inboundTag", inboundTags}, {"port", "0-65535"}}, "proxy"));
  }
  routing["rules"] = std::move(rules);
  doc["routing"] = std::move(routing);
}

}  // namespace

// The first "proxy" outbound with a usable server decides the result. Unusable ones are skipped,
// but a failed lookup ends the search with an empty result. `rewritten` is true only when the
// document was changed.
PinResult pinServerIpInDocument(nlohmann::ordered_json& doc, const Ipv4Resolver& resolve) {
  if (!doc.is_object()) return {};
  auto outbounds = doc.find("outbounds");
  if (outbounds == doc.end() || !outbounds->is_array()) return {};

  for (Json& outbound : *outbounds) {
    if (isWireGuardProxy(outbound)) {
      // Dialled through another outbound (detour): that server is what must
      // stay reachable outside the tunnel.
      if (Json* dialer = dialerOutbound(*outbounds, outbound))
        return pinOutboundServer(*dialer, *firstServer(*dialer), resolve);
      // Otherwise (full) the only remote peer is the WireGuard endpoint.
      Json* endpoint = firstPeerEndpoint(outbound);
      if (!endpoint) continue;
      const auto parts = splitEndpoint(endpoint->get<std::string>());
      if (!parts) continue;
      const auto& [host, port] = *parts;
      if (isIpv4Literal(host) || isIpv6Literal(host)) return {host, false};
      const std::optional<std::string> ip = resolveIpv4(host, resolve);
      if (!ip) return {};
      *endpoint = *ip + ":" + port;
      return {ip, true};
    }
    Json* server = proxyServer(outbound);
    if (!server) continue;
    return pinOutboundServer(outbound, *server, resolve);
  }
  return {};
}

// The text is encoded again only after a rewrite; otherwise the caller gets its own bytes back,
// formatting included.
PinnedConfig pinServerIp(std::string_view config, const Ipv4Resolver& resolve) {
  PinnedConfig unchanged{std::string(config), std::nullopt};
  try {
    Json doc = parseDocument(config);
    const PinResult pinned = pinServerIpInDocument(doc, resolve);
    if (!pinned.rewritten) return {std::string(config), pinned.serverIp};
    return {encode(doc, -1), pinned.serverIp};
  } catch (const std::exception&) {
    return unchanged;
  }
}

// "dns" and "log" are replaced as a whole. Returns false, with nothing changed, when the document
// is not an object.
bool prepareTunnelDocument(nlohmann::ordered_json& doc, const std::optional<std::string>& serverIp,
                           const TunnelOptions& options) {
  if (!doc.is_object()) return false;
  const std::string remote = options.remoteDns.empty() ? kDefaultRemoteDns : options.remoteDns;
  doc["dns"] = {{"servers", {remote, "https://8.8.8.8/dns-query"}},
                {"queryStrategy", "UseIPv4"},
                {"tag", "orvu-dns"}};
  doc["log"] = {{"loglevel", "warning"}};
  if (options.tlsFragment) applyTlsFragment(doc);
  prepareOutbounds(doc);
  prepareInbounds(doc);
  prepareRouting(doc, serverIp, options);
  return true;
}

// Works without a server address too; the direct rule for the server is then missing.
std::string prepareTunnelConfig(std::string_view config, const std::optional<std::string>& serverIp,
                                const TunnelOptions& options) {
  try {
    Json doc = parseDocument(config);
    if (!prepareTunnelDocument(doc, serverIp, options)) return std::string(config);
    return encode(doc, 2);
  } catch (const std::exception&) {
    return std::string(config);
  }
}

// Parses once for both steps. Unlike prepareTunnelConfig(), it does not prepare a configuration
// whose server address is unknown: the text comes back unchanged with an empty `serverIp`.
PinnedConfig pinAndPrepareTunnelConfig(std::string_view config, const Ipv4Resolver& resolve,
                                       const TunnelOptions& options) {
  try {
    Json doc = parseDocument(config);
    const PinResult pinned = pinServerIpInDocument(doc, resolve);
    if (!pinned.serverIp || !prepareTunnelDocument(doc, pinned.serverIp, options)) {
      return {std::string(config), pinned.serverIp};
    }
    return {encode(doc, 2), pinned.serverIp};
  } catch (const std::exception&) {
    return {std::string(config), std::nullopt};
  }
}

// Returns whether at least one outbound was redirected. A second run adds no second fragment
// outbound, because the existing one is found by its tag.
bool applyTlsFragment(nlohmann::ordered_json& doc) {
  if (!doc.is_object()) return false;
  auto outbounds = doc.find("outbounds");
  if (outbounds == doc.end() || !outbounds->is_array()) return false;
  bool dialled = false;
  bool present = false;
  for (Json& o : *outbounds) {
    if (o.is_object() && o.value("tag", Json()) == kFragmentTag) present = true;
    Json* stream = tlsStream(o);
    if (!stream) continue;
    // A WireGuard outbound that detours through this one keeps its own dialer.
    Json& sockopt = (*stream)["sockopt"];
    // Indexing creates a null member when "sockopt" is absent, which becomes an object here. An
    // existing object keeps its other options, but a previous "dialerProxy" is replaced.
    if (!sockopt.is_object()) sockopt = Json::object();
    sockopt["dialerProxy"] = kFragmentTag;
    dialled = true;
  }
  // Appending waits until the loop is over, since growing the array would invalidate the iterators
  // and the stream pointers.
  if (dialled && !present) outbounds->push_back(fragmentOutbound());
  return dialled;
}

std::string withTlsFragment(std::string_view config) {
  try {
    Json doc = parseDocument(config);
    if (!applyTlsFragment(doc)) return std::string(config);
    return encode(doc, 2);
  } catch (const std::exception&) {
    return std::string(config);
  }
}

// The WebSocket upgrade is an HTTP/1.1 request and fails if TLS negotiates HTTP/2. For network
// "WS", an "alpn" of ["h2", "http/1.1"] becomes ["http/1.1"]; other networks keep theirs.
void forceHttp11Alpn(nlohmann::ordered_json& streamSettings) {
  if (!streamSettings.is_object()) return;
  auto network = streamSettings.find("network");
  if (network == streamSettings.end() || !network->is_string()) return;
  // The core reads the network name case-insensitively.
  const std::string name = toLowerAscii(network->get_ref<const std::string&>());
  if (name != "ws" && name != "websocket") return;
  for (const char* key : {"tlsSettings", "realitySettings"}) {
    auto security = streamSettings.find(key);
    if (security != streamSettings.end() && security->is_object()) {
      (*security)["alpn"] = Json::array({"http/1.1"});
    }
  }
}

}  // namespace orvu
