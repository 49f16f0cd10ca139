/*
 * Checks the passes that turn an Xray JSON document into the one a local SOCKS tunnel runs.
 * Pinning comes first: it finds the proxy's server address, looks a name up through an injected
 * resolver and writes the IPv4 address in its place. Preparation takes that address and rewrites
 * log, DNS, inbounds, outbounds and routing around it. The tests share a sample document and a
 * fake resolver that records its questions, and compare either exact text or parsed JSON. Later
 * groups hold the in-memory and one-pass forms to the text passes, then cover TLS fragmenting and
 * documents whose proxy is WireGuard over WARP.
 */
#include "core/tunnel_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "resolver/ipv4_resolver.h"
#include "core/share_link_converter.h"
#include "core/warp_xray.h"

namespace orvu {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;

// Parsing throws on malformed text, so a typo in a literal fails its test at once. The ordered
// type keeps members as written, and its equality compares their order too, so an expected literal
// must list members in the order the passes leave them.
Json J(std::string_view text) { return Json::parse(text); }

// Answers every name with a fixed list and remembers what it was asked; an
// empty answer stands in for a lookup that timed out.
struct FakeResolver {
  explicit FakeResolver(std::vector<std::string> a) : answer(std::move(a)) {}

  std::vector<std::string> answer;
  std::vector<std::string> hosts;
  std::vector<milliseconds> limits;

  // The returned function holds a pointer to this object, so the resolver must outlive every use
  // of it. Questions pile up in hosts and limits over repeated calls; a test that counts them
  // needs a fresh resolver for each run.
  Ipv4Resolver fn() {
    return [this](const std::string& host, milliseconds limit) {
      hosts.push_back(host);
      limits.push_back(limit);
      return answer;
    };
  }
};

// A document as the share-link conversion makes it for a VLESS server behind
// WebSocket and TLS, with the proxy's address and stream settings swapped in.
std::string keyDocument(const std::string& address, const Json& streamSettings) {
  // Several values here differ on purpose from what preparation writes, so a step that did nothing
  // would show. For example, the SOCKS port is 10807 and must become 10087, and destOverride lists
  // "quic", which must go.
  Json doc = J(R"({
    "log": {"access": "", "error": "", "loglevel": "error", "dnsLog": false},
    "inbounds": [{"tag": "in_proxy", "port": 10807, "protocol": "socks", "listen": "127.0.0.1",
                  "settings": {"auth": "noauth", "udp": true, "userLevel": 8},
                  "sniffing": {"enabled": true, "destOverride": ["http", "tls", "quic"],
                               "metadataOnly": false}}],
    "outbounds": [
      {"tag": "proxy", "protocol": "vless",
       "settings": {"vnext": [{"address": "", "port": 443,
                               "users": [{"id": "0b1c2d3e-0000-4000-8000-000000000001",
                                          "security": "auto", "level": 8,
                                          "encryption": "none", "flow": ""}]}]},
       "streamSettings": {},
       "mux": {"enabled": false, "concurrency": 8}},
      {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "AsIs"}},
      {"tag": "blackhole", "protocol": "blackhole"}],
    "routing": {"domainStrategy": "AsIs"}
  })");
  doc["outbounds"][0]["settings"]["vnext"][0]["address"] = address;
  doc["outbounds"][0]["streamSettings"] = streamSettings;
  // The text is indented by two spaces, while a pinned document is written compactly. A test that
  // expects its input back byte for byte therefore also proves that the document was not parsed
  // and written again.
  return doc.dump(2);
}

// Host and serverName are blank so that pinning has to fill them with the server's name, and alpn
// offers h2 first so that preparation has to cut it down to http/1.1.
const Json kWsTls = J(R"({"network": "ws", "security": "tls",
    "wsSettings": {"path": "/ws", "headers": {"Host": ""}},
    "tlsSettings": {"serverName": "", "alpn": ["h2", "http/1.1"], "fingerprint": "chrome",
                    "show": false, "publicKey": "", "shortId": "", "spiderX": ""}})");

// A stream settings object in, and the one expected out.
struct StreamCase {
  const char* name;
  const char* stream;
  // Compared after parsing, so spacing is free but member order is not: a member that the pass
  // adds belongs at the end of its object.
  const char* expected;
};

// ---- pinServerIp ----

TEST(TunnelConfigPin, LiteralAddressIsReturnedAsWrittenWithoutReencoding) {
  struct Case {
    const char* name;
    std::string config;
    std::string address;
  };
  // Odd spacing and a Shadowsocks "servers" list: any re-encoding would show.
  const Case cases[] = {
      {"ipv4 in vnext", keyDocument("203.0.113.5", kWsTls), "203.0.113.5"},
      {"ipv6 in servers",
       R"({"outbounds":[ {"tag":"proxy","protocol":"shadowsocks",
           "settings":{"servers":[{"address":"2001:db8::7","port":8388}]},
           "streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":""}}} ]})",
       "2001:db8::7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResolver resolver{{"198.51.100.1"}};
    PinnedConfig pinned = pinServerIp(c.config, resolver.fn());
    EXPECT_EQ(pinned.config, c.config);
    EXPECT_EQ(pinned.serverIp, c.address);
    EXPECT_TRUE(resolver.hosts.empty());
  }
}

TEST(TunnelConfigPin, ResolvesTheNameWithinTheLimitAndKeepsItAsTheServerName) {
  FakeResolver resolver{{"198.51.100.20", "198.51.100.21"}};
  PinnedConfig pinned = pinServerIp(keyDocument("vpn.example.com", kWsTls), resolver.fn());

  ASSERT_EQ(resolver.hosts, std::vector<std::string>{"vpn.example.com"});
  // The time limit is part of the contract: one lookup, given 6000 ms.
  EXPECT_EQ(resolver.limits, std::vector<milliseconds>{milliseconds(6000)});
  EXPECT_EQ(pinned.serverIp, "198.51.100.20");

  // The expected document starts out with the IP as its address, then gets the name in the two
  // members that were blank. Both members already exist, so assigning to them keeps their
  // positions, which the text comparison below depends on.
  Json expected = J(keyDocument("198.51.100.20", kWsTls));
  auto& stream = expected["outbounds"][0]["streamSettings"];
  stream["tlsSettings"]["serverName"] = "vpn.example.com";
  stream["wsSettings"]["headers"]["Host"] = "vpn.example.com";
  EXPECT_EQ(pinned.config, expected.dump());  // compact, members in their places
}

