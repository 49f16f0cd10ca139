/*
 * Checks how pasted text becomes servers. detect names the kind of a text, parseLine reads one
 * link, parse wraps the outcome as an import with a name and a flag for further resolving, and
 * parseSubscriptionBody collects the links of a whole reply. The tables print the failing input,
 * since one test covers many links. Unreadable input gives no value or an empty list.
 */
#include "core/key_parser.h"

#include <gtest/gtest.h>

#include "core/base64.h"

namespace orvu {
namespace {

using namespace KeyParser;

// Each country flag is a pair of regional indicator code points; the globe is what a server gets
// when nothing in its name or host matches.
const std::string kJapan = "\U0001F1EF\U0001F1F5";
const std::string kSingapore = "\U0001F1F8\U0001F1EC";
const std::string kThailand = "\U0001F1F9\U0001F1ED";
const std::string kIndia = "\U0001F1EE\U0001F1F3";
const std::string kUnitedStates = "\U0001F1FA\U0001F1F8";
const std::string kUnitedKingdom = "\U0001F1EC\U0001F1E7";
const std::string kNetherlands = "\U0001F1F3\U0001F1F1";
const std::string kGlobe = "\U0001F310";

// What an import says of itself, apart from its servers.
void expectImport(const ParsedImport& p, KeyKind kind, VpnProtocol protocol,
                  const std::string& name, bool needsResolve) {
  EXPECT_EQ(p.kind, kind);
  EXPECT_EQ(p.protocol, protocol);
  EXPECT_EQ(p.name, name);
  EXPECT_EQ(p.needsResolve, needsResolve);
}

TEST(KeyParserTest, DetectsKindsByCaseSensitivePrefix) {
  struct Case {
    const char* text;
    KeyKind kind;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"  vless://x@h", KeyKind::vless},
           {"ss://abc", KeyKind::shadowsocks},
           {"ssconf://h/k", KeyKind::ssconf},
           {"http://sub", KeyKind::subscription},
           {"\nhttps://sub\n", KeyKind::subscription},
           {"HTTPS://sub", KeyKind::unknown},
           {"VLESS://x@h", KeyKind::unknown},
           {"trojan://x@h", KeyKind::unknown},
           {"", KeyKind::unknown},
       }) {
    EXPECT_EQ(detect(c.text), c.kind) << c.text;
  }
}

TEST(KeyParserTest, VlessLinkGivesOneServer) {
  const std::string link = "vless://uuid-1@Example.com:8443?type=ws&security=tls#A%20B";
  auto p = parse("  " + link + "\n");
  ASSERT_TRUE(p);
  expectImport(*p, KeyKind::vless, VpnProtocol::vless, "A B", false);
  ASSERT_EQ(p->servers.size(), 1u);
  const VpnServer& s = p->servers[0];
  // The id is built from the protocol, host, port and user, with the host in lower case. The link
  // below keeps the host as typed, so the two differ in case here.
  EXPECT_EQ(s.id, "vless:example.com:8443:uuid-1");
  EXPECT_EQ(s.name, "A B");
  EXPECT_EQ(s.host, "example.com");
  EXPECT_EQ(s.port, 8443);
  EXPECT_EQ(s.link, link);  // trimmed, otherwise as written
  EXPECT_EQ(s.protocol, VpnProtocol::vless);
  EXPECT_FALSE(s.latencyMs);
}

TEST(KeyParserTest, VlessPortAndNameDefaults) {
  struct Case {
    const char* link;
    // A missing port and a port of 0 both connect to 443, yet the id keeps the 0. An id therefore
    // tells "no port given" from an explicit 443. The brackets of an IPv6 host are dropped, and a
    // link without a user ends its id with a bare colon.
    const char* id;
    int port;
    // An absent or empty fragment makes the host the name.
    const char* name;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"vless://U@203.0.113.7#Paris", "vless:203.0.113.7:0:U", 443, "Paris"},
           {"vless://U@203.0.113.7:0", "vless:203.0.113.7:0:U", 443, "203.0.113.7"},
           {"vless://U@[2001:db8::1]:8443#", "vless:2001:db8::1:8443:U", 8443, "2001:db8::1"},
           {"vless://h.example:1", "vless:h.example:1:", 1, "h.example"},
           // A remark that is not valid percent-encoding stays as written.
           {"vless://U@h:2#50%off", "vless:h:2:U", 2, "50%off"},
           {"vless://U@h:2#Caf\xC3\xA9 \xE1\x80\x99", "vless:h:2:U", 2, "Caf\xC3\xA9 \xE1\x80\x99"},
       }) {
    auto s = parseLine(c.link);
    ASSERT_TRUE(s) << c.link;
    EXPECT_EQ(s->id, c.id) << c.link;
    EXPECT_EQ(s->port, c.port) << c.link;
    EXPECT_EQ(s->name, c.name) << c.link;
  }
}

