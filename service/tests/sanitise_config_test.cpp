/*
 * Checks what sanitiseConfig does with a configuration given as JSON text: what it rewrites, what
 * it lets through and the words of its refusals. Two base documents feed the tests: doc() builds a
 * small one and swaps whole top-level members, while kAppShapes is a full one that expectShapes
 * edits at JSON pointers. The altered text goes through sanitiseConfig, and a test then parses the
 * returned text, compares the error message or just checks that it passed. Messages are mostly
 * compared whole, so rewording one in the sanitiser breaks a test here. The tests share no
 * changing state and can run in any order.
 */
#include "sanitise_config.h"

#include <gtest/gtest.h>

namespace orvusvc {
namespace {

using Json = nlohmann::ordered_json;

// A minimal document the service accepts, with `extra` members merged in at
// the top level (null removes one).
std::string doc(const Json& extra = Json::object()) {
  // The "log" and "listen" values differ from those sanitiseConfig puts there, so a rewrite can be
  // told from a value that was right already. The inbound on port 10087 has to stay: without it a
  // test that expects acceptance would get "config has no inbound on port 10087" instead. The
  // ordered JSON type keeps members in the order written here.
  Json d = {
      {"log", {{"loglevel", "debug"}, {"access", "C:\\Windows\\x.log"}}},
      {"inbounds",
       {{{"tag", "socks-in"}, {"listen", "0.0.0.0"}, {"port", 10087}, {"protocol", "socks"}}}},
      {"outbounds", {{{"tag", "proxy"}, {"protocol", "vless"}}}}};
  // The merge is shallow: a value replaces the whole member, so an "outbounds" in `extra` drops
  // the "proxy" outbound rather than joining it. Tests that need a change further down parse the
  // text again and edit it there.
  for (const auto& [k, v] : extra.items()) {
    // Because null means removal, a literal top-level null cannot be made through this function.
    // Erasing a name the document lacks does nothing.
    if (v.is_null()) {
      d.erase(k);
    } else {
      d[k] = v;
    }
  }
  return d.dump();
}

TEST(SanitiseConfigTest, RewritesLogAndListenAndKeepsTheRest) {
  // The base has no "routing", so this also covers a permitted member that was added on top.
  const auto r = sanitiseConfig(doc({{"routing", {{"domainStrategy", "AsIs"}}}}));
  // A refusal ends the test here, before *r is read. Google Test evaluates the streamed text only
  // when the assertion fails, so r.error() is not called on a success.
  ASSERT_TRUE(r) << r.error().message();
  const Json out = Json::parse(*r);
  // The whole object is compared: besides the level going from "debug" to "warning", the "access"
  // file has to be gone. The extra parentheses keep the preprocessor from splitting the braces at
  // their comma.
  EXPECT_EQ(out["log"], (Json{{"loglevel", "warning"}}));
  EXPECT_EQ(out["inbounds"][0]["listen"], "127.0.0.1");
  EXPECT_EQ(out["outbounds"][0]["tag"], "proxy");
  EXPECT_EQ(out["routing"]["domainStrategy"], "AsIs");
}

TEST(SanitiseConfigTest, ADifferentlyCasedListenCannotOutrankOurs) {
  Json d = Json::parse(doc());
  // Member names are case-sensitive to the JSON library, so these two stand beside the base's
  // "listen" and the inbound goes in with three listen addresses.
  d["inbounds"][0]["Listen"] = "0.0.0.0";
  d["inbounds"][0]["LISTEN"] = "192.0.2.1";
  const auto r = sanitiseConfig(d.dump());
  ASSERT_TRUE(r) << r.error().message();
  const Json in = Json::parse(*r)["inbounds"][0];
  // Counts the three spellings the input held. A total of 1 together with the value under "listen"
  // shows that the other two were taken out, not merely overwritten with the loopback address.
  int listens = 0;
  for (const auto& [k, v] : in.items())
    listens += (k == "listen" || k == "Listen" || k == "LISTEN");
  EXPECT_EQ(listens, 1);
  EXPECT_EQ(in["listen"], "127.0.0.1");
}

// Only "protocol" was checked while the core also reads "Protocol", so a
// second spelling could turn the SOCKS inbound into another kind.
TEST(SanitiseConfigTest, EverySpellingOfProtocolMustNameSocks) {
  struct Case {
    const char* key;
    Json value;
    std::string message;  // empty when accepted
  };
  // Each entry is added beside the base's "protocol": "socks", so a good first spelling does not
  // save the inbound. A value that is no string has no name to quote and appears as "" in the
  // message. "SOCKS" passes because the value, like the member name, is matched in any case.
  for (const Case& c : std::vector<Case>{
           {"Protocol", "dokodemo-door", "inbound protocol \"dokodemo-door\" is not allowed"},
           {"PROTOCOL", {{"auth", "noauth"}}, "inbound protocol \"\" is not allowed"},
           {"pRoToCoL", "SOCKS", ""},
       }) {
    Json d = Json::parse(doc());
    d["inbounds"][0][c.key] = c.value;
    const auto r = sanitiseConfig(d.dump());
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.key << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.key;
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(SanitiseConfigTest, EveryInboundListensOnLoopbackOnly) {
  Json d = Json::parse(doc());
  // Null stands for an inbound with no "listen" at all, which must gain one. The others are every
  // IPv4 address, every IPv6 address and a socket path.
  for (const Json& listen : {Json("0.0.0.0"), Json("::"), Json("/run/x.sock"), Json(nullptr)}) {
    // Port 1080 leaves the base inbound as the one that meets the port 10087 rule, so acceptance
    // does not depend on the inbounds added here.
    Json in = {{"protocol", "socks"}, {"port", 1080}};
    if (!listen.is_null()) in["listen"] = listen;
    d["inbounds"].push_back(in);
  }
  const auto r = sanitiseConfig(d.dump());
  ASSERT_TRUE(r) << r.error().message();
  const Json out = Json::parse(*r);
  // One inbound comes from doc() and four from the loop. The count shows that the added ones are
  // rewritten rather than dropped.
  ASSERT_EQ(out["inbounds"].size(), 5u);
  for (const Json& in : out["inbounds"]) EXPECT_EQ(in["listen"], "127.0.0.1") << in.dump();
}

TEST(SanitiseConfigTest, PortRules) {
  struct Case {
    Json port;
    bool ok;
  };
  // A number or a decimal string will do, and a fraction is cut off: 10087.9 counts as 10087. A
  // string must be decimal to its last character, so the trailing space fails, and so does
  // "0x2767" although it is 10087 in hexadecimal. True, null and a list holding the right number
  // are not read as ports, and 1e300 is too large to convert.
  for (const Case& c : std::initializer_list<Case>{{10087, true},
                                                   {"10087", true},
                                                   {10087.9, true},
                                                   {"+10087", true},
                                                   {"10087 ", false},
                                                   {"0x2767", false},
                                                   {10808, false},
                                                   {nullptr, false},
                                                   {true, false},
                                                   {1e300, false},
                                                   {Json::array({10087}), false}}) {
    Json d = Json::parse(doc());
    d["inbounds"][0]["port"] = c.port;
    const auto r = sanitiseConfig(d.dump());
    EXPECT_EQ(r.ok(), c.ok) << c.port.dump();
    // A port that cannot be read has no error of its own. It just fails to match, so it ends in
    // the same message as 10808, a readable but wrong number.
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "config has no inbound on port 10087");
    }
  }
  // toInt is tried directly for what the port table cannot show: negative values survive, and
  // values beyond the signed 64-bit range, as a number or as a string, give nullopt instead of
  // wrapping round or stopping at a limit.
  EXPECT_EQ(toInt(Json(-3)), -3);
  EXPECT_EQ(toInt(Json("-3")), -3);
  EXPECT_EQ(toInt(Json(18446744073709551615ull)), std::nullopt);
  EXPECT_EQ(toInt(Json("99999999999999999999")), std::nullopt);
}

TEST(SanitiseConfigTest, StructuralFailures) {
  struct Case {
    std::string config;
    // Only the start is compared, since for malformed text the rest may be the parser's own
    // wording.
    std::string prefix;
  };
  // A valid document, inbounds and all, open for more members.
  const std::string valid = doc().substr(0, doc().size() - 1) + ",";
  // Each bracket pair is one level, so this is 100000 levels against the limit of 128 named in the
  // message. The brackets balance, so depth is the only thing wrong with it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // A top level that is a list or a string is refused as "not valid JSON" although it parses. A
  // missing, empty or non-list "inbounds" counts as having none. The last entry has a filled list
  // without a single object in it: it gets past that check and fails when the port is looked for.
  for (const Case& c : std::vector<Case>{
           {"{", "not valid JSON: "},
           {"[]", "not valid JSON: "},
           {"\"x\"", "not valid JSON: "},
           {std::string(100000, '[') + std::string(100000, ']'), "not valid JSON: "},
           // Deep inside a valid document, where only the depth check stands
           // between it and the recursive checks; an escaped backslash must not
           // hide the brackets after it.
           {valid + R"("routing":)" + deep + "}", "not valid JSON: nested deeper than 128 levels"},
           {valid + R"("dns":"\\","routing":)" + deep + "}",
            "not valid JSON: nested deeper than 128 levels"},
           {doc({{"inbounds", nullptr}}), "config has no inbounds"},
           {doc({{"inbounds", Json::array()}}), "config has no inbounds"},
           {doc({{"inbounds", "socks"}}), "config has no inbounds"},
           {doc({{"inbounds", {1, "x", nullptr}}}), "config has no inbound on port 10087"},
       }) {
    const auto r = sanitiseConfig(c.config);
    // Some of these texts run to 200000 characters, so a failure prints just the first 80.
    ASSERT_FALSE(r) << c.config.substr(0, 80);
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
  }
}

// Members that would let a local user steer the privileged core: files it
// writes or reads, control planes, traffic bound past the tunnel.
TEST(SanitiseConfigTest, RejectsWhatWouldSteerThePrivilegedCore) {
  // `extra` goes to doc(), so an "outbounds" here replaces the base's list, while the valid
  // inbound on port 10087 stays and cannot be the cause of the refusal.
  struct Case {
    Json extra;
    std::string message;
  };
  // Names are matched in any case and quoted as the document spells them, as in "Mark" and
  // "MasterKeyLog". These messages carry no path, even for a member several levels down. "Routing"
  // is refused although "routing" is a permitted member. The prefixes of external assets are also
  // matched in any case: "EXT:" and "ext-domain:" both count.
  for (const Case& c : std::vector<Case>{
           {{{"api", {{"tag", "api"}}}}, "member \"api\" is not allowed"},
           {{{"env", Json::object()}}, "member \"env\" is not allowed"},
           {{{"stats", Json::object()}}, "member \"stats\" is not allowed"},
           {{{"Routing", Json::object()}}, "member \"Routing\" is not allowed"},
           // The core reads member names in any case: a second log must not get past ours.
           {{{"Log", {{"access", "/etc/cron.d/x"}}}}, "member \"Log\" is not allowed"},
           {{{"outbounds",
              {{{"protocol", "vless"},
                {"streamSettings", {{"tlsSettings", {{"MasterKeyLog", "C:\\k.log"}}}}}}}}},
            "member \"MasterKeyLog\" is not allowed"},
           {{{"outbounds",
              {{{"protocol", "vless"},
                {"streamSettings",
                 {{"tlsSettings", {{"certificates", {{{"certificateFile", "C:\\a"}}}}}}}}}}}},
            "member \"certificateFile\" is not allowed"},
           {{{"outbounds", {{{"protocol", "freedom"}, {"sendThrough", "192.0.2.1"}}}}},
            "member \"sendThrough\" is not allowed"},
           {{{"outbounds",
              {{{"protocol", "freedom"},
                {"streamSettings", {{"sockopt", {{"interface", "eth0"}}}}}}}}},
            "member \"interface\" is not allowed"},
           {{{"outbounds",
              {{{"protocol", "freedom"}, {"streamSettings", {{"sockopt", {{"Mark", 255}}}}}}}}},
            "member \"Mark\" is not allowed"},
           {{{"routing", {{"rules", {{{"ip", {"EXT:evil.dat:cn"}}, {"outboundTag", "direct"}}}}}}},
            "member \"ip\" may not name an external asset"},
           {{{"dns", {{"servers", {{{"address", "1.1.1.1"}, {"domains", {"ext-domain:x"}}}}}}}},
            "member \"domains\" may not name an external asset"},
           {{{"routing", {{"rules", {{{"webhook", {{"url", "http://x"}}}}}}}}},
            "member \"webhook\" is not allowed"},
           {{{"outbounds", {{{"protocol", "vless"}, {"settings", {{"reverse", {{"tag", "r"}}}}}}}}},
            "member \"reverse\" is not allowed"},
       }) {
    const auto r = sanitiseConfig(doc(c.extra));
    ASSERT_FALSE(r) << c.extra.dump();
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The base's SOCKS inbound on port 10087 is still there, so this shows that one good inbound
  // does not excuse another of a different kind.
  Json http = Json::parse(doc());
  http["inbounds"].push_back({{"protocol", "http"}, {"port", 8080}});
  const auto r = sanitiseConfig(http.dump());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "inbound protocol \"http\" is not allowed");
}

// A document of every shape the app writes at once: an XHTTP proxy with a
// download server, dialled through the TLS fragment, the direct and block
// outbounds, WARP chained behind the proxy, DNS over HTTPS and the routing
// rules of the Windows preparation.
constexpr const char* kAppShapes = R"({
  "log": {"loglevel": "warning"},
  "dns": {"servers": ["https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"],
          "queryStrategy": "UseIPv4", "tag": "orvu-dns"},
  "inbounds": [{"tag": "in_proxy", "port": 10087, "protocol": "socks", "listen": "127.0.0.1",
                "settings": {"auth": "noauth", "udp": true, "userLevel": 8},
                "sniffing": {"enabled": true, "destOverride": ["http", "tls"]}}],
  "outbounds": [
    {"tag": "proxy-detour", "protocol": "vless",
     "settings": {"vnext": [{"address": "203.0.113.10", "port": 443, "users": [
       {"id": "u", "security": "auto", "level": 8, "encryption": "none", "flow": ""}]}]},
     "streamSettings": {"network": "xhttp", "security": "tls",
       "xhttpSettings": {"host": "x.example", "mode": "auto", "path": "/x", "extra": {
         "xPaddingBytes": "100-1000", "noGRPCHeader": true, "xmux": {"maxConcurrency": "16-32"},
         "downloadSettings": {"address": "d.example", "port": 443, "network": "xhttp",
           "security": "tls", "tlsSettings": {"serverName": "d.example"},
           "xhttpSettings": {"path": "/d"}}}},
       "tlsSettings": {"serverName": "x.example", "alpn": ["h2"], "fingerprint": "chrome",
                       "show": false},
       "sockopt": {"dialerProxy": "fragment"}},
     "mux": {"enabled": false, "concurrency": 8}},
    {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "AsIs"}},
    {"tag": "block", "protocol": "blackhole", "settings": {}},
    {"tag": "proxy", "protocol": "wireguard",
     "settings": {"secretKey": "k", "address": ["172.16.0.2/32", "2606:4700::2/128"],
                  "peers": [{"publicKey": "p", "allowedIPs": ["0.0.0.0/0", "::/0"],
                             "endpoint": "162.159.192.1:2408"}],
                  "reserved": [1, 2, 3], "mtu": 1280, "noKernelTun": true},
     "streamSettings": {"sockopt": {"dialerProxy": "proxy-detour"}}},
    {"tag": "fragment", "protocol": "freedom",
     "settings": {"fragment": {"packets": "tlshello", "length": "100-200", "interval": "10-20"}}}],
  "routing": {"domainStrategy": "IPIfNonMatch", "rules": [
    {"type": "field", "ip": ["10.253.0.0/24", "255.255.255.255/32"], "outboundTag": "block"},
    {"type": "field", "network": "udp", "port": "137,138,1900", "outboundTag": "block"},
    {"type": "field", "domain": ["geosite:category-ads-all"], "outboundTag": "block"},
    {"type": "field", "inboundTag": ["in_proxy"], "ip": ["geoip:private"],
     "outboundTag": "direct"},
    {"type": "field", "inboundTag": ["in_proxy"], "port": "0-65535", "outboundTag": "proxy"}]}
})";