// Blank means missing, empty or null for serverName. A value already present wins, since a REALITY
// or CDN setup names a host other than the server. Host is filled only inside an existing headers
// object: with "headers": {} it is added, without headers nothing is created. A security block of
// the wrong type is left as it is.
TEST(TunnelConfigPin, FillsOnlyBlankServerNamesAndHosts) {
  const StreamCase cases[] = {
      {"tls without serverName", R"({"network": "tcp", "tlsSettings": {"show": false}})",
       R"({"network": "tcp", "tlsSettings": {"show": false, "serverName": "vpn.example.com"}})"},
      {"reality with empty serverName",
       R"({"network": "tcp", "realitySettings": {"serverName": "", "publicKey": "k"}})",
       R"({"network": "tcp", "realitySettings": {"serverName": "vpn.example.com", "publicKey": "k"}})"},
      {"reality with its own serverName",
       R"({"network": "tcp", "realitySettings": {"serverName": "www.example.org"}})",
       R"({"network": "tcp", "realitySettings": {"serverName": "www.example.org"}})"},
      {"tls with null serverName", R"({"tlsSettings": {"serverName": null}})",
       R"({"tlsSettings": {"serverName": "vpn.example.com"}})"},
      {"ws with its own Host",
       R"({"network": "ws", "wsSettings": {"headers": {"Host": "cdn.example.net"}}})",
       R"({"network": "ws", "wsSettings": {"headers": {"Host": "cdn.example.net"}}})"},
      {"ws without Host", R"({"network": "ws", "wsSettings": {"path": "/", "headers": {}}})",
       R"({"network": "ws", "wsSettings": {"path": "/", "headers": {"Host": "vpn.example.com"}}})"},
      {"ws without headers", R"({"network": "ws", "wsSettings": {"path": "/"}})",
       R"({"network": "ws", "wsSettings": {"path": "/"}})"},
      {"security block that is not an object", R"({"tlsSettings": "x"})",
       R"({"tlsSettings": "x"})"},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResolver resolver{{"198.51.100.20"}};
    PinnedConfig pinned = pinServerIp(keyDocument("vpn.example.com", J(c.stream)), resolver.fn());
    // Checked first, because without a pinned address the stream settings would stay untouched and
    // the comparison below would fail for a misleading reason.
    ASSERT_EQ(pinned.serverIp, "198.51.100.20");
    EXPECT_EQ(J(pinned.config)["outbounds"][0]["streamSettings"], J(c.expected));
  }
}

// A failed lookup must leave no trace: no address, the same bytes, and no half-filled server
// names. An answer that holds just an empty string, plain words or an IPv6 address counts as no
// answer.
TEST(TunnelConfigPin, WithoutAnAnswerTheDocumentStaysAsItWas) {
  struct Case {
    const char* name;
    std::vector<std::string> answer;
  };
  const Case cases[] = {
      {"timeout or failure", {}},
      {"nothing usable", {"", "not-an-address", "2001:db8::1"}},
  };
  const std::string config = keyDocument("slow.example.com", kWsTls);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResolver resolver{c.answer};
    PinnedConfig pinned = pinServerIp(config, resolver.fn());
    EXPECT_EQ(pinned.config, config);
    EXPECT_FALSE(pinned.serverIp);
    // One question and no second try, so a slow name costs the caller a single time limit.
    EXPECT_EQ(resolver.hosts.size(), 1u);
  }
}

TEST(TunnelConfigPin, SkipsAnswersThatAreNotIpv4Literals) {
  FakeResolver resolver{{"bogus", "198.51.100.30", "198.51.100.31"}};
  PinnedConfig pinned = pinServerIp(keyDocument("vpn.example.com", kWsTls), resolver.fn());
  EXPECT_EQ(pinned.serverIp, "198.51.100.30");
}

// Each document breaks the path to a server address at a different point: the text itself, the
// outbounds list, the "proxy" tag, the settings, the server list or the address. In all of them
// the text must come back unchanged and the resolver must not be asked. The last one ends a name
// with \xC3, which opens a two-byte UTF-8 sequence that the closing quote cuts short, so the
// parser rejects the whole text.
TEST(TunnelConfigPin, FindsNoAddressWithoutAUsableProxyOutbound) {
  const char* cases[] = {
      "",
      "not json",
      "[1, 2]",
      R"({"outbounds": {"tag": "proxy"}})",
      R"({"outbounds": [{"tag": "direct", "settings": {"vnext": [{"address": "a.example"}]}}]})",
      // WireGuard without a usable peer endpoint or a dialer carrying a server.
      R"({"outbounds": [{"tag": "proxy", "protocol": "wireguard",
          "settings": {"secretKey": "k", "peers": [{"endpoint": "no-port.example"}]},
          "streamSettings": {"sockopt": {"dialerProxy": "direct"}}},
          {"tag": "direct", "protocol": "freedom"}]})",
      R"({"outbounds": [{"tag": "proxy", "protocol": "wireguard",
          "settings": {"secretKey": "k", "peers": []}}]})",
      R"({"outbounds": [{"tag": "proxy", "settings": "x"}]})",
      R"({"outbounds": [{"tag": "proxy", "settings": {"vnext": []}}]})",
      R"({"outbounds": [{"tag": "proxy", "settings": {"vnext": ["a.example"]}}]})",
      R"({"outbounds": [{"tag": "proxy", "settings": {"vnext": [{"address": ""}]}}]})",
      R"({"outbounds": [{"tag": "proxy", "settings": {"servers": [{"address": 7}]}}]})",
      // "vnext" is the list when present, even when it is useless.
      R"({"outbounds": [{"tag": "proxy", "settings": {"vnext": {},
          "servers": [{"address": "a.example"}]}}]})",
      "{\"outbounds\": [{\"tag\": \"proxy\", \"settings\": {\"vnext\": [{\"address\": "
      "\"a\xC3\"}]}}]}",
  };
  for (const char* config : cases) {
    SCOPED_TRACE(config);
    FakeResolver resolver{{"198.51.100.1"}};
    PinnedConfig pinned = pinServerIp(config, resolver.fn());
    EXPECT_EQ(pinned.config, config);
    EXPECT_FALSE(pinned.serverIp);
    EXPECT_TRUE(resolver.hosts.empty());
  }
}

// Having the "proxy" tag is not enough. The first outbound has an empty peer list and is passed
// over, the second supplies second.example, and the search ends there, so third.example is neither
// looked up nor rewritten.
TEST(TunnelConfigPin, TakesTheFirstUsableProxyOutbound) {
  const std::string config = R"({"outbounds": [
      {"tag": "proxy", "protocol": "wireguard", "settings": {"peers": []}},
      {"tag": "proxy", "protocol": "shadowsocks",
       "settings": {"servers": [{"address": "second.example", "port": 1}]}},
      {"tag": "proxy", "protocol": "vless", "settings": {"vnext": [{"address": "third.example"}]}}]})";
  FakeResolver resolver{{"198.51.100.2"}};
  PinnedConfig pinned = pinServerIp(config, resolver.fn());
  EXPECT_EQ(resolver.hosts, std::vector<std::string>{"second.example"});
  EXPECT_EQ(pinned.serverIp, "198.51.100.2");
  const Json doc = J(pinned.config);
  EXPECT_EQ(doc["outbounds"][1]["settings"]["servers"][0]["address"], "198.51.100.2");
  EXPECT_EQ(doc["outbounds"][2]["settings"]["vnext"][0]["address"], "third.example");
}

