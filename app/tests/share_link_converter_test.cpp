#include "core/share_link_converter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/key_parser.h"
#include "core/base64.h"
#include "core/uri.h"

namespace orvu {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kEmptyNetwork = "Xray streamSettings.network must not be empty";
const std::string kVless = "vless://8f2c4ab0-1e0b-4b8e-9d5e-0c4f3b1a2d7e@h.example:8443?";
const std::string kSs = "ss://YWVzLTI1Ni1nY206czNjcj90Pn4@198.51.100.7:8388?";

// The document as its text reads back. Reading it is strict about UTF-8, so
// this also proves the text is well-formed.
Json documentOf(const std::string& link) {
  const XrayConfigResult r = shareLinkToXrayConfig(link);
  EXPECT_TRUE(r.ok()) << r.error;
  return r.ok() ? Json::parse(r.config) : Json::object();
}

Json proxyOf(const std::string& link) {
  return documentOf(link).value("outbounds", Json::array({Json::object()}))[0];
}

Json streamOf(const std::string& link) { return proxyOf(link).value("streamSettings", Json()); }

// Compact text of a JSON literal, members in the order written.
std::string compact(const char* json) { return Json::parse(json).dump(); }

// Member `name` of `object` as compact text, or "absent".
std::string memberText(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? "absent" : it->dump();
}

TEST(ShareLinkDocument, ExactTextOfARealityLinkWithoutPort) {
  const XrayConfigResult r = shareLinkToXrayConfig(
      "vless://8f2c4ab0-1e0b-4b8e-9d5e-0c4f3b1a2d7e@203.0.113.7?security=reality"
      "&sni=www.microsoft.com&fp=chrome&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw"
      "&sid=6ba85179e30d4fc2&flow=xtls-rprx-vision#Tokyo%201");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.config, R"({
  "log": {
    "access": "",
    "error": "",
    "loglevel": "error",
    "dnsLog": false
  },
  "inbounds": [
    {
      "tag": "in_proxy",
      "port": 10807,
      "protocol": "socks",
      "listen": "127.0.0.1",
      "settings": {
        "auth": "noauth",
        "udp": true,
        "userLevel": 8
      },
      "sniffing": {
        "enabled": true,
        "destOverride": [
          "http",
          "tls",
          "quic"
        ],
        "metadataOnly": false
      }
    }
  ],
  "outbounds": [
    {
      "tag": "proxy",
      "protocol": "vless",
      "settings": {
        "vnext": [
          {
            "address": "203.0.113.7",
            "port": 443,
            "users": [
              {
                "id": "8f2c4ab0-1e0b-4b8e-9d5e-0c4f3b1a2d7e",
                "security": "auto",
                "level": 8,
                "encryption": "none",
                "flow": "xtls-rprx-vision"
              }
            ]
          }
        ]
      },
      "streamSettings": {
        "network": "tcp",
        "security": "reality",
        "tcpSettings": {
          "header": {
            "type": "none"
          }
        },
        "realitySettings": {
          "serverName": "www.microsoft.com",
          "fingerprint": "chrome",
          "show": false,
          "publicKey": "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw",
          "shortId": "6ba85179e30d4fc2",
          "spiderX": ""
        }
      },
      "mux": {
        "enabled": false,
        "concurrency": 8
      }
    },
    {
      "tag": "direct",
      "protocol": "freedom",
      "settings": {
        "domainStrategy": "AsIs"
      }
    },
    {
      "tag": "blackhole",
      "protocol": "blackhole"
    }
  ],
  "routing": {
    "domainStrategy": "AsIs"
  }
})");
}

TEST(ShareLinkDocument, ShadowsocksDocumentDiffersOnlyInTheProxy) {
  Json vless = documentOf(kVless + "type=ws");
  Json ss = documentOf(kSs + "type=ws");
  ASSERT_EQ(ss["outbounds"].size(), 3u);
  EXPECT_EQ(ss["outbounds"][0]["protocol"], "shadowsocks");
  vless["outbounds"].erase(0);
  ss["outbounds"].erase(0);
  EXPECT_EQ(ss.dump(), vless.dump());
}

TEST(ShareLinkDocument, DocumentFormMatchesTheText) {
  const std::string link = kVless + "type=grpc&security=tls&alpn=h2";
  const XrayDocumentResult doc = shareLinkToXrayDocument(link);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.document.dump(2), shareLinkToXrayConfig(link).config);

  const XrayDocumentResult bad = shareLinkToXrayDocument("VLESS://x@h");
  EXPECT_EQ(bad.error, "url is invalid");
  EXPECT_TRUE(bad.document.is_null());
}