// Values put into kAppShapes at JSON pointers; an empty message means the
// document still passes.
struct ShapeCase {
  // Pairs of pointer and new value, applied in order. Most cases need one; switching to
  // "splithttp" takes two, one for the network name and one for its settings.
  std::vector<std::pair<std::string, Json>> edits;
  std::string message;
};

// Checks each case against a fresh copy of kAppShapes, so edits never add up from one case to the
// next. The checks are non-fatal: a failing case is reported and the rest still run.
void expectShapes(const std::vector<ShapeCase>& cases) {
  for (const ShapeCase& c : cases) {
    Json d = Json::parse(kAppShapes);
    std::string what;
    for (const auto& [pointer, value] : c.edits) {
      // Assigning through a pointer replaces what is there and creates what is not. Another
      // spelling therefore adds a second member: "/outbounds/0/Mux" leaves "mux" in place. An
      // index equal to the list's length appends, as "/outbounds/5" does to the five outbounds.
      // Unlike in doc(), null is stored as a value and removes nothing.
      d[Json::json_pointer(pointer)] = value;
      what += pointer + "=" + value.dump() + " ";
    }
    const auto r = sanitiseConfig(d.dump());
    // Three outcomes are told apart so that r.error() is read only after a refusal. A document
    // that passes when a message was expected has no error to compare and is reported by the last
    // branch.
    if (c.message.empty()) {
      EXPECT_TRUE(r) << what << r.error().message();
    } else if (!r) {
      EXPECT_EQ(r.error().message(), c.message) << what;
    } else {
      ADD_FAILURE() << what << "passed";
    }
  }
}