// ---- prepareTunnelConfig ----

TEST(TunnelConfigPrepare, RewritesAKeyDocumentForTheTunnel) {
  // Pinning has to run before preparation, because preparation needs the resulting address for the
  // rule that sends server traffic direct.
  FakeResolver resolver{{"198.51.100.20"}};
  PinnedConfig pinned = pinServerIp(keyDocument("vpn.example.com", kWsTls), resolver.fn());
  const std::string prepared = prepareTunnelConfig(pinned.config, pinned.serverIp);

  const Json expected = J(R"({
    "log": {"loglevel": "warning"},
    "inbounds": [{"tag": "in_proxy", "port": 10087, "protocol": "socks", "listen": "127.0.0.1",
                  "settings": {"auth": "noauth", "udp": true, "userLevel": 8},
                  "sniffing": {"enabled": true, "destOverride": ["http", "tls"]}}],
    "outbounds": [
      {"tag": "proxy", "protocol": "vless",
       "settings": {"vnext": [{"address": "198.51.100.20", "port": 443,
                               "users": [{"id": "0b1c2d3e-0000-4000-8000-000000000001",
                                          "security": "auto", "level": 8,
                                          "encryption": "none", "flow": ""}]}]},
       "streamSettings": {"network": "ws", "security": "tls",
         "wsSettings": {"path": "/ws", "headers": {"Host": "vpn.example.com"}},
         "tlsSettings": {"serverName": "vpn.example.com", "alpn": ["http/1.1"],
                         "fingerprint": "chrome", "show": false, "publicKey": "", "shortId": "",
                         "spiderX": ""}},
       "mux": {"enabled": false, "concurrency": 8}},
      {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "AsIs"}},
      {"tag": "blackhole", "protocol": "blackhole"},
      {"tag": "block", "protocol": "blackhole", "settings": {}}],
    "routing": {"domainStrategy": "AsIs", "rules": [
      {"type": "field", "ip": ["10.253.0.0/24", "224.0.0.0/4", "255.255.255.255/32"],
       "outboundTag": "block"},
      {"type": "field", "network": "udp", "port": "137,138,1900,5353,3702", "outboundTag": "block"},
      {"type": "field", "ip": ["198.51.100.20/32"], "outboundTag": "direct"},
      {"type": "field", "inboundTag": ["orvu-dns"], "outboundTag": "proxy"},
      {"type": "field", "inboundTag": ["in_proxy"], "ip": ["geoip:private"], "outboundTag": "direct"},
      {"type": "field", "inboundTag": ["in_proxy"], "port": "0-65535", "outboundTag": "proxy"}]},
    "dns": {"servers": ["https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"],
            "queryStrategy": "UseIPv4", "tag": "orvu-dns"}
  })");
  // Comparing text rather than parsed values fixes the two-space indentation as well as the place
  // of each member, such as "dns" landing after "routing" because the sample document has no such
  // member.
  EXPECT_EQ(prepared, expected.dump(2));
}

// Being valid JSON is not enough: a list, a string, a number and null all parse, yet have no
// members to rewrite. They come back unchanged just like broken text, and so does an object
// holding \xFF, a byte that cannot occur in UTF-8.
TEST(TunnelConfigPrepare, UnreadableTextPassesThroughUnchanged) {
  for (const char* config :
       {"", "{", "not json", "[]", "\"text\"", "42", "null", "{\"log\": \"\xFF\"}"}) {
    SCOPED_TRACE(config);
    EXPECT_EQ(prepareTunnelConfig(config, "198.51.100.1"), config);
  }
  // Nesting this deep would exhaust the stack while encoding.
  const std::string deep =
      "{\"outbounds\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_EQ(prepareTunnelConfig(deep, std::nullopt), deep);
  // The resolver is null here, so pinning must give up on the document before it gets as far as a
  // lookup.
  EXPECT_EQ(pinServerIp(deep, nullptr).config, deep);
}

// The WebSocket upgrade is an HTTP/1.1 request, so a server that picked h2 through ALPN would not
// take it. The pass therefore looks at "network": for "ws" it sets alpn in the TLS or REALITY
// block, adding the member when missing, and creates no such block where there is none. Other
// transports keep their list, because gRPC needs h2.
TEST(TunnelConfigPrepare, ForcesHttp11OnlyForWebSocket) {
  const StreamCase cases[] = {
      {"ws over tls asking for h2 first",
       R"({"network": "ws", "tlsSettings": {"serverName": "a", "alpn": ["h2", "http/1.1"]}})",
       R"({"network": "ws", "tlsSettings": {"serverName": "a", "alpn": ["http/1.1"]}})"},
      {"ws over tls without alpn", R"({"network": "ws", "tlsSettings": {"serverName": "a"}})",
       R"({"network": "ws", "tlsSettings": {"serverName": "a", "alpn": ["http/1.1"]}})"},
      {"ws over reality", R"({"network": "ws", "realitySettings": {"alpn": ["h2"]}})",
       R"({"network": "ws", "realitySettings": {"alpn": ["http/1.1"]}})"},
      {"ws without security", R"({"network": "ws", "wsSettings": {"path": "/"}})",
       R"({"network": "ws", "wsSettings": {"path": "/"}})"},
      {"grpc keeps its alpn", R"({"network": "grpc", "tlsSettings": {"alpn": ["h2"]}})",
       R"({"network": "grpc", "tlsSettings": {"alpn": ["h2"]}})"},
      {"tcp keeps no alpn", R"({"network": "tcp", "tlsSettings": {"serverName": "a"}})",
       R"({"network": "tcp", "tlsSettings": {"serverName": "a"}})"},
      {"no network", R"({"tlsSettings": {"alpn": ["h2"]}})",
       R"({"tlsSettings": {"alpn": ["h2"]}})"},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    Json stream = J(c.stream);
    // Edits its argument in place, so the parsed copy is compared rather than a return value.
    forceHttp11Alpn(stream);
    EXPECT_EQ(stream, J(c.expected));

    // The same through the whole preparation, for every outbound.
    const std::string config =
        R"({"outbounds": [{"tag": "proxy"}, {"tag": "other", "streamSettings": )" +
        std::string(c.stream) + "}]}";
    // The stream settings sit on the second outbound, tagged "other", which shows that the step
    // does not stop at the proxy. Index 1 still holds it afterwards, as the block outbound is
    // added at the end.
    EXPECT_EQ(J(prepareTunnelConfig(config, std::nullopt))["outbounds"][1]["streamSettings"],
              J(c.expected));
  }
}