// What a WARP connect builds on: the same text, none where the link fails.
TEST(ShareLinkDocument, BaseConfigIsTheConversionOrNone) {
  const std::string link = kVless + "type=tcp";
  const std::optional<std::string> config = baseXrayConfig(link);
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, shareLinkToXrayConfig(link).config);
  EXPECT_FALSE(baseXrayConfig("vless://u@h:99999"));
}

TEST(ShareLinkRecognition, RejectsWhatIsNotALowerCaseVlessOrSsUri) {
  for (const char* link : {
           "VLESS://id@h.example:443",
           "Vless://id@h.example:443",
           "SS://YWVzLTI1Ni1nY206czNjcj90Pn4@h.example:1",
           "vmess://eyJhZGQiOiJoIn0=",
           "ssconf://h.example/key",
           "https://h.example/sub",
           "xvless://id@h.example",
           "vless:/id@h.example",
           "",
           " \t\n ",
           "vless://id@h.example:99999999999",
           "vless://id@h.example:65536",
           "vless://id@h.example:44a",
           "vless://id@h example:443",
           "vless://id@[2001:db8::1:443",
           "vless://a@h.example\nvless://b@h.example",
           "ss://YWVzLTI1Ni1nY206czNjcj90Pn4@h.example:1\r?type=ws",
       }) {
    SCOPED_TRACE(link);
    const XrayConfigResult r = shareLinkToXrayConfig(link);
    EXPECT_EQ(r.error, "url is invalid");
    EXPECT_EQ(r.config, "");
  }
}

TEST(ShareLinkRecognition, TrimsWhiteSpaceIncludingUnicodeBlanks) {
  EXPECT_EQ(proxyOf("\t vless://id@h.example:1 \n")["settings"]["vnext"][0]["port"], 1);
  EXPECT_EQ(proxyOf("\u00A0" + kSs + "\u3000")["settings"]["servers"][0]["port"], 8388);
}

TEST(ShareLinkRecognition, EmptyTypeIsAnError) {
  for (const std::string& link : {kVless + "type=", kVless + "type&security=tls",
                                  kVless + "type=ws&type=", kSs + "type=&security=tls"}) {
    SCOPED_TRACE(link);
    const XrayConfigResult r = shareLinkToXrayConfig(link);
    EXPECT_EQ(r.error, kEmptyNetwork);
    EXPECT_EQ(r.config, "");
  }
}

TEST(ShareLinkVless, UserAndServerFields) {
  struct Case {
    std::string link;
    const char* vnext;
  };
  const std::vector<Case> cases = {
      {"vless://ID-Case@[2001:DB8::1]:2053?encryption=mlkem768x25519plus&flow=xtls-rprx-vision",
       R"({"address":"2001:db8::1","port":2053,"users":[{"id":"ID-Case","security":"auto",
           "level":8,"encryption":"mlkem768x25519plus","flow":"xtls-rprx-vision"}]})"},
      // The user part is taken as written; an empty "flow" stays.
      {"vless://a%40b@h.example:80?flow=&encryption=",
       R"({"address":"h.example","port":80,"users":[{"id":"a%40b","security":"auto","level":8,
           "encryption":"","flow":""}]})"},
      {"vless://h.example:",
       R"({"address":"h.example","port":443,"users":[{"id":"","security":"auto","level":8,
           "encryption":"none","flow":""}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(proxyOf(c.link)["settings"]["vnext"][0].dump(), compact(c.vnext));
  }
}