TEST(SanitiseConfigTest, EveryShapeTheAppWritesPasses) {
  // Both sides of the comparison below are parsed with the plain JSON type, which sorts members by
  // name. The ordered type compares members in sequence and would see the moved "listen" as a
  // difference.
  const auto r = sanitiseConfig(kAppShapes);
  ASSERT_TRUE(r) << r.error().message();
  // Nothing is taken away or added; only "listen" moves to the end.
  EXPECT_EQ(nlohmann::json::parse(*r), nlohmann::json::parse(kAppShapes));
  // Outbound 0 is the VLESS proxy and outbound 3 the WireGuard one. Their servers are written
  // differently: an address with a separate port, and a single "host:port" string.
  const std::string address = "/outbounds/0/settings/vnext/0/address";
  const std::string endpoint = "/outbounds/3/settings/peers/0/endpoint";
  // Every message is empty, so each edit must be accepted. An address may be an IPv6 literal with
  // or without brackets, whereas the IPv6 endpoint is given in brackets, which set it apart from
  // its port. A second spelling passes when it agrees with the first: "Network": "XHTTP" sits
  // beside "network": "xhttp".
  expectShapes({
      {{{address, "2001:db8::1"}}, ""},
      {{{address, "[2001:db8::1]"}}, ""},
      {{{address, "::ffff:203.0.113.9"}}, ""},
      {{{address, "srv_1.example"}}, ""},
      {{{endpoint, "[2606:4700:d0::a29f:c001]:2408"}}, ""},
      {{{endpoint, "engage.example:2408"}}, ""},
      // XHTTP options current links carry in "extra", named as the core reads them.
      {{{"/outbounds/0/streamSettings/xhttpSettings/extra",
         {{"xPaddingBytes", "100-1000"},
          {"xPaddingObfsMode", true},
          {"xPaddingKey", "x_padding"},
          {"xPaddingHeader", "Referer"},
          {"xPaddingPlacement", "queryInHeader"},
          {"xPaddingMethod", "repeat-x"},
          {"uplinkHTTPMethod", "PUT"},
          {"uplinkDataPlacement", "body"},
          {"uplinkDataKey", "d"},
          {"uplinkChunkSize", "1024-2048"},
          {"sessionIDPlacement", "path"},
          {"sessionIDKey", "sid"},
          {"sessionIDTable", "hex"},
          {"sessionIDLength", 16},
          {"seqPlacement", "path"},
          {"seqKey", "seq"},
          {"downloadSettings",
           {{"address", "d.example"},
            {"port", 443},
            {"network", "xhttp"},
            {"sockopt",
             {{"domainStrategy", "UseIPv4"},
              {"tcpFastOpen", true},
              {"tcpKeepAliveInterval", 15},
              {"tcpMptcp", true}}},
            {"xhttpSettings", {{"path", "/d"}, {"extra", {{"xPaddingObfsMode", true}}}}}}}}}},
       ""},
      // What a user may type as the remote DNS server.
      {{{"/dns/servers/0", "8.8.4.4"}}, ""},
      {{{"/dns/servers/0", "tcp://9.9.9.9:53"}}, ""},
      {{{"/dns/servers/0", "https+local://dns.example/dns-query"}}, ""},
      {{{"/dns/servers/0", "quic+local://dns.example"}}, ""},
      {{{"/dns/servers/0", "https://[2606:4700::1111]/dns-query"}}, ""},
      // The core reads names and these values in any case: so does the check.
      {{{"/outbounds/0/Mux", {{"Enabled", false}}}}, ""},
      {{{"/outbounds/0/streamSettings/Network", "XHTTP"}}, ""},
      {{{"/outbounds/0/streamSettings/network", "splithttp"},
        {"/outbounds/0/streamSettings/splithttpSettings", {{"path", "/s"}}}},
       ""},
      {{{"/outbounds/0/streamSettings/security", "TLS"}}, ""},
      // REALITY is dialled through the fragment as TLS is.
      {{{"/outbounds/0/streamSettings",
         {{"network", "tcp"},
          {"security", "reality"},
          {"realitySettings", {{"serverName", "r.example"}, {"publicKey", "k"}}},
          {"sockopt", {{"dialerProxy", "fragment"}}}}}},
       ""},
      {{{"/outbounds/4/settings/fragment/length", 100}}, ""},
      {{{"/outbounds/4/settings/fragment/packets", "TLSHello"}}, ""},
  });
}