// The routing rules send traffic to the tag "block", so an outbound with that tag has to exist.
// One that the document brings along is kept with its own settings and its place in the list, and
// no second one is added.
TEST(TunnelConfigPrepare, AddsTheBlockOutboundOnlyWhenMissing) {
  const Json withBlock = J(prepareTunnelConfig(
      R"({"outbounds": [{"tag": "block", "protocol": "blackhole", "settings": {"response": {}}},
                        {"tag": "proxy"}]})",
      std::nullopt));
  EXPECT_EQ(withBlock["outbounds"], J(R"([{"tag": "block", "protocol": "blackhole",
                                            "settings": {"response": {}}}, {"tag": "proxy"}])"));

  // A missing list, a value that is not a list, and a list whose entry is not an object all lead
  // to the same result: an outbounds list ending in the new block entry.
  for (const char* config : {R"({})", R"({"outbounds": "x"})", R"({"outbounds": [7]})"}) {
    SCOPED_TRACE(config);
    const Json outbounds = J(prepareTunnelConfig(config, std::nullopt))["outbounds"];
    ASSERT_TRUE(outbounds.is_array());
    EXPECT_EQ(outbounds.back(), J(R"({"tag": "block", "protocol": "blackhole", "settings": {}})"));
  }
}

TEST(TunnelConfigPrepare, MovesEverySocksInboundToTheTunnelPort) {
  const Json doc = J(prepareTunnelConfig(R"({"inbounds": [
      {"tag": "api", "protocol": "dokodemo-door", "port": 10085, "listen": "127.0.0.1"},
      {"protocol": "socks", "port": 1080, "listen": "0.0.0.0",
       "settings": {"auth": "password", "accounts": [{"user": "u", "pass": "p"}], "udp": false},
       "sniffing": {"enabled": false, "routeOnly": true}},
      {"tag": "http-in", "protocol": "http", "port": 8080}]})",
                                         "198.51.100.1"));
  EXPECT_EQ(doc["inbounds"], J(R"([
      {"tag": "api", "protocol": "dokodemo-door", "port": 10085, "listen": "127.0.0.1"},
      {"protocol": "socks", "port": 10087, "listen": "127.0.0.1",
       "settings": {"auth": "password", "accounts": [{"user": "u", "pass": "p"}], "udp": true},
       "sniffing": {"enabled": true, "destOverride": ["http", "tls"]}, "tag": "socks-in"},
      {"tag": "http-in", "protocol": "http", "port": 8080}])"));

  // The inbound rules name every tagged inbound but "api".
  const Json& rules = doc["routing"]["rules"];
  // Six because a server address was passed: two block rules, the server rule, the DNS rule and
  // two inbound rules. Without the address there would be five, and the indexes below would be off
  // by one.
  ASSERT_EQ(rules.size(), 6u);
  EXPECT_EQ(rules[4]["inboundTag"], J(R"(["socks-in", "http-in"])"));
  EXPECT_EQ(rules[5]["inboundTag"], J(R"(["socks-in", "http-in"])"));
}

// Null counts as missing. In the first case the null tag becomes "socks-in" in its old position
// and the unusable settings string gives way to a new object. In the second, the tag "mine" and
// userLevel survive, the null auth is filled where it stands, and udp is appended after them.
TEST(TunnelConfigPrepare, SocksInboundDefaultsFillWhatIsMissingOrNull) {
  struct Case {
    const char* inbound;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"tag": null, "protocol": "socks", "settings": "x"})",
       R"({"tag": "socks-in", "protocol": "socks", "settings": {"udp": true, "auth": "noauth"},
           "listen": "127.0.0.1", "port": 10087,
           "sniffing": {"enabled": true, "destOverride": ["http", "tls"]}})"},
      {R"({"tag": "mine", "protocol": "socks", "settings": {"auth": null, "userLevel": 8}})",
       R"({"tag": "mine", "protocol": "socks",
           "settings": {"auth": "noauth", "userLevel": 8, "udp": true},
           "listen": "127.0.0.1", "port": 10087,
           "sniffing": {"enabled": true, "destOverride": ["http", "tls"]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inbound);
    const std::string config = std::string(R"({"inbounds": [)") + c.inbound + "]}";
    // The list is built explicitly, since braces around a single Json value may be taken as a copy
    // of that value instead of a list holding it.
    EXPECT_EQ(J(prepareTunnelConfig(config, std::nullopt))["inbounds"],
              Json::array({J(c.expected)}));
  }
}

// The tunnel needs a SOCKS inbound to connect to, so one is appended when none is found. An
// "inbounds" value that is not a list is discarded, even when it looks like a SOCKS entry, while
// entries of a real list stay in front of the new one.
TEST(TunnelConfigPrepare, AddsASocksInboundWhenThereIsNone) {
  const Json added = J(R"({"tag": "socks-in", "listen": "127.0.0.1", "port": 10087,
      "protocol": "socks", "settings": {"udp": true, "auth": "noauth"},
      "sniffing": {"enabled": true, "destOverride": ["http", "tls"]}})");
  struct Case {
    const char* config;
    const char* expected;
  };
  const Case cases[] = {
      {R"({})", "[]"},
      {R"({"inbounds": {"protocol": "socks"}})", "[]"},
      {R"({"inbounds": [{"tag": "api", "protocol": "dokodemo-door"}]})",
       R"([{"tag": "api", "protocol": "dokodemo-door"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Json expected = J(c.expected);
    expected.push_back(added);
    const Json doc = J(prepareTunnelConfig(c.config, std::nullopt));
    EXPECT_EQ(doc["inbounds"], expected);
    // The api inbound in the last case is tagged too, yet the final rule names just the added one,
    // so API traffic is not swept into the proxy.
    EXPECT_EQ(doc["routing"]["rules"].back()["inboundTag"], J(R"(["socks-in"])"));
  }
}