TEST(ShareLinkTransport, EachTransportWithItsSettingsAndServerName) {
  struct Case {
    std::string query;
    const char* stream;
  };
  const std::vector<Case> cases = {
      {"", R"({"network":"tcp","security":"","tcpSettings":{"header":{"type":"none"}}})"},
      {"type=ws&host=cdn.example&path=%2Fws%3Fed%3D2048&security=tls",
       R"({"network":"ws","security":"tls",
           "wsSettings":{"path":"/ws?ed=2048","headers":{"Host":"cdn.example"}},
           "tlsSettings":{"serverName":"cdn.example","show":false,"publicKey":"","shortId":"",
                          "spiderX":""}})"},
      {"type=ws",
       R"({"network":"ws","security":"","wsSettings":{"path":"/","headers":{"Host":""}}})"},
      {"type=WebSocket&path=/a&security=none",
       R"({"network":"ws","security":"none","wsSettings":{"path":"/a","headers":{"Host":""}}})"},
      // Repeated names keep their last value; "+" in a query reads as a blank.
      {"type=grpc&type=ws&path=/a+b",
       R"({"network":"ws","security":"","wsSettings":{"path":"/a b","headers":{"Host":""}}})"},
      {"type=mKCP&seed=s3&headerType=wechat-video",
       R"({"network":"kcp","security":"","kcpSettings":{"mtu":1350,"tti":50,"uplinkCapacity":12,
           "downlinkCapacity":100,"congestion":false,"readBufferSize":1,"writeBufferSize":1,
           "header":{"type":"wechat-video"},"seed":"s3"}})"},
      {"type=kcp&seed=",
       R"({"network":"kcp","security":"","kcpSettings":{"mtu":1350,"tti":50,"uplinkCapacity":12,
           "downlinkCapacity":100,"congestion":false,"readBufferSize":1,"writeBufferSize":1,
           "header":{"type":"none"}}})"},
      {"type=HTTP&host=a.example,b.example&path=/p&security=tls",
       R"({"network":"h2","security":"tls",
           "httpSettings":{"host":["a.example","b.example"],"path":"/p"},
           "tlsSettings":{"serverName":"a.example","show":false,"publicKey":"","shortId":"",
                          "spiderX":""}})"},
      {"type=h2", R"({"network":"h2","security":"","httpSettings":{"host":"","path":"/"}})"},
      {"type=grpc&serviceName=g&authority=a.example",
       R"({"network":"grpc","security":"",
           "grpcSettings":{"serviceName":"g","multiMode":false,"authority":"a.example"}})"},
      {"type=quic&quicSecurity=aes-128-gcm&key=k1&headerType=srtp",
       R"({"network":"quic","security":"",
           "quicSettings":{"security":"aes-128-gcm","key":"k1","header":{"type":"srtp"}}})"},
      {"type=quic",
       R"({"network":"quic","security":"",
           "quicSettings":{"security":"none","key":"","header":{"type":"none"}}})"},
      {"type=grpc&serviceName=svc&mode=multi&host=g.example&security=tls",
       R"({"network":"grpc","security":"tls","grpcSettings":{"serviceName":"svc","multiMode":true},
           "tlsSettings":{"serverName":"g.example","show":false,"publicKey":"","shortId":"",
                          "spiderX":""}})"},
      {"type=grpc&mode=gun",
       R"({"network":"grpc","security":"","grpcSettings":{"serviceName":"","multiMode":false}})"},
      {"type=xhttp&host=x.example&path=&mode=packet-up&security=reality&pbk=K",
       R"({"network":"xhttp","security":"reality",
           "xhttpSettings":{"host":"x.example","mode":"packet-up","path":"/"},
           "realitySettings":{"serverName":"x.example","show":false,"publicKey":"K","shortId":"",
                              "spiderX":""}})"},
      {"type=xhttp",
       R"({"network":"xhttp","security":"","xhttpSettings":{"host":"","mode":"auto","path":"/"}})"},
      // A server name given empty stays empty.
      {"type=HttpUpgrade&host=u.example&path=%2Fup&security=tls&sni=",
       R"({"network":"httpupgrade","security":"tls",
           "httpupgradeSettings":{"path":"/up","host":"u.example"},
           "tlsSettings":{"serverName":"","show":false,"publicKey":"","shortId":"",
                          "spiderX":""}})"},
      {"type=http_upgrade",
       R"({"network":"httpupgrade","security":"","httpupgradeSettings":{"path":"/","host":""}})"},
      {"type=Meek&host=m.example&security=tls",
       R"({"network":"meek","security":"tls","tlsSettings":{"serverName":"","show":false,
           "publicKey":"","shortId":"","spiderX":""}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(streamOf(kVless + c.query).dump(), compact(c.stream));
  }
}

TEST(ShareLinkTcpHeader, HttpDisguiseWithHostsAndPaths) {
  Json stream =
      streamOf(kVless + "headerType=http&host=a.example,b.example&path=/x,/y&security=tls");
  EXPECT_EQ(stream["tcpSettings"].dump(), compact(R"({"header":{"type":"http","request":{
      "path":["/x","/y"],
      "headers":{"Host":["a.example","b.example"],
                 "User-Agent":["Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/53.0.2785.143 Safari/537.36",
                               "Mozilla/5.0 (iPhone; CPU iPhone OS 10_0_2 like Mac OS X) AppleWebKit/601.1 (KHTML, like Gecko) CriOS/53.0.2785.109 Mobile/14A456 Safari/601.1.46"],
                 "Accept-Encoding":["gzip, deflate"],"Connection":["keep-alive"],
                 "Pragma":"no-cache"},
      "version":"1.1","method":"GET"}}})"));
  EXPECT_EQ(stream["tlsSettings"]["serverName"], "a.example");
}