// A document from an app that predates the member still keeps WireGuard in
// the core's own stack: a root core would otherwise make a kernel device.
TEST(SanitiseConfigTest, WireGuardNeverGetsAKernelDevice) {
  // Both spellings are tried because the flag has to be added inside whichever member the document
  // uses.
  for (const char* settings : {"settings", "Settings"}) {
    SCOPED_TRACE(settings);
    Json d = Json::parse(kAppShapes);
    // A copy taken before "settings" is erased. It stays without "noKernelTun" and serves twice:
    // as the input, and as the basis of the expected result.
    Json wireGuard = d["outbounds"][3]["settings"];
    wireGuard.erase("noKernelTun");
    // Without this the "Settings" round would hold two members, the old one still carrying
    // "noKernelTun": true, and would not show that the flag is added.
    d["outbounds"][3].erase("settings");
    d["outbounds"][3][settings] = wireGuard;
    const auto r = sanitiseConfig(d.dump());
    ASSERT_TRUE(r) << r.error().message();
    const Json out = Json::parse(*r);
    // Reading back under the same spelling also shows that the member was not renamed.
    EXPECT_EQ(out["outbounds"][3][settings]["noKernelTun"], true) << *r;
    // Nothing else changes.
    Json expected = Json::parse(kAppShapes);
    // Builds the expected document the same way as the input and then adds the one flag, so any
    // further change by sanitiseConfig would show up in the comparison.
    expected["outbounds"][3].erase("settings");
    expected["outbounds"][3][settings] = wireGuard;
    expected["outbounds"][3][settings]["noKernelTun"] = true;
    // The expected side is dumped and parsed again to turn it into the sorted type, which leaves
    // member order out of the comparison.
    EXPECT_EQ(nlohmann::json::parse(*r), nlohmann::json::parse(expected.dump()));
  }
  // Other outbounds are left as they are.
  const auto r = sanitiseConfig(kAppShapes);
  ASSERT_TRUE(r);
  // Outbound 1 is the plain "freedom" one, whose settings must not gain the WireGuard flag.
  EXPECT_FALSE(Json::parse(*r)["outbounds"][1]["settings"].contains("noKernelTun"));
}