// The numbered rules are the fixed ones; the rule numbered three, for the server, depends on the
// address and comes from the lambda below. The document's own rules go after the two block rules,
// so they cannot reopen blocked ranges, and before the server rule and the inbound rules, whose
// port range would otherwise match first.
TEST(TunnelConfigPrepare, BuildsTheRulesAroundTheDocumentsOwn) {
  const Json R1 = J(R"({"type": "field", "ip": ["10.253.0.0/24", "224.0.0.0/4",
                        "255.255.255.255/32"], "outboundTag": "block"})");
  const Json R2 = J(R"({"type": "field", "network": "udp", "port": "137,138,1900,5353,3702",
                        "outboundTag": "block"})");
  const Json R4 = J(R"({"type": "field", "inboundTag": ["orvu-dns"], "outboundTag": "proxy"})");
  const Json R5 = J(R"({"type": "field", "inboundTag": ["in"], "ip": ["geoip:private"],
                        "outboundTag": "direct"})");
  const Json R6 = J(R"({"type": "field", "inboundTag": ["in"], "port": "0-65535",
                        "outboundTag": "proxy"})");
  const Json own = J(R"({"type": "field", "domain": ["geosite:cn"], "outboundTag": "direct"})");
  // The caller supplies the prefix length as part of the text: /32 for an IPv4 host, /128 for an
  // IPv6 host, each covering exactly one address.
  auto direct = [](const char* cidr) {
    return Json{{"type", "field"}, {"ip", {cidr}}, {"outboundTag", "direct"}};
  };

  struct Case {
    const char* name;
    std::string config;
    // No value and an empty string mean the same to preparation: the server rule is left out.
    std::optional<std::string> serverIp;
    Json rules;
  };
  const std::string socksIn = R"("inbounds": [{"tag": "in", "protocol": "socks"}])";
  // When no inbound has a text tag, as with the number 7, the two inbound rules have nothing to
  // name and are left out, leaving the two block rules and the DNS rule.
  const Case cases[] = {
      {"own rules kept between R2 and R3",
       "{" + socksIn + R"(, "routing": {"domainStrategy": "IPIfNonMatch", "balancers": [],
                                         "rules": [)" +
           own.dump() + "]}}",
       "198.51.100.9", Json{R1, R2, own, direct("198.51.100.9/32"), R4, R5, R6}},
      {"no address, no server rule", "{" + socksIn + "}", std::nullopt, Json{R1, R2, R4, R5, R6}},
      {"empty address, no server rule", "{" + socksIn + "}", "", Json{R1, R2, R4, R5, R6}},
      {"an IPv6 address is one host", "{" + socksIn + "}", "2001:db8::1",
       Json{R1, R2, direct("2001:db8::1/128"), R4, R5, R6}},
      {"no inbound with a text tag", R"({"inbounds": [{"tag": 7, "protocol": "socks"}]})",
       std::nullopt, Json{R1, R2, R4}},
      {"rules that are not a list are dropped",
       "{" + socksIn + R"(, "routing": {"rules": {"x": 1}}})", std::nullopt,
       Json{R1, R2, R4, R5, R6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json routing = J(prepareTunnelConfig(c.config, c.serverIp))["routing"];
    // The first case comes in with "IPIfNonMatch" and still ends up with "AsIs": the strategy
    // follows the options, not the document.
    EXPECT_EQ(routing["domainStrategy"], "AsIs");
    EXPECT_EQ(routing["rules"], c.rules);
  }

  // Other routing members stay where they were.
  const Json routing = J(prepareTunnelConfig(cases[0].config, std::nullopt))["routing"];
  // Collects the member names in document order. Since "balancers" must stay between the other
  // two, the strategy and the rules have to be overwritten in place rather than removed and
  // appended.
  std::vector<std::string> keys;
  for (const auto& item : routing.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"domainStrategy", "balancers", "rules"}));
}

// Each option is tested as a difference from the default output: the expected document is a copy
// of the default one with a single edit, so a side effect anywhere else breaks the comparison.
TEST(TunnelConfigPrepare, UserSettingsChangeOnlyTheirOwnParts) {
  FakeResolver resolver{{"198.51.100.20"}};
  const PinnedConfig pinned = pinServerIp(keyDocument("vpn.example.com", kWsTls), resolver.fn());
  const std::string plain = prepareTunnelConfig(pinned.config, pinned.serverIp);
  // The defaults, and a blank DNS server, give the same text to the byte.
  EXPECT_EQ(prepareTunnelConfig(pinned.config, pinned.serverIp, TunnelOptions{}), plain);
  TunnelOptions blank;
  // A blank server text must fall back to the default one, as an empty entry in the DNS list would
  // be useless.
  blank.remoteDns.clear();
  EXPECT_EQ(prepareTunnelConfig(pinned.config, pinned.serverIp, blank), plain);

  const Json base = J(plain);
  const Json ads = {
      {"type", "field"}, {"domain", {"geosite:category-ads-all"}}, {"outboundTag", "block"}};
  struct Case {
    const char* name;
    TunnelOptions options;
    std::function<void(Json&)> expectedChange;
  };
  // The fourth set collects all three settings through the chained assignments below, which shows
  // that they do not disturb one another when combined.
  TunnelOptions dns, blockAds, resolveDest, all;
  dns.remoteDns = all.remoteDns = "https://9.9.9.9/dns-query";
  blockAds.blockAds = all.blockAds = true;
  resolveDest.resolveDest = all.resolveDest = true;
  // The option replaces the first DNS server and leaves the second as a fallback.
  auto changeDns = [](Json& d) { d["dns"]["servers"][0] = "https://9.9.9.9/dns-query"; };
  // Index 2 is the place right after the two fixed block rules and before the server rule, so ads
  // are blocked before a rule that would let them through can match.
  auto addAds = [&](Json& d) {
    Json& rules = d["routing"]["rules"];
    rules.insert(rules.begin() + 2, ads);
  };
  auto resolve = [](Json& d) { d["routing"]["domainStrategy"] = "IPIfNonMatch"; };
  const Case cases[] = {
      {"remote DNS", dns, changeDns},
      {"ads blocked", blockAds, addAds},
      {"destinations resolved", resolveDest, resolve},
      {"all three", all, [&](Json& d) { changeDns(d), addAds(d), resolve(d); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, because the change edits the document in place and base is needed again for
    // the next case.
    Json expected = base;
    c.expectedChange(expected);
    EXPECT_EQ(J(prepareTunnelConfig(pinned.config, pinned.serverIp, c.options)), expected);
    // The one-pass form the engine uses agrees.
    EXPECT_EQ(J(pinAndPrepareTunnelConfig(keyDocument("vpn.example.com", kWsTls), resolver.fn(),
                                          c.options)
                    .config),
              expected);
  }

  // The document's own rules come after the ads rule, as they come after the system's.
  const Json own = {{"type", "field"}, {"domain", {"example.org"}}, {"outboundTag", "direct"}};
  const std::string withOwn = R"({"routing": {"rules": [)" + own.dump() + "]}}";
  const Json rules = J(prepareTunnelConfig(withOwn, std::nullopt, blockAds))["routing"]["rules"];
  // Stops the test before the indexing below, since reading past the end of a constant list is
  // undefined.
  ASSERT_GE(rules.size(), 4u);
  EXPECT_EQ(rules[2], ads);
  EXPECT_EQ(rules[3], own);
}

// Both objects are replaced rather than merged: the hosts table, the access log path and the debug
// level are all gone. The unrelated "stats" member passes through.
TEST(TunnelConfigPrepare, ReplacesLogAndDns) {
  const Json doc = J(prepareTunnelConfig(
      R"({"dns": {"servers": ["9.9.9.9"], "hosts": {"a": "1.2.3.4"}},
          "log": {"access": "/tmp/a.log", "loglevel": "debug"}, "stats": {}})",
      std::nullopt));
  EXPECT_EQ(doc["log"], J(R"({"loglevel": "warning"})"));
  EXPECT_EQ(doc["dns"], J(R"({"servers": ["https://1.1.1.1/dns-query",
      "https://8.8.8.8/dns-query"], "queryStrategy": "UseIPv4", "tag": "orvu-dns"})"));
  EXPECT_EQ(doc["stats"], Json::object());
}

// ---- the system resolver, on names that never leave the machine ----