TEST(KeyParserTest, ShadowsocksForms) {
  // Two forms of the same key: here only cipher and password are encoded and the host stays
  // readable, while the legacy form below encodes host and port too, so nothing is known until the
  // body is decoded.
  const std::string userB64 = base64Encode("chacha20-ietf-poly1305:secret");
  const std::string legacy = base64Encode("aes-256-gcm:pw@198.51.100.4:8388", true, false);
  struct Case {
    std::string link;
    // Holds host and port but no credentials, unlike a vless id. The default port also goes in:
    // "h.example" without a port gives "ss:h.example:443", where vless would write 0.
    std::string id;
    std::string host;
    int port;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{
           {"ss://" + userB64 + "@198.51.100.4:8388#Tokyo%201", "ss:198.51.100.4:8388",
            "198.51.100.4", 8388, "Tokyo 1"},
           {"ss://" + userB64 + "@198.51.100.4:8388/?foo=1#N", "ss:198.51.100.4:8388",
            "198.51.100.4", 8388, "N"},
           // A query straight after the port.
           {"ss://" + userB64 + "@198.51.100.4:8388?type=tcp", "ss:198.51.100.4:8388",
            "198.51.100.4", 8388, "198.51.100.4"},
           {"ss://" + userB64 + "@h.example", "ss:h.example:443", "h.example", 443, "h.example"},
           {"ss://" + userB64 + "@[2001:db8::1]:8388", "ss:2001:db8::1:8388", "2001:db8::1", 8388,
            "2001:db8::1"},
           {"ss://" + legacy + "#Legacy", "ss:198.51.100.4:8388", "198.51.100.4", 8388, "Legacy"},
       }) {
    auto s = parseLine(c.link);
    ASSERT_TRUE(s) << c.link;
    EXPECT_EQ(s->id, c.id) << c.link;
    EXPECT_EQ(s->host, c.host) << c.link;
    EXPECT_EQ(s->port, c.port) << c.link;
    EXPECT_EQ(s->name, c.name) << c.link;
    // Shadowsocks links are filed under the outline protocol; the kind still says shadowsocks, as
    // checked below.
    EXPECT_EQ(s->protocol, VpnProtocol::outline);
  }
  auto p = parse("ss://" + userB64 + "@h:1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, KeyKind::shadowsocks);
  EXPECT_EQ(p->protocol, VpnProtocol::outline);
}

TEST(KeyParserTest, UnreadableLinksGiveNone) {
  // Each literal is wrapped in std::string because a braced list in a range-for needs elements of
  // one type.
  for (const std::string& bad : {
           std::string("ss://not*base64#x"),
           "ss://" + base64Encode("no-at-sign:here"),
           "ss://" + base64Encode("m:p@"),           // empty host
           std::string("ss://bTpw@h:99999999999"),   // no port
           std::string("ss://k@198.51.100.4:8388"),  // no cipher
           "ss://" + base64Encode("\xFF\xFE@h:1"),   // not UTF-8
           std::string("ss://"),
           std::string("vless://"),
           std::string("vless://u@:443"),
           std::string("vless://u@host:port"),
           std::string("vless://u@host:99999999999"),
           std::string("trojan://u@h:1"),
       }) {
    // A vless link may leave its port out, but a port that is there must be a number in range:
    // "host:port" and 99999999999 reject the link and do not fall back to 443. Both entry points
    // must agree on every row.
    EXPECT_FALSE(parseLine(bad)) << bad;
    EXPECT_FALSE(parse(bad)) << bad;
  }
}

TEST(KeyParserTest, OutlineDynamicKeyIsAPlaceholder) {
  auto p = parse("ssconf://keys.example.com/abc");
  ASSERT_TRUE(p);
  // The import and its server have different default names: "Orvu Outline" here, "Outline" on the
  // server.
  expectImport(*p, KeyKind::ssconf, VpnProtocol::outline, "Orvu Outline", true);
  ASSERT_EQ(p->servers.size(), 1u);
  // The whole link is the identity, as the real host and port are not known before resolving; the
  // port stays 0 until then.
  EXPECT_EQ(p->servers[0].id, "ssconf:ssconf://keys.example.com/abc");
  EXPECT_EQ(p->servers[0].name, "Outline");
  EXPECT_EQ(p->servers[0].flag, "\U0001F511");
  EXPECT_EQ(p->servers[0].host, "keys.example.com");
  EXPECT_EQ(p->servers[0].port, 0);

  // A host with a space in it is no valid host, but the import is still accepted with an empty
  // one. A fragment replaces both default names.
  auto named = parse("ssconf://bad host/x#My%20Key");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, "My Key");
  EXPECT_EQ(named->servers[0].name, "My Key");
  EXPECT_EQ(named->servers[0].host, "");
}