// Tried as a hostile local user would: Unix sockets the core would dial or
// listen on, and whatever the app never writes, at every depth.
TEST(SanitiseConfigTest, RefusesWhatTheAppNeverWrites) {
  // The paths are JSON pointers, while the messages write the same place with dots and brackets:
  // "/outbounds/0/streamSettings" comes back as outbounds[0].streamSettings.
  const std::string stream = "/outbounds/0/streamSettings";
  const std::string address = "/outbounds/0/settings/vnext/0/address";
  // The download server has stream settings of its own, nested in the proxy's, with different
  // rules for "sockopt". "tcpFastOpen" is accepted here but refused in the outbound's own
  // "sockopt", and "dialerProxy" is the other way round. A further "downloadSettings" inside this
  // one is refused, so the nesting ends after one level.
  const std::string download = stream + "/xhttpSettings/extra/downloadSettings";
  const std::string endpoint = "/outbounds/3/settings/peers/0/endpoint";
  const Json dockerSocket = {{"path", "/run/docker.sock"}};
  // Starts with the quotation mark that closes the quoted value, so the expected texts below stop
  // right after the address. An empty address thus gives: address "" is not a host name or IP
  // address.
  const std::string notAnAddress = "\" is not a host name or IP address";
  // Refusals below the top level mostly name the full path with list indices; "interface" is
  // refused with the bare message of the earlier test. A settings member must fit the chosen kind:
  // "realitySettings" is refused while "security" is "tls". Outbound ports must be numbers, so
  // "443" fails although an inbound may say "10087". A "dialerProxy" on the VLESS proxy must lead
  // to exactly one fragment outbound: even an identical copy appended as outbound 5 makes the name
  // ambiguous and is refused.
  expectShapes({
      // Unix-socket transports, under every name and spelling.
      {{{stream, {{"network", "domainsocket"}, {"dsSettings", dockerSocket}}}},
       "outbounds[0].streamSettings.network \"domainsocket\" is not allowed"},
      {{{stream, {{"network", "ds"}, {"dsSettings", dockerSocket}}}},
       "outbounds[0].streamSettings.network \"ds\" is not allowed"},
      {{{stream, {{"network", "DomainSocket"}, {"dsSettings", dockerSocket}}}},
       "outbounds[0].streamSettings.network \"DomainSocket\" is not allowed"},
      {{{stream + "/Network", "domainsocket"}},
       "outbounds[0].streamSettings.Network \"domainsocket\" disagrees with \"xhttp\""},
      {{{stream + "/dsSettings", dockerSocket}},
       "outbounds[0].streamSettings member \"dsSettings\" is not allowed"},
      {{{"/inbounds/0/streamSettings",
         {{"network", "domainsocket"}, {"dsSettings", {{"path", "/run/orvu-listen.sock"}}}}}},
       "inbounds[0] member \"streamSettings\" is not allowed"},
      {{{download + "/network", "domainsocket"}},
       "outbounds[0].streamSettings.xhttpSettings.extra.downloadSettings.network "
       "\"domainsocket\" is not allowed"},
      // Addresses the core would take for a socket path, or that are no host.
      {{{address, "/run/docker.sock"}},
       "outbounds[0].settings.vnext[0].address \"/run/docker.sock" + notAnAddress},
      {{{address, "@abstract"}},
       "outbounds[0].settings.vnext[0].address \"@abstract" + notAnAddress},
      {{{address, "@@padded"}}, "outbounds[0].settings.vnext[0].address \"@@padded" + notAnAddress},
      {{{address, ""}}, "outbounds[0].settings.vnext[0].address \"" + notAnAddress},
      {{{address, "srv.example/x"}},
       "outbounds[0].settings.vnext[0].address \"srv.example/x" + notAnAddress},
      {{{address, "srv.example "}},
       "outbounds[0].settings.vnext[0].address \"srv.example " + notAnAddress},
      {{{address, "unix:srv"}}, "outbounds[0].settings.vnext[0].address \"unix:srv" + notAnAddress},
      {{{address, 3232235777}}, "outbounds[0].settings.vnext[0].address must be a string"},
      {{{download + "/address", "/run/docker.sock"}},
       "outbounds[0].streamSettings.xhttpSettings.extra.downloadSettings.address "
       "\"/run/docker.sock" +
           notAnAddress},
      {{{endpoint, "/run/wg.sock:2408"}},
       "outbounds[3].settings.peers[0].endpoint \"/run/wg.sock:2408\" is not a host and port"},
      {{{endpoint, "@wg:2408"}},
       "outbounds[3].settings.peers[0].endpoint \"@wg:2408\" is not a host and port"},
      {{{endpoint, "162.159.192.1"}},
       "outbounds[3].settings.peers[0].endpoint \"162.159.192.1\" is not a host and port"},
      {{{"/dns/servers/0", "/run/dns.sock"}},
       "dns.servers[0] \"/run/dns.sock\" is not a DNS server the app offers"},
      {{{"/dns/servers/0", "https://1.1.1.1/dns query"}},
       "dns.servers[0] \"https://1.1.1.1/dns query\" is not a DNS server the app offers"},
      // Ports are numbers.
      {{{"/outbounds/0/settings/vnext/0/port", 0}},
       "outbounds[0].settings.vnext[0].port must be a port number"},
      {{{"/outbounds/0/settings/vnext/0/port", 65536}},
       "outbounds[0].settings.vnext[0].port must be a port number"},
      {{{"/outbounds/0/settings/vnext/0/port", "443"}},
       "outbounds[0].settings.vnext[0].port must be a port number"},
      {{{"/inbounds/0/port", "1000-2000"}}, "config has no inbound on port 10087"},
      // Protocols, securities and other choices off the app's lists.
      {{{"/outbounds/1/protocol", "dns"}}, "outbounds[1].protocol \"dns\" is not allowed"},
      {{{"/outbounds/1/protocol", "loopback"}},
       "outbounds[1].protocol \"loopback\" is not allowed"},
      {{{"/outbounds/1/Protocol", "vless"}},
       "outbounds[1].Protocol \"vless\" disagrees with \"freedom\""},
      {{{"/outbounds/2/protocol", nullptr}}, "outbounds[2].protocol must be a string"},
      {{{stream + "/security", "xtls"}},
       "outbounds[0].streamSettings.security \"xtls\" is not allowed"},
      {{{stream + "/realitySettings", {{"serverName", "x.example"}}}},
       "outbounds[0].streamSettings member \"realitySettings\" is not allowed"},
      {{{"/routing/domainStrategy", "IPOnDemand"}},
       "routing.domainStrategy \"IPOnDemand\" is not allowed"},
      {{{"/routing/rules/2/domain/0", "regexp:.*"}},
       "routing.rules[2].domain[0] \"regexp:.*\" is not a matcher the app writes"},
      // Members the app never writes, from the top down.
      {{{"/observatory", Json::object()}}, "member \"observatory\" is not allowed"},
      {{{"/dns/hosts", {{"x.example", "/run/x"}}}}, "dns member \"hosts\" is not allowed"},
      {{{"/routing/balancers", Json::array()}}, "routing member \"balancers\" is not allowed"},
      {{{"/routing/rules/0/balancerTag", "b"}},
       "routing.rules[0] member \"balancerTag\" is not allowed"},
      {{{"/inbounds/0/allocate", {{"strategy", "always"}}}},
       "inbounds[0] member \"allocate\" is not allowed"},
      {{{"/inbounds/0/settings/ip", "0.0.0.0"}},
       "inbounds[0].settings member \"ip\" is not allowed"},
      {{{"/outbounds/0/proxySettings", {{"tag", "direct"}}}},
       "outbounds[0] member \"proxySettings\" is not allowed"},
      {{{"/outbounds/0/settings/vnext/0/users/0/email", "a@b"}},
       "outbounds[0].settings.vnext[0].users[0] member \"email\" is not allowed"},
      {{{stream + "/sockopt", {{"tcpFastOpen", true}}}},
       "outbounds[0].streamSettings.sockopt member \"tcpFastOpen\" is not allowed"},
      {{{stream + "/tlsSettings/allowInsecure", true}},
       "outbounds[0].streamSettings.tlsSettings member \"allowInsecure\" is not allowed"},
      {{{download + "/sockopt", {{"dialerProxy", "direct"}}}},
       "outbounds[0].streamSettings.xhttpSettings.extra.downloadSettings.sockopt member "
       "\"dialerProxy\" is not allowed"},
      {{{download + "/sockopt", {{"interface", "eth0"}}}}, "member \"interface\" is not allowed"},
      {{{download + "/xhttpSettings/extra/downloadSettings", {{"network", "xhttp"}}}},
       "outbounds[0].streamSettings.xhttpSettings.extra.downloadSettings.xhttpSettings.extra "
       "member \"downloadSettings\" is not allowed"},
      {{{"/outbounds/1/settings/redirect", "127.0.0.1:22"}},
       "outbounds[1].settings member \"redirect\" is not allowed"},
      {{{"/outbounds/3/settings/noKernelTun", false}},
       "outbounds[3].settings.noKernelTun must be true"},
      {{{"/outbounds/3/settings/NoKernelTun", false}},
       "outbounds[3].settings.NoKernelTun must be true"},
      {{{"/outbounds/3/settings/noKernelTun", "true"}},
       "outbounds[3].settings.noKernelTun must be true"},
      // The fragment: the ClientHello of a TLS or REALITY proxy, and nothing
      // looser (every packet, other dialers, plain transports, noise).
      {{{"/outbounds/4/settings/fragment/packets", "1-3"}},
       "outbounds[4].settings.fragment.packets \"1-3\" is not allowed"},
      {{{"/outbounds/4/settings/fragment/packets", ""}},
       "outbounds[4].settings.fragment.packets \"\" is not allowed"},
      {{{"/outbounds/4/settings/fragment/maxSplit", "1-2"}},
       "outbounds[4].settings.fragment member \"maxSplit\" is not allowed"},
      {{{"/outbounds/4/settings/fragment/length", {{"from", 1}}}},
       "outbounds[4].settings.fragment.length must be a whole number or a range"},
      {{{"/outbounds/4/settings/fragment", "tlshello"}},
       "outbounds[4].settings.fragment must be an object"},
      {{{"/outbounds/4/settings/noises", Json::array()}},
       "outbounds[4].settings member \"noises\" is not allowed"},
      {{{"/outbounds/4/streamSettings", {{"sockopt", {{"dialerProxy", "proxy"}}}}}},
       "outbounds[4] member \"streamSettings\" is not allowed"},
      {{{stream + "/sockopt/dialerProxy", "direct"}},
       "outbounds[0].streamSettings.sockopt.dialerProxy \"direct\" does not name a fragment "
       "outbound"},
      {{{stream + "/sockopt/dialerProxy", "proxy"}},
       "outbounds[0].streamSettings.sockopt.dialerProxy \"proxy\" does not name a fragment "
       "outbound"},
      {{{stream + "/sockopt/DialerProxy", "block"}},
       "outbounds[0].streamSettings.sockopt.DialerProxy \"block\" does not name a fragment "
       "outbound"},
      {{{"/outbounds/4/tag", "other"}},
       "outbounds[0].streamSettings.sockopt.dialerProxy \"fragment\" does not name a "
       "fragment outbound"},
      // The core keeps the last spelling of a tag, and one of two outbounds of a name.
      {{{"/outbounds/4/Tag", "other"}},
       "outbounds[0].streamSettings.sockopt.dialerProxy \"fragment\" does not name a "
       "fragment outbound"},
      {{{"/outbounds/1/tag", "fragment"}},
       "outbounds[0].streamSettings.sockopt.dialerProxy \"fragment\" does not name a "
       "fragment outbound"},
      {{{"/outbounds/5", Json::parse(kAppShapes)["outbounds"][4]}},
       "outbounds[0].streamSettings.sockopt.dialerProxy \"fragment\" does not name a "
       "fragment outbound"},
      {{{stream,
         {{"network", "ws"}, {"security", "none"}, {"sockopt", {{"dialerProxy", "fragment"}}}}}},
       "outbounds[0].streamSettings member \"sockopt\" is not allowed"},
      {{{stream, {{"network", "ws"}, {"sockopt", {{"dialerProxy", "fragment"}}}}}},
       "outbounds[0].streamSettings member \"sockopt\" is not allowed"},
      {{{"/outbounds/3/streamSettings/sockopt/domainStrategy", "UseIP"}},
       "outbounds[3].streamSettings.sockopt member \"domainStrategy\" is not allowed"},
      // The core folds "ſ" (U+017F) to "s" when it matches names.
      {{{"/outbounds/0/\xC5\xBFtreamSettings", {{"network", "domainsocket"}}}},
       "outbounds[0] member \"\xC5\xBFtreamSettings\" is not allowed"},
      // Shapes of the wrong kind.
      {{{stream, "tcp"}}, "outbounds[0].streamSettings must be an object"},
      {{{"/outbounds/0/settings/vnext", Json::object()}},
       "outbounds[0].settings.vnext must be a list"},
      {{{"/outbounds/4", 1}}, "outbounds[4] must be an object"},
      {{{"/inbounds/1", "socks"}}, "inbounds[1] must be an object"},
  });
}

TEST(SanitiseConfigTest, WhatTheLogHeldDoesNotMatter) {
  Json d = Json::parse(doc());
  // The whole member is replaced, so its contents are not judged first: "env" is refused at the
  // top level, yet here it does not stop the document from passing.
  d["log"] = {{"access", "C:\\Windows\\System32\\x"}, {"env", 1}};
  EXPECT_TRUE(sanitiseConfig(d.dump()));
}

}  // namespace
}  // namespace orvusvc