TEST(ResolverTest, LocalNamesAndLiterals) {
  // These cases need no name lookup. An IPv4 literal is its own answer, while an IPv6 literal and
  // an empty name give an empty list rather than an error.
  struct Case {
    const char* host;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"127.0.0.1", {"127.0.0.1"}},
      {"::1", {}},  // IPv4 only: an IPv6 literal has no answer
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // A literal is read, not looked up, so even no time at all is enough.
    EXPECT_EQ(resolveIpv4(c.host, milliseconds(0)), c.expected);
  }

  const std::vector<std::string> local = resolveIpv4("localhost", milliseconds(5000));
  ASSERT_FALSE(local.empty());
  EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1"), local.end());
  // std::unique finds neighbouring duplicates only, so a copy is sorted first. If it then returns
  // the end of the range, nothing was moved out and no address occurs twice.
  std::vector<std::string> unique = local;
  std::sort(unique.begin(), unique.end());
  EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end());
}

// Runs pinning with the real lookup function instead of the fake, which also shows that a plain
// function fits the resolver parameter.
TEST(ResolverTest, PinsLocalhostThroughTheRealResolver) {
  PinnedConfig pinned = pinServerIp(keyDocument("localhost", kWsTls), &resolveIpv4);
  ASSERT_TRUE(pinned.serverIp);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // accepts any 127.x address, as the system decides which one comes first.
  EXPECT_EQ(pinned.serverIp->rfind("127.", 0), 0u);
  EXPECT_EQ(J(pinned.config)["outbounds"][0]["streamSettings"]["tlsSettings"]["serverName"],
            "localhost");
}

}  // namespace
}  // namespace orvu

namespace orvu {
namespace {

// Chaining the passes on a document in memory must give exactly what the text
// passes give.
TEST(TunnelConfigInMemory, MatchesTheTextPasses) {
  // The links cover a name and a literal address for both kinds of server, including a bracketed
  // IPv6 one. Each is taken through three routes, the two text passes, the two in-memory passes
  // and the single combined call, with a resolver of its own for each route.
  for (const char* link : {
           "vless://u@cdn.example.com:443?type=ws&security=tls&alpn=h2,http/1.1#Name",
           "vless://u@198.51.100.7:8443?type=grpc&serviceName=s&security=reality&sni=x",
           "ss://YWVzLTI1Ni1nY206cHc@[2001:db8::1]:8388",
           "ss://YWVzLTI1Ni1nY206cHc@ss.example.com:8388",
       }) {
    SCOPED_TRACE(link);
    FakeResolver viaText({"203.0.113.10"});
    const auto pinned = pinServerIp(shareLinkToXrayConfig(link).config, viaText.fn());
    const std::string expected = prepareTunnelConfig(pinned.config, pinned.serverIp);

    FakeResolver inMemory({"203.0.113.10"});
    auto doc = shareLinkToXrayDocument(link).document;
    const PinResult pin = pinServerIpInDocument(doc, inMemory.fn());
    // The document is edited in place, and the result only says whether it was an object that
    // could be prepared. Pinning must come first here as well, since its address is passed on.
    ASSERT_TRUE(prepareTunnelDocument(doc, pin.serverIp));
    EXPECT_EQ(pin.serverIp, pinned.serverIp);
    EXPECT_EQ(doc.dump(2), expected);

    FakeResolver onePass({"203.0.113.10"});
    const PinnedConfig both =
        pinAndPrepareTunnelConfig(shareLinkToXrayConfig(link).config, onePass.fn());
    EXPECT_EQ(both.serverIp, pinned.serverIp);
    EXPECT_EQ(both.config, expected);
  }
  // Nothing to pin: the text is handed back as it came, unprepared.
  FakeResolver nothing({});
  for (const std::string& text : {std::string("not json"), std::string("[]"),
                                  shareLinkToXrayConfig("vless://u@name.example:443").config}) {
    // This is where the combined call differs from chaining the text passes. For a name without an
    // answer, preparation alone would still rewrite the document with no server rule; the combined
    // call stops and returns the input, so a missing address tells the caller that the text is not
    // ready.
    const PinnedConfig none = pinAndPrepareTunnelConfig(text, nothing.fn());
    EXPECT_FALSE(none.serverIp);
    EXPECT_EQ(none.config, text);
  }
  // A refused document must also be left as it was, not turned into an object on the way.
  Json notAnObject = Json::array();
  EXPECT_FALSE(prepareTunnelDocument(notAnObject, std::nullopt));
  EXPECT_EQ(notAnObject, Json::array());
}

// ---- the TLS fragment ----

std::vector<std::string> outboundTags(const Json& doc) {
  // An outbound without a tag yields an empty string instead of being skipped, so a position in
  // this list is also the position in the outbounds list. The fragment test relies on that.
  std::vector<std::string> tags;
  for (const Json& o : doc["outbounds"]) tags.push_back(o.value("tag", std::string()));
  return tags;
}

// The complete outbound expected in the output. It connects directly, like any freedom outbound,
// and its "packets" value limits the splitting to the TLS hello.
const Json kFragmentOutbound = J(R"({"tag": "fragment", "protocol": "freedom",
    "settings": {"fragment": {"packets": "tlshello", "length": "100-200", "interval": "10-20"}}})");

// Only a TLS or REALITY handshake is split; the switch off, or a plain
// transport, leaves the prepared document as it always was.
TEST(TunnelConfigFragment, OnlyTlsAndRealityProxiesAreDialledThroughIt) {
  struct Case {
    const char* link;
    bool fragmented;  // with the switch on
  };
  // What decides is the stream's security, not the protocol: Shadowsocks over TLS is split like
  // VLESS, while Shadowsocks without it is not. The value "TLS" in capitals must count as well,
  // and "none" must behave like no security at all.
  const Case cases[] = {
      {"vless://u@vpn.example.com:443?type=ws&security=tls&sni=vpn.example.com#tls", true},
      {"vless://u@vpn.example.com:443?type=tcp&security=reality&pbk=k&sni=www.example.com#r", true},
      {"vless://u@vpn.example.com:443?type=grpc&serviceName=g&security=TLS#upper", true},
      {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw@vpn.example.com:443?type=ws&security=tls#ss-tls",
       true},
      {"vless://u@vpn.example.com:80?type=ws&path=%2Fws#plain-ws", false},
      {"vless://u@vpn.example.com:443?type=tcp&security=none#none", false},
      {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw@vpn.example.com:8388#ss", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const XrayConfigResult converted = shareLinkToXrayConfig(c.link);
    ASSERT_TRUE(converted.ok()) << converted.error;
    FakeResolver resolver{{"203.0.113.7"}};
    TunnelOptions on;
    on.tlsFragment = true;
    // Both runs start from the same converted text, so the output with the switch off serves as
    // the reference for the one with it on.
    const PinnedConfig off = pinAndPrepareTunnelConfig(converted.config, resolver.fn());
    const PinnedConfig with = pinAndPrepareTunnelConfig(converted.config, resolver.fn(), on);
    ASSERT_EQ(with.serverIp, "203.0.113.7");
    const std::vector<std::string> offTags = outboundTags(J(off.config));
    // With the switch off there must be no sockopt object at all, not even an empty one.
    EXPECT_FALSE(J(off.config)["outbounds"][0]["streamSettings"].contains("sockopt"));
    EXPECT_EQ(std::count(offTags.begin(), offTags.end(), "fragment"), 0);
    const Json doc = J(with.config);
    if (!c.fragmented) {
      // For a proxy without TLS or REALITY the switch must not change a single byte, so neither
      // the extra outbound nor the dialer setting may appear.
      EXPECT_EQ(with.config, off.config);
      continue;
    }
    EXPECT_EQ(doc["outbounds"][0]["streamSettings"]["sockopt"],
              Json({{"dialerProxy", "fragment"}}));
    const std::vector<std::string> tags = outboundTags(doc);
    // Required before the position is used: if the tag were absent, the search would return the
    // end of the list and the index would lie outside it.
    ASSERT_EQ(std::count(tags.begin(), tags.end(), "fragment"), 1);
    const auto at =
        static_cast<size_t>(std::find(tags.begin(), tags.end(), "fragment") - tags.begin());
    EXPECT_EQ(doc["outbounds"][at], kFragmentOutbound);
    EXPECT_EQ(tags.front(), "proxy") << "the proxy stays the first outbound";
    // The server is still routed around the tunnel, whichever outbound dials it.
    EXPECT_EQ(doc["routing"]["rules"], J(off.config)["routing"]["rules"]);
  }
}

// The pass must recognise its own earlier work: a second run reports success again but adds no
// second fragment outbound. The dialer setting is merged into an existing sockopt object, so
// tcpFastOpen is still there and still first.
TEST(TunnelConfigFragment, AppliedTwiceItIsTheSameAndItKeepsOtherSockoptMembers) {
  Json doc = J(keyDocument("203.0.113.7", kWsTls));
  doc["outbounds"][0]["streamSettings"]["sockopt"] = {{"tcpFastOpen", true}};
  ASSERT_TRUE(applyTlsFragment(doc));
  const Json once = doc;
  ASSERT_TRUE(applyTlsFragment(doc));
  EXPECT_EQ(doc, once);
  EXPECT_EQ(doc["outbounds"][0]["streamSettings"]["sockopt"],
            Json({{"tcpFastOpen", true}, {"dialerProxy", "fragment"}}));

  Json plain = J(keyDocument("203.0.113.7", J(R"({"network": "ws"})")));
  const Json before = plain;
  // False means that no outbound qualified, and then the document must be untouched. The text form
  // below shows the same by returning its input.
  EXPECT_FALSE(applyTlsFragment(plain));
  EXPECT_EQ(plain, before);
  for (const char* text : {"not json", "[]", R"({"outbounds": {}})"}) {
    EXPECT_EQ(withTlsFragment(text), text);
  }
}

// Detour: WireGuard keeps dialling through the user's server, and that
// server's own TLS connection is what gets split. Full: no TLS proxy is left.
TEST(TunnelConfigFragment, WarpDetourKeepsItsChainAndFragmentsTheServer) {
  const WarpKeys keys{"c2VjcmV0", "cHVibGlj", "172.16.0.2", "", {1, 2, 3}};
  const std::string base = keyDocument("vpn.example.com", kWsTls);
  TunnelOptions on;
  on.tlsFragment = true;

  FakeResolver resolver{{"203.0.113.7"}};
  const Json detour =
      J(pinAndPrepareTunnelConfig(buildWarpXray(base, keys, WarpMode::detour, std::nullopt),
                                  resolver.fn(), on)
            .config);
  // WireGuard takes over the "proxy" tag and the user's server follows it as "proxy-detour". The
  // fragment outbound comes before "block", which preparation appends last.
  EXPECT_EQ(outboundTags(detour), (std::vector<std::string>{"proxy", "proxy-detour", "direct",
                                                            "blackhole", "fragment", "block"}));
  // These two lines trace the chain: WireGuard dials through proxy-detour, and proxy-detour dials
  // through fragment. Pointing WireGuard at the fragment outbound instead would cut the user's
  // server out of the path.
  EXPECT_EQ(detour["outbounds"][0]["streamSettings"]["sockopt"]["dialerProxy"], "proxy-detour");
  EXPECT_EQ(detour["outbounds"][1]["streamSettings"]["sockopt"]["dialerProxy"], "fragment");

  const std::string full = buildWarpXray(base, keys, WarpMode::full, std::nullopt);
  // In this mode the outbounds hold no TLS or REALITY proxy, so the texts with and without the
  // switch must be identical.
  EXPECT_EQ(pinAndPrepareTunnelConfig(full, resolver.fn(), on).config,
            pinAndPrepareTunnelConfig(full, resolver.fn()).config);
}

}  // namespace
}  // namespace orvu