// "raw" is tcp's newer name: the same disguise, under the core's new names
// (the host and path of libXray's transport-alias case).
TEST(ShareLinkTcpHeader, RawKeepsTheHttpHostAndPath) {
  const Json raw = streamOf(kVless + "type=raw&headerType=http&host=cdn.example&path=/a");
  const Json tcp = streamOf(kVless + "type=tcp&headerType=http&host=cdn.example&path=/a");
  EXPECT_EQ(raw["network"], "raw");
  EXPECT_EQ(memberText(raw, "tcpSettings"), "absent");
  EXPECT_EQ(raw["rawSettings"], tcp["tcpSettings"]);
  EXPECT_EQ(raw["rawSettings"]["header"]["request"]["path"], Json::array({"/a"}));
  EXPECT_EQ(raw["rawSettings"]["header"]["request"]["headers"]["Host"],
            Json::array({"cdn.example"}));
}

TEST(ShareLinkTcpHeader, HeaderVariantsAndTheirServerName) {
  struct Case {
    const char* query;
    const char* requestPath;  // compact text, or "absent"
    const char* hostHeader;   // compact text, or "absent"
    const char* serverName;
  };
  const std::vector<Case> cases = {
      // No host: the empty Host list is not written and no server name follows.
      {"headerType=http", R"(["/"])", "absent", ""},
      // Both given empty: a bare HTTP header without a request.
      {"headerType=http&host=&path=", "absent", "absent", ""},
      {"headerType=http&host=h1.example&sni=s.example", R"(["/"])", R"(["h1.example"])",
       "s.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Json stream = streamOf(kVless + c.query + "&security=tls");
    Json& header = stream["tcpSettings"]["header"];
    EXPECT_EQ(header["type"], "http");
    const Json request = header.value("request", Json::object());
    EXPECT_EQ(memberText(request, "path"), c.requestPath);
    EXPECT_EQ(memberText(request.value("headers", Json::object()), "Host"), c.hostHeader);
    EXPECT_EQ(stream["tlsSettings"]["serverName"], c.serverName);
  }
  // Other header types leave tcp plain.
  Json plain = streamOf(kVless + "headerType=srtp&host=h1.example&security=tls");
  EXPECT_EQ(plain["tcpSettings"].dump(), compact(R"({"header":{"type":"none"}})"));
  EXPECT_EQ(plain["tlsSettings"]["serverName"], "");
}

// The xhttp "extra" object as the document carries it, or "absent".
std::string xhttpExtra(const std::string& encodedExtra) {
  return memberText(streamOf(kVless + "type=xhttp&extra=" + encodedExtra)["xhttpSettings"],
                    "extra");
}

TEST(ShareLinkExtra, DecodesRepeatedEncodingUpToALimit) {
  const std::string extra =
      R"({"xPaddingBytes":"100-1000","noGRPCHeader":false,"scMaxEachPostBytes":0,)"
      R"("xmux":{"maxConcurrency":"16-32"}})";
  std::string encoded = percentEncode(extra);
  EXPECT_EQ(xhttpExtra(encoded), compact(extra.c_str()));
  for (int times = 2; times <= 4; ++times) {
    encoded = percentEncode(encoded);
    SCOPED_TRACE(times);
    EXPECT_EQ(xhttpExtra(encoded), compact(extra.c_str()));
  }
  // One layer more than is ever undone leaves text that is not JSON.
  EXPECT_EQ(xhttpExtra(percentEncode(encoded)), "absent");
  // A "%" that is no escape ends the decoding without losing the text.
  EXPECT_EQ(xhttpExtra(percentEncode(R"({"p":"100%"})")), compact(R"({"p":"100%"})"));
}

TEST(ShareLinkExtra, OnlyAJsonObjectCounts) {
  for (const std::string extra : {"", "%5B1%2C2%5D", "%22text%22", "42", "%7Bbroken", "null"}) {
    SCOPED_TRACE(extra);
    EXPECT_EQ(xhttpExtra(extra), "absent");
  }
}

TEST(ShareLinkExtra, HostileNestingIsIgnored) {
  EXPECT_EQ(xhttpExtra(std::string(200000, '[')), "absent");
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += R"({"a":)";
  EXPECT_EQ(xhttpExtra(percentEncode(deep + "1" + std::string(100000, '}'))), "absent");
  const char* nested = R"({"a":{"b":{"c":{"d":{"e":{"f":{"g":{"h":1}}}}}}}})";
  EXPECT_EQ(xhttpExtra(percentEncode(nested)), compact(nested));
}

TEST(ShareLinkExtra, HttpUpgradeTakesOnlyHeadersAsTexts) {
  struct Case {
    const char* extra;
    const char* settings;
  };
  const std::vector<Case> cases = {
      {R"({"path":"/ignored","headers":{"User-Agent":"ua","X-Num":5,"X-Bool":true,
          "X-Null":null,"X-Empty":"","X-Obj":{"k":1}}})",
       R"({"path":"/","host":"","headers":{"User-Agent":"ua","X-Num":"5","X-Bool":"true",
           "X-Obj":"{\"k\":1}"}})"},
      {R"({"headers":{"X-Null":null,"X-Empty":""}})", R"({"path":"/","host":""})"},
      {R"({"headers":"User-Agent: ua"})", R"({"path":"/","host":""})"},
      {R"({"host":"other.example"})", R"({"path":"/","host":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    Json stream = streamOf(kVless + "type=httpupgrade&extra=" + percentEncode(c.extra));
    EXPECT_EQ(stream["httpupgradeSettings"].dump(), compact(c.settings));
  }
}