TEST(KeyParserTest, SubscriptionUrlNeedsResolving) {
  auto p = parse("https://sub.example/x");
  ASSERT_TRUE(p);
  expectImport(*p, KeyKind::subscription, VpnProtocol::vless, "Orvu subscription", true);
  // Unlike an ssconf key, a subscription gets no placeholder server; its list is empty until the
  // address is fetched.
  EXPECT_TRUE(p->servers.empty());
  EXPECT_FALSE(parse("nothing here"));
}

// The flag a parsed server gets from its name, then its host.
TEST(KeyParserTest, FlagTablesInOrder) {
  struct Case {
    const char* name;  // the link's fragment, percent-encoded
    const char* host;
    std::string flag;
  };
  // Matching goes by whole words and ignores case. "jp2" splits into "jp" and "2" and matches,
  // while "jpx" is one unknown word. The "in" of "Server in Paris" is taken for a country code,
  // hence the Indian flag, whereas "Paris" alone matches nothing.
  for (const Case& c : std::initializer_list<Case>{
           {"Tokyo%20via%20HK", "198.51.100.1", kJapan},
           {"sg-us-relay", "198.51.100.1", kSingapore},
           {"Thailand%202", "198.51.100.1", kThailand},
           {"", "jp2.example.com", kJapan},  // digits split words too
           {"", "jpx.example.com", kGlobe},
           {"Server%20in%20Paris", "198.51.100.1", kIndia},
           {"USA%20West", "198.51.100.1", kUnitedStates},
           {"uk", "198.51.100.1", kUnitedKingdom},
           {"AMSTERDAM", "198.51.100.1", kNetherlands},
           {"Paris", "203.0.113.7", kGlobe},
           {"", "198.51.100.1", kGlobe},
       }) {
    std::string link = std::string("vless://u@") + c.host + ":443";
    // Without a name no '#' is added, so the host is all that is left to choose the flag from.
    if (*c.name) link += std::string("#") + c.name;
    const std::optional<VpnServer> server = parseLine(link);
    ASSERT_TRUE(server) << link;
    EXPECT_EQ(server->flag, c.flag) << link;
  }
}

TEST(KeyParserTest, LegacyShadowsocksBodyMayUseTheUrlSafeAlphabetUnpadded) {
  // "~~~" and "???" encode to '+' and '/', which the URL-safe form replaces.
  std::string body = base64Encode("aes-256-gcm:~~~???@198.51.100.4:8388");
  for (char& ch : body) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  std::erase(body, '=');
  // Guards the sample itself: if the encoding had neither replaced character, the test would pass
  // without trying the URL-safe alphabet.
  ASSERT_NE(body.find('-'), std::string::npos);
  ASSERT_NE(body.find('_'), std::string::npos);
  const std::optional<VpnServer> server = parseLine(" ss://" + body + "#N ");
  ASSERT_TRUE(server);
  EXPECT_EQ(server->host, "198.51.100.4");
  EXPECT_EQ(server->port, 8388);
}

// Only percent escapes are decoded in a name: %20 becomes a space, '+' stays a plus, and a lone
// '%' leaves the text as written. The query after the port is not part of the name.
TEST(KeyParserTest, ShadowsocksHostPortAndName) {
  struct Case {
    const char* link;
    std::string host;
    int port;
    std::string name;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"ss://bTpw@198.51.100.4:8388/?foo=1#A%20B+C", "198.51.100.4", 8388, "A B+C"},
           {"ss://bTpw@host#100%", "host", 443, "100%"},  // no port: the default
       }) {
    const std::optional<VpnServer> server = parseLine(c.link);
    ASSERT_TRUE(server) << c.link;
    EXPECT_EQ(server->host, c.host) << c.link;
    EXPECT_EQ(server->port, c.port) << c.link;
    EXPECT_EQ(server->name, c.name) << c.link;
  }
}