namespace orvu {
namespace {

const WarpKeys kWarpKeys{"c2VjcmV0", "cHVibGlj", "172.16.0.2", "", {1, 2, 3}};

std::string warpDocument(const std::string& proxyAddress, WarpMode mode,
                         const std::optional<std::string>& cleanIp = std::nullopt) {
  return buildWarpXray(keyDocument(proxyAddress, kWsTls), kWarpKeys, mode, cleanIp);
}

// Detour: the user's own server carries the WireGuard packets, so it is what
// must stay reachable outside the tunnel.
TEST(TunnelConfigPinWarp, DetourPinsTheServerOfTheDialerOutbound) {
  FakeResolver resolver{{"203.0.113.7"}};
  const PinnedConfig pinned =
      pinServerIp(warpDocument("vpn.example.com", WarpMode::detour), resolver.fn());
  EXPECT_EQ(pinned.serverIp, "203.0.113.7");
  EXPECT_EQ(resolver.hosts, std::vector<std::string>{"vpn.example.com"});
  const Json doc = J(pinned.config);
  const Json& detour = doc["outbounds"][1];
  // The checks below read the outbound at index 1, so its tag is confirmed before anything is
  // concluded from its contents.
  ASSERT_EQ(detour["tag"], "proxy-detour");
  EXPECT_EQ(detour["settings"]["vnext"][0]["address"], "203.0.113.7");
  EXPECT_EQ(detour["streamSettings"]["tlsSettings"]["serverName"], "vpn.example.com");
  EXPECT_EQ(detour["streamSettings"]["wsSettings"]["headers"]["Host"], "vpn.example.com");
  // The endpoint is reached through the user's server in this mode, so pinning must leave it
  // alone.
  EXPECT_EQ(doc["outbounds"][0]["settings"]["peers"][0]["endpoint"], "162.159.192.1:2408");

  // A literal server is returned as written, the text untouched.
  FakeResolver unused{{"203.0.113.7"}};
  const std::string literal = warpDocument("198.51.100.4", WarpMode::detour);
  const PinnedConfig asWritten = pinServerIp(literal, unused.fn());
  EXPECT_EQ(asWritten.serverIp, "198.51.100.4");
  EXPECT_EQ(asWritten.config, literal);
  EXPECT_TRUE(unused.hosts.empty());

  // Without an answer nothing is pinned: the WARP endpoint is not a stand-in.
  FakeResolver silent{{}};
  const std::string named = warpDocument("vpn.example.com", WarpMode::detour);
  const PinnedConfig none = pinServerIp(named, silent.fn());
  EXPECT_FALSE(none.serverIp);
  EXPECT_EQ(none.config, named);
}

// Full: the only remote peer is the WARP endpoint.
TEST(TunnelConfigPinWarp, FullPinsTheIpv4OfThePeerEndpoint) {
  struct Case {
    const char* name;
    std::string endpoint;
    std::vector<std::string> answer;
    std::optional<std::string> serverIp;
    std::string endpointAfter;  // empty: the text stays byte for byte
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"ipv4 literal", "162.159.192.1:2408", {"203.0.113.9"}, "162.159.192.1", "", {}},
      {"name",
       "engage.example.com:2408",
       {"2001:db8::1", "203.0.113.9"},
       "203.0.113.9",
       "203.0.113.9:2408",
       {"engage.example.com"}},
      {"name without answer",
       "engage.example.com:2408",
       {},
       std::nullopt,
       "",
       {"engage.example.com"}},
      {"bracketed ipv6 literal",
       "[2606:4700:d0::a29f:c001]:2408",
       {},
       "2606:4700:d0::a29f:c001",
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = warpDocument("vpn.example.com", WarpMode::full, c.endpoint);
    FakeResolver resolver{c.answer};
    const PinnedConfig pinned = pinServerIp(config, resolver.fn());
    EXPECT_EQ(pinned.serverIp, c.serverIp);
    // The base document names vpn.example.com, yet that name is in none of the expected lists: in
    // this mode the user's server is no longer part of the path.
    EXPECT_EQ(resolver.hosts, c.asked);
    if (c.endpointAfter.empty()) {
      EXPECT_EQ(pinned.config, config);
    } else {
      EXPECT_EQ(J(pinned.config)["outbounds"][0]["settings"]["peers"][0]["endpoint"],
                c.endpointAfter);
    }
  }
}

TEST(TunnelConfigPinWarp, DialerWithoutAServerFallsBackToTheEndpoint) {
  const char* config = R"({"outbounds": [
      {"tag": "proxy", "protocol": "wireguard",
       "settings": {"peers": [{"endpoint": "162.159.193.5:500"}]},
       "streamSettings": {"sockopt": {"dialerProxy": "direct"}}},
      {"tag": "direct", "protocol": "freedom"},
      {"tag": "other", "protocol": "vless", "settings": {"vnext": [{"address": "a.example"}]}}]})";
  FakeResolver resolver{{"203.0.113.1"}};
  const PinnedConfig pinned = pinServerIp(config, resolver.fn());
  EXPECT_EQ(pinned.serverIp, "162.159.193.5");
  EXPECT_EQ(pinned.config, config);
  EXPECT_TRUE(resolver.hosts.empty());
}