TEST(ShareLinkCleanUp, NullsEmptiesInsecureFlagsAndRenames) {
  const char* extra = R"({"a":null,"keep":["",0,false],
      "downloadSettings":{"network":"WS","security":"tls",
        "tlsSettings":{"allowInsecure":true,"serverName":"d.example","alpn":[]},
        "xHTTPSettings":{"path":"/d","headers":{}},"sockopt":{"mark":null}},
      "httpUpgradeSettings":{"path":"/u"},"splitHTTPSettings":{"mode":"auto"},
      "empty":[[],{},null]})";
  EXPECT_EQ(xhttpExtra(percentEncode(extra)), compact(R"({"keep":["",0,false],
      "downloadSettings":{"network":"ws","security":"tls","tlsSettings":{"serverName":"d.example"},
        "xhttpSettings":{"path":"/d"}},
      "httpupgradeSettings":{"path":"/u"},"splithttpSettings":{"mode":"auto"}})"));

  // A rename never overwrites a member that already has the new name.
  const char* both = R"({"xHTTPSettings":{"a":1},"xhttpSettings":{"b":2}})";
  EXPECT_EQ(xhttpExtra(percentEncode(both)), compact(both));

  const XrayConfigResult r = shareLinkToXrayConfig(
      kVless + "security=tls&allowInsecure=1&extra=" + percentEncode(R"({"allowInsecure":true})") +
      "&type=xhttp");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.config.find("allowInsecure"), std::string::npos);
}

TEST(ShareLinkSecurity, BlockMembersFromParameters) {
  struct Case {
    std::string link;
    const char* member;
    const char* block;
  };
  const std::vector<Case> cases = {
      {kVless + "security=tls&sni=s.example&alpn=h2,http/1.1&fp=&pcs=AB&"
                "pinnedPeerCertSha256=CD&verifyPeerCertByName=v.example",
       "tlsSettings",
       R"({"serverName":"s.example","alpn":["h2","http/1.1"],"fingerprint":"","show":false,
           "publicKey":"","shortId":"","spiderX":"","pinnedPeerCertSha256":"AB",
           "verifyPeerCertByName":"v.example"})"},
      // Empty options are not written; an empty short name yields to the long one.
      {kVless + "security=tls&alpn=&pcs=&pinnedPeerCertSha256=CD&vcn=", "tlsSettings",
       R"({"serverName":"","show":false,"publicKey":"","shortId":"","spiderX":"",
           "pinnedPeerCertSha256":"CD"})"},
      // Shadowsocks carries no fingerprint or REALITY keys.
      {kSs + "security=reality&sni=s.example&fp=chrome&pbk=K&sid=01&spx=%2F&alpn=h2&vcn=v",
       "realitySettings",
       R"({"serverName":"s.example","alpn":["h2"],"show":false,"verifyPeerCertByName":"v"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(memberText(streamOf(c.link), c.member), compact(c.block));
  }
}

// Each security takes only its own member; an empty value adds nothing. The
// ECH value is the Xray team's share-link round-trip case (libXray
// share_fields_test.go), as a link encodes it.
TEST(ShareLinkSecurity, EchForTlsAndPostQuantumCheckForReality) {
  const Json tls =
      streamOf(kVless + "security=tls&ech=config%2Bwith%2Fpadding%3D&pqv=PQ")["tlsSettings"];
  EXPECT_EQ(memberText(tls, "echConfigList"), "\"config+with/padding=\"");
  EXPECT_EQ(memberText(tls, "mldsa65Verify"), "absent");
  const Json reality = streamOf(kVless + "security=reality&ech=E&pqv=PQ_v-1")["realitySettings"];
  EXPECT_EQ(memberText(reality, "mldsa65Verify"), "\"PQ_v-1\"");
  EXPECT_EQ(memberText(reality, "echConfigList"), "absent");
  EXPECT_EQ(memberText(streamOf(kVless + "security=tls&ech=")["tlsSettings"], "echConfigList"),
            "absent");
}

TEST(ShareLinkSecurity, OtherSecurityValuesAddNoBlock) {
  for (const char* security : {"none", "TLS", "xtls"}) {
    SCOPED_TRACE(security);
    Json stream = streamOf(kVless + "sni=s.example&security=" + security);
    EXPECT_EQ(stream["security"], security);
    EXPECT_FALSE(stream.contains("tlsSettings"));
    EXPECT_FALSE(stream.contains("realitySettings"));
  }
}