TEST(KeyParserTest, SsconfNameIsItsDecodedFragment) {
  const std::pair<const char*, std::string> cases[] = {
      {"ssconf://h.example/k#A%20B", "A B"},
      {"ssconf://h.example/k#", "Orvu Outline"},
      {"ssconf://h.example/k", "Orvu Outline"},
  };
  for (const auto& [text, name] : cases) {
    const std::optional<ParsedImport> parsed = parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->name, name) << text;
  }
}

TEST(KeyParserTest, SubscriptionBodies) {
  const std::string ss1 = "ss://" + base64Encode("aes-256-gcm:a") + "@198.51.100.1:1#One";
  const std::string ss2 = "ss://" + base64Encode("aes-256-gcm:b") + "@198.51.100.2:2#Two";
  const std::string vless = "vless://u@203.0.113.9:443#V";
  // Mixes "\r\n", a lone "\r" and "\n" as line ends, with an indented link, an empty line, a
  // comment and a scheme that is not supported. Just the two ss links come out, in their order.
  const std::string plain = "\n" + ss1 + "\r\n\r\ntrojan://x@h:1\r# comment\n  " + ss2 + "  \n";
  auto servers = parseSubscriptionBody(plain);
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].name, "One");
  EXPECT_EQ(servers[1].name, "Two");

  // The first and last lines are the same link, so the decoded list shows whether repeats are
  // kept.
  const std::string lines = vless + "\n" + ss1 + "\n" + vless;
  // The body is decoded as a whole, whichever of the two base64 forms it uses and whatever space
  // surrounds it.
  for (const std::string& encoded :
       {base64Encode(lines), base64Encode(lines, true, false), "  " + base64Encode(lines) + "\n"}) {
    auto decoded = parseSubscriptionBody(encoded);
    ASSERT_EQ(decoded.size(), 3u) << encoded;  // duplicates stay
    EXPECT_EQ(decoded[0].id, decoded[2].id);
    EXPECT_EQ(decoded[1].name, "One");
  }

  // Base64 wrapped over lines is read as plain lines, which are not links.
  std::string wrapped = base64Encode(lines);
  // The break falls inside the encoded text, so neither half begins with a link prefix.
  wrapped.insert(20, "\n");
  EXPECT_TRUE(parseSubscriptionBody(wrapped).empty());
  // Base64 that decodes to text without a link is taken as it is.
  EXPECT_TRUE(parseSubscriptionBody(base64Encode("hello world")).empty());
  EXPECT_TRUE(parseSubscriptionBody("").empty());
}

TEST(KeyParserTest, HostileInputNeverCrashes) {
  // 1 << 20 is 1,048,576 characters, long enough to show a parser that recurses or copies for each
  // character.
  const std::string huge(1 << 20, 'A');
  // The length is given because a plain C string would end at the zero byte: 14 characters up to
  // the '#', then 'a', the zero and 'b' make 17.
  const std::string nul("vless://u@h:1#a\0b", 17);
  // The results are thrown away; returning at all, without a crash or an exception, is what is
  // tested. Each text goes through all three entry points, since each may meet it first.
  for (const std::string& text : {
           "vless://u@h:1#" + huge,
           "ss://" + huge,
           "vless://" + huge,
           huge,
           nul,
           std::string("ss://\xFF\xFE@h:1#\xC3"),
           std::string("vless://\xFF@h:1?type=\xFF#\xFF"),
           std::string("vless://u@h:99999999999"),
       }) {
    (void)parse(text);
    (void)parseLine(text);
    (void)parseSubscriptionBody(text);
  }
  auto withNul = parseLine(nul);
  ASSERT_TRUE(withNul);
  // The zero byte survives in the name, which a conversion through a C string would cut to "a".
  EXPECT_EQ(withNul->name, std::string("a\0b", 3));
  // 200,000 empty lines come before the one link, and must be skipped without being counted as
  // servers.
  auto big = parseSubscriptionBody(std::string(200000, '\n') + "vless://u@h:1");
  EXPECT_EQ(big.size(), 1u);
  // A long name is kept in full, not shortened.
  EXPECT_EQ(parseLine("vless://u@h:1#" + huge)->name.size(), huge.size());
}

}  // namespace
}  // namespace orvu