// The WARP-rewritten document goes through pinning and the Windows
// preparation whole: still JSON, WireGuard holding the "proxy" tag that the
// tunnel's rules send traffic to, and the pinned server routed direct.
TEST(TunnelConfigPinWarp, PreparedWarpDocumentKeepsItsChain) {
  struct Case {
    WarpMode mode;
    std::vector<std::string> tags;
  };
  // Expected tags in order. The full mode has no proxy-detour entry, because WireGuard itself
  // replaces the user's server.
  const Case cases[] = {
      {WarpMode::detour, {"proxy", "proxy-detour", "direct", "blackhole", "block"}},
      {WarpMode::full, {"proxy", "direct", "blackhole", "block"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    const std::string base =
        shareLinkToXrayConfig("vless://u@cdn.example.com:443?type=ws&security=tls#Name").config;
    const std::string warp = buildWarpXray(base, kWarpKeys, c.mode, "engage.example.com:2408");
    FakeResolver resolver{{"203.0.113.10"}};
    const PinnedConfig pinned = pinServerIp(warp, resolver.fn());
    ASSERT_EQ(pinned.serverIp, "203.0.113.10");
    const std::string text = prepareTunnelConfig(pinned.config, pinned.serverIp);
    // With exceptions off, broken text gives a discarded value that is not an object, so the
    // assertion below fails and prints the text instead of ending in a parse error.
    const Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(doc.is_object()) << text;

    std::vector<std::string> tags;
    for (const Json& o : doc["outbounds"]) tags.push_back(o["tag"].get<std::string>());
    EXPECT_EQ(tags, c.tags);
    const Json& wireGuard = doc["outbounds"][0];
    EXPECT_EQ(wireGuard["protocol"], "wireguard");
    if (c.mode == WarpMode::detour) {
      EXPECT_EQ(wireGuard["streamSettings"]["sockopt"]["dialerProxy"], "proxy-detour");
      EXPECT_EQ(wireGuard["settings"]["peers"][0]["endpoint"], "engage.example.com:2408");
      EXPECT_EQ(doc["outbounds"][1]["settings"]["vnext"][0]["address"], "203.0.113.10");
      EXPECT_EQ(resolver.hosts, std::vector<std::string>{"cdn.example.com"});
    } else {
      EXPECT_FALSE(wireGuard.contains("streamSettings"));
      EXPECT_EQ(wireGuard["settings"]["peers"][0]["endpoint"], "203.0.113.10:2408");
      EXPECT_EQ(text.find("cdn.example.com"), std::string::npos);
    }

    const Json& rules = doc["routing"]["rules"];
    // The same rule is expected in both modes, since whichever address was pinned has to stay
    // outside the tunnel. It is searched for by value, so the check does not depend on its
    // position.
    const Json direct = {{"type", "field"}, {"ip", {"203.0.113.10/32"}}, {"outboundTag", "direct"}};
    EXPECT_NE(std::find(rules.begin(), rules.end(), direct), rules.end());
    // The last rule is the catch-all, and the tag it names belongs to WireGuard here, so ordinary
    // traffic takes the WARP path.
    EXPECT_EQ(rules.back()["outboundTag"], "proxy");
    EXPECT_EQ(doc["inbounds"].back()["port"], kTunnelSocksPort);

    // The in-memory passes agree with the text passes on WARP documents too.
    FakeResolver again{{"203.0.113.10"}};
    // Parsed anew from the WARP text and given a fresh resolver, so nothing from the text passes
    // can leak into this run.
    Json inMemory = J(warp);
    const PinResult pin = pinServerIpInDocument(inMemory, again.fn());
    ASSERT_TRUE(prepareTunnelDocument(inMemory, pin.serverIp));
    EXPECT_EQ(inMemory.dump(2), text);
  }
}

}  // namespace
}  // namespace orvu