TEST(ShareLinkShadowsocks, EveryUserPartSpellingGivesTheSameCredentials) {
  struct Case {
    const char* userPart;
    const char* method;
    const char* password;
  };
  const std::vector<Case> cases = {
      {"YWVzLTI1Ni1nY206czNjcj90Pn4=", "aes-256-gcm", "s3cr?t>~"},
      {"YWVzLTI1Ni1nY206czNjcj90Pn4", "aes-256-gcm", "s3cr?t>~"},
      {"YWVzLTI1Ni1nY206czNjcj90Pn4%3D", "aes-256-gcm", "s3cr?t>~"},
      {"aes-256-gcm%3As3cr%3Ft%3E~", "aes-256-gcm", "s3cr?t>~"},
      {"aes-256-gcm:s3cr%3Ft%3E~", "aes-256-gcm", "s3cr?t>~"},
      // Standard alphabet with "+" and "/", and its URL-safe twin.
      {"Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTo/a2s+aw==", "chacha20-ietf-poly1305", "?kk>k"},
      {"Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTo_a2s-aw", "chacha20-ietf-poly1305", "?kk>k"},
      // The first colon splits; a password may hold more.
      {"2022-blake3-aes-128-gcm:a2V5:c2Vj", "2022-blake3-aes-128-gcm", "a2V5:c2Vj"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userPart);
    Json proxy = proxyOf(std::string("ss://") + c.userPart + "@198.51.100.7:8388#Remark");
    EXPECT_EQ(proxy["settings"]["servers"][0].dump(), Json::object({{"address", "198.51.100.7"},
                                                                    {"method", c.method},
                                                                    {"ota", false},
                                                                    {"password", c.password},
                                                                    {"port", 8388},
                                                                    {"level", 8}})
                                                          .dump());
  }
}

TEST(ShareLinkShadowsocks, LegacyFormAndItsFallbacks) {
  struct Case {
    std::string link;
    const char* address;
    int port;
    const char* method;
    const char* password;
  };
  auto legacy = [](const char* text) { return "ss://" + base64Encode(text); };
  const std::vector<Case> cases = {
      {legacy("aes-128-gcm:pw@203.0.113.5:8389") + "#Remark", "203.0.113.5", 8389, "aes-128-gcm",
       "pw"},
      {"ss://" + base64Encode("aes-128-gcm:pw@203.0.113.5:8389", true, false) + "?type=tcp",
       "203.0.113.5", 8389, "aes-128-gcm", "pw"},
      {legacy("m:p@ss:w@rd@h.example:1"), "h.example", 1, "m", "p@ss:w@rd"},
      {legacy("m:p@[2001:db8::1]:8388"), "2001:db8::1", 8388, "m", "p"},
      {legacy("m:p@h.example"), "h.example", 443, "m", "p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    Json server = proxyOf(c.link)["settings"]["servers"][0];
    EXPECT_EQ(server["address"], c.address);
    EXPECT_EQ(server["port"], c.port);
    EXPECT_EQ(server["method"], c.method);
    EXPECT_EQ(server["password"], c.password);
  }
}

// Published cases of other readers of the same links, read by both the key
// parser (its probe's host and port) and the converter (the document's). An
// empty method means the link is refused by both.
struct PublicSsCase {
  const char* source;
  std::string link;
  const char* host;
  int port;
  const char* method;
  const char* password;
};

std::vector<PublicSsCase> publicSsCases() {
  return {
      // The SIP002 URI scheme document's own examples.
      {"SIP002", "ss://YWVzLTEyOC1nY206dGVzdA@192.168.100.1:8888#Example1", "192.168.100.1", 8888,
       "aes-128-gcm", "test"},
      {"SIP002",
       "ss://2022-blake3-aes-256-gcm:YctPZ6U7xPPcU%2Bgp3u%2B0tx%2FtRizJN9K8y%2BuKlW2qjlI%3D"
       "@192.168.100.1:8888#Example3",
       "192.168.100.1", 8888, "2022-blake3-aes-256-gcm",
       "YctPZ6U7xPPcU+gp3u+0tx/tRizJN9K8y+uKlW2qjlI="},
      // Outline's own shadowsocks_config test cases.
      {"Outline", "ss://YWVzLTEyOC1nY206dGVzdA==@192.168.100.1:8888#Foo%20Bar", "192.168.100.1",
       8888, "aes-128-gcm", "test"},
      {"Outline", "ss://YWVzLTEyOC1nY206dGVzdA@[2001:0:ce49:7601:e866:efff:62c3:fffe]:8888",
       "2001:0:ce49:7601:e866:efff:62c3:fffe", 8888, "aes-128-gcm", "test"},
      {"Outline", "ss://YWVzLTEyOC1nY206dGVzdA@[2001::fffe]:8888", "2001::fffe", 8888,
       "aes-128-gcm", "test"},
      {"Outline", "ss://YWVzLTEyOC1nY2065bCP5rSe5LiN6KGl5aSn5rSe5ZCD6Ium@192.168.100.1:8888",
       "192.168.100.1", 8888, "aes-128-gcm", "\u5c0f\u6d1e\u4e0d\u8865\u5927\u6d1e\u5403\u82e6"},
      {"Outline", "ss://cmM0LW1kNTpwYXNzd2Q@192.168.100.1:8888/?foo=1", "192.168.100.1", 8888,
       "rc4-md5", "passwd"},
      {"Outline", "ss://cmM0LW1kNTpwYXNzd2Q@192.168.100.1:80/?foo=1&bar=", "192.168.100.1", 80,
       "rc4-md5", "passwd"},
      {"Outline",
       "ss://YmYtY2ZiOnRlc3QvIUAjOi5fLV4nIiRAJUAxOTIuMTY4LjEwMC4xOjg4ODg"
       "#server_by_tim@shadowsocks.org",
       "192.168.100.1", 8888, "bf-cfb", "test/!@#:._-^'\"$@%"},
      {"Outline", "ss://YmYtY2ZiOnRlc3RAMTkyLjE2OC4xMDAuMTo4ODg4#Foo%20Bar", "192.168.100.1", 8888,
       "bf-cfb", "test"},
      {"Outline", "ss://YmYtY2ZiOnRlc3RAWzIwMDE6MDpjZTQ5Ojc2MDE6ZTg2NjplZmZmOjYyYzM6ZmZmZV06ODg4OA",
       "2001:0:ce49:7601:e866:efff:62c3:fffe", 8888, "bf-cfb", "test"},
      {"Outline", "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwYXNzdzByZEAxOTIuMTY4LjEwMC4xOjgw",
       "192.168.100.1", 80, "chacha20-ietf-poly1305", "passw0rd"},
      {"Outline", "ss://not-base64", "", 0, "", ""},
      // Forms popular clients export: the query straight after the port, and a
      // query inside the legacy base64.
      {"export", "ss://YWVzLTEyOC1nY206dGVzdA@192.168.100.1:8888?type=tcp#T", "192.168.100.1", 8888,
       "aes-128-gcm", "test"},
      {"export", "ss://" + base64Encode("aes-128-gcm:test@192.168.100.1:8888/?type=tcp") + "#T",
       "192.168.100.1", 8888, "aes-128-gcm", "test"},
      {"export", "ss://" + base64Encode("aes-128-gcm:test@192.168.100.1:8888?type=tcp"),
       "192.168.100.1", 8888, "aes-128-gcm", "test"},
      // Credentials with no method, or a port that is no port: refused, never
      // an unencrypted outbound or another port.
      {"refused", "ss://" + base64Encode(":nomethod") + "@198.51.100.7:8388", "", 0, "", ""},
      {"refused", "ss://nocolon@198.51.100.7:8388", "", 0, "", ""},
      {"refused", "ss://" + base64Encode("nocolon@h.example:2"), "", 0, "", ""},
      {"refused", "ss://" + base64Encode("m:p@"), "", 0, "", ""},
      {"refused", "ss://" + base64Encode("m:p@h.example:99999"), "", 0, "", ""},
      {"refused", "ss://" + base64Encode("m:p@h.example:80x"), "", 0, "", ""},
      {"refused", "ss://not-base64!:9#x", "", 0, "", ""},
  };
}

TEST(ShareLinkShadowsocks, PublicCasesReadAlikeByParserAndConverter) {
  for (const PublicSsCase& c : publicSsCases()) {
    SCOPED_TRACE(std::string(c.source) + ": " + c.link);
    const std::optional<VpnServer> server = KeyParser::parseLine(c.link);
    const XrayConfigResult converted = shareLinkToXrayConfig(c.link);
    if (*c.method == '\0') {
      EXPECT_FALSE(server);
      EXPECT_FALSE(converted.ok());
      EXPECT_FALSE(readShadowsocksLink(c.link).error.empty());
      continue;
    }
    ASSERT_TRUE(server);
    EXPECT_EQ(server->host, c.host);
    EXPECT_EQ(server->port, c.port);
    ASSERT_TRUE(converted.ok()) << converted.error;
    const Json ss = Json::parse(converted.config)["outbounds"][0]["settings"]["servers"][0];
    EXPECT_EQ(ss["address"], c.host);
    EXPECT_EQ(ss["port"], c.port);
    EXPECT_EQ(ss["method"], c.method);
    EXPECT_EQ(ss["password"], c.password);
  }
}

// A plugin carries the traffic the server expects; without it the server
// refuses us, so the link is refused at once with the plugin named.
TEST(ShareLinkShadowsocks, PluginLinksAreRefusedWithTheReason) {
  for (const std::string& link : {
           // Outline's and SIP002's plugin examples.
           std::string(
               "ss://cmM0LW1kNTpwYXNzd2Q@192.168.100.1:8888/?plugin=obfs-local%3Bobfs%3Dhttp"),
           std::string("ss://YWVzLTEyOC1nY206dGVzdA@192.168.100.1:8888/"
                       "?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dwww.example.com#Example2"),
           std::string(
               "ss://YWVzLTEyOC1nY206dGVzdA@192.168.100.1:8888?plugin=obfs-local%3Bobfs%3Dhttp"),
       }) {
    SCOPED_TRACE(link);
    EXPECT_EQ(readShadowsocksLink(link).error,
              "Shadowsocks plugins (obfs-local) are not supported");
    EXPECT_EQ(KeyParser::refusal(link), "Shadowsocks plugins (obfs-local) are not supported");
    EXPECT_FALSE(KeyParser::parse(link));
    EXPECT_FALSE(shareLinkToXrayConfig(link).ok());
  }
  EXPECT_EQ(KeyParser::refusal("ss://YWVzLTEyOC1nY206dGVzdA@192.168.100.1:8888/?plugin="), "");
}

TEST(ShareLinkShadowsocks, TransportOnlyWhenTheLinkHasParameters) {
  const char* bare = R"({"network":"tcp","security":""})";
  EXPECT_EQ(streamOf("ss://YWVzLTI1Ni1nY206czNjcj90Pn4@198.51.100.7:8388#R").dump(), compact(bare));
  EXPECT_EQ(streamOf("ss://YWVzLTI1Ni1nY206czNjcj90Pn4@198.51.100.7:8388?#R").dump(),
            compact(bare));
  EXPECT_EQ(streamOf(kSs + "foo=1").dump(),
            compact(R"({"network":"tcp","security":"","tcpSettings":{"header":{"type":"none"}}})"));
  EXPECT_EQ(streamOf(kSs + "type=ws&host=w.example&path=/s&security=tls").dump(),
            compact(R"({"network":"ws","security":"tls",
                "wsSettings":{"path":"/s","headers":{"Host":"w.example"}},
                "tlsSettings":{"serverName":"w.example","show":false}})"));
}

TEST(ShareLinkHostile, StrangeInputGivesAnErrorOrAWellFormedDocument) {
  using namespace std::string_literals;
  struct Case {
    std::string link;
    bool ok;
  };
  const std::string mebibyte(1 << 20, 'a');
  std::string manyParams = kVless;
  for (int i = 0; i < 50000; ++i) manyParams.append("p").append(std::to_string(i)).append("=v&");
  const std::vector<Case> cases = {
      {"vless://i\0d@h.example"s, false},
      {"vless://id@h.ex\0ample"s, false},
      {kVless + "security=tls&sni=a\0b"s, true},
      {kVless + "#\xFF\xFE\xC0", true},
      {kVless + "security=tls&sni=\xFFx&path=%C3%28", true},
      {"vless://\xC3\x28@h.example", true},
      {"vless://id@h.example:99999999999", false},
      {kVless + "type=ws&path=" + mebibyte, true},
      {"vless://" + mebibyte + "@h.example", true},
      {"ss://" + std::string(1 << 20, 'A') + "#x", false},
      {"ss://" + mebibyte + "@h.example:1", false},
      {"ss://bTpw@h.example:1?" + mebibyte, true},
      {manyParams, true},
      {"vless://", true},
      {"ss://", false},
      {"ss://@:", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link.substr(0, 60));
    const XrayConfigResult r = shareLinkToXrayConfig(c.link);
    EXPECT_EQ(r.ok(), c.ok) << r.error;
    if (r.ok()) {
      EXPECT_TRUE(Json::accept(r.config));
    }
  }
}

TEST(ShareLinkHostile, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  using namespace std::string_literals;
  EXPECT_EQ(streamOf(kVless + "security=tls&sni=\xFFx")["tlsSettings"]["serverName"], "\uFFFDx");
  EXPECT_EQ(streamOf(kVless + "type=ws&path=%C3%28")["wsSettings"]["path"], "\uFFFD(");
  EXPECT_EQ(proxyOf("vless://\xC3\x28@h.example")["settings"]["vnext"][0]["users"][0]["id"],
            "\uFFFD(");
  EXPECT_EQ(streamOf(kVless + "security=tls&sni=a\0b"s)["tlsSettings"]["serverName"],
            std::string("a\0b", 3));
}

}  // namespace
}  // namespace orvu
