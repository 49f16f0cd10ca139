/*
 * Runs the link parser, the percent, address and trimming helpers, and the Base64 and UTF-8
 * helpers on literal inputs. Uri::parse splits a link into parts, strict about scheme, host and
 * port but lenient in the query and fragment. The query stays encoded in the parsed value, and
 * queryParam decodes a name and its value on request. Refused input comes back as an empty
 * optional, so the tests assert a parse result before they read through it.
 */
#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/uri.h"

namespace orvu {
namespace {

TEST(UriTest, ReadsEveryPartOfAShareLink) {
  // Scheme and host come back in lower case, while the query and the fragment keep their escapes:
  // %2F and %20 are still undecoded here.
  auto u = Uri::parse("VLESS://uuid-1@Example.COM:8443/p/a?type=ws&path=%2Fx#Name%20A");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "vless");
  EXPECT_EQ(u->userInfo, "uuid-1");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/p/a");
  EXPECT_EQ(u->query, "type=ws&path=%2Fx");
  EXPECT_EQ(u->fragment, "Name%20A");
}

TEST(UriTest, BracketedIpv6HostLosesItsBrackets) {
  auto u = Uri::parse("vless://id@[2001:DB8::1]:443?x=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "2001:db8::1");
  EXPECT_TRUE(u->hostIsIpv6);
  EXPECT_EQ(u->port, 443);
}

TEST(UriTest, StrictAboutHostAndPort) {
  // 65535 is the highest port, so 65536 is the first one refused. The eleven-digit port also
  // overflows 32 bits, which would catch a parser that wraps round before its range check.
  for (const char* bad : {
           "vless://id@host:99999999999",  // beyond 16 bits
           "vless://id@host:65536",
           "vless://id@host:80a",
           "vless://id@ho st:80",
           "vless://id@[::1:80",        // unclosed bracket
           "vless://id@[zz::1]:80",     // not an address
           "vless://id@[::1]x:80",      // junk after the bracket
           "vless://id@h\xC3\xA9st:1",  // raw non-ASCII host
           "vless://id@ho%zzst",
           "://x",
           "1abc://x",
           "",
       }) {
    EXPECT_FALSE(Uri::parse(bad)) << bad;
  }
  auto noPort = Uri::parse("ss://x@host:");
  ASSERT_TRUE(noPort);
  EXPECT_FALSE(noPort->port);
}

TEST(UriTest, LenientInQueryAndFragment) {
  auto u = Uri::parse(
      "vless://id@h:1?path=/a b&remark=Caf\xC3\xA9&bad=50%&plus=a+b#My Server \xE2\x9C\x93");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->queryParam("path"), "/a b");
  EXPECT_EQ(u->queryParam("remark"), "Caf\xC3\xA9");
  EXPECT_EQ(u->queryParam("bad"), "50%");
  EXPECT_EQ(u->queryParam("plus"), "a b");
  EXPECT_EQ(u->fragment, "My Server \xE2\x9C\x93");
}

TEST(UriTest, QueryItemsFollowFormRules) {
  auto u = Uri::parse("x://h?a=1&flag&=dropped&a=2&&e=&k%20y=v%2Bw");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->queryParam("a"), "2");  // the last one wins
  EXPECT_EQ(u->queryParam("flag"), "");
  EXPECT_EQ(u->queryParam("e"), "");
  EXPECT_EQ(u->queryParam("k y"), "v+w");
  EXPECT_FALSE(u->queryParam("missing"));
  // The five items are both "a" entries, "flag", "e" and "k y". The nameless "=dropped" and the
  // empty piece between the two ampersands are left out.
  EXPECT_EQ(u->queryItems().size(), 5u);
}

TEST(UriTest, PercentDecoding) {
  EXPECT_EQ(percentDecode("A%20B+C"), "A B+C");
  EXPECT_EQ(percentDecode("A%20B+C", true), "A B C");
  EXPECT_EQ(percentDecode("%E1%80%99"), "\xE1\x80\x99");
  EXPECT_FALSE(percentDecode("50%"));
  EXPECT_FALSE(percentDecode("%zz"));
  EXPECT_FALSE(percentDecode("%FF"));  // not UTF-8
  // The byte FF cannot occur in UTF-8 and becomes U+FFFD, while the unfinished "%" stays as text.
  // The expected literal is in two pieces because "a" right after \xBD would be read as another
  // hex digit.
  EXPECT_EQ(percentDecodeLenient("%FFa%", false),
            "\xEF\xBF\xBD"
            "a%");
  EXPECT_EQ(percentEncode("a b/\xC3\xA9"), "a%20b%2F%C3%A9");
}

TEST(UriTest, AddressLiterals) {
  struct Case {
    const char* text;
    bool v4;
    bool v6;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"127.0.0.1", true, false},
           {"255.255.255.255", true, false},
           {"256.1.1.1", false, false},
           {"1.2.3", false, false},
           {"1.2.3.4.5", false, false},
           {"1..3.4", false, false},
           {"::", false, true},
           {"::1", false, true},
           {"2001:db8::8a2e:370:7334", false, true},
           {"::ffff:192.0.2.1", false, true},
           {"1:2:3:4:5:6:7:8", false, true},
           {"1:2:3:4:5:6:7:8:9", false, false},
           {"1::2::3", false, false},
           {"12345::", false, false},
           {"1:", false, false},
           {"example.com", false, false},
       }) {
    EXPECT_EQ(isIpv4Literal(c.text), c.v4) << c.text;
    EXPECT_EQ(isIpv6Literal(c.text), c.v6) << c.text;
  }
}

TEST(UriTest, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trimWhitespace(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(trimWhitespace("\xEF\xBB\xBFvless://a\xC2\xA0"), "vless://a");  // BOM and NBSP
  EXPECT_EQ(trimWhitespace("\xE3\x80\x80"), "");
  EXPECT_EQ(trimWhitespace("\xE1\x80\x99"), "\xE1\x80\x99");  // Burmese letter stays
}

TEST(Base64Test, RoundTripsBothAlphabets) {
  // The explicit length of 16 is needed because the first byte is zero; without it the string
  // would be empty.
  const std::string bytes("\x00\xFB\xFF\x10 method:pa$$", 16);
  for (bool urlSafe : {false, true}) {
    const std::string enc = base64Encode(bytes, urlSafe);
    EXPECT_EQ(enc.find(urlSafe ? '+' : '-'), std::string::npos);
    EXPECT_EQ(base64Decode(enc), bytes);
  }
  // The third argument turns padding off. The result does not pass base64Decode, which refuses the
  // same "YWI" in the next test.
  EXPECT_EQ(base64Encode("ab", false, false), "YWI");
  EXPECT_EQ(base64Decode("YWI="), "ab");
  EXPECT_EQ(base64Decode("YQ=="), "a");
  EXPECT_EQ(base64Decode(""), "");
}

TEST(Base64Test, RejectsMalformedText) {
  for (const char* bad : {"YWI", "YQ=", "Y===", "YW=I", "YW I", "YWI\n", "=YWI", "YQ==YQ=="}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

TEST(Base64Test, Utf8Validation) {
  EXPECT_TRUE(isValidUtf8("plain \xE1\x80\x99 \xF0\x9F\x87\xAF"));
  // In order: an overlong form, a surrogate, a value above U+10FFFF, a sequence cut short and a
  // lone continuation byte.
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE1\x80", "\x80"}) {
    EXPECT_FALSE(isValidUtf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvu
