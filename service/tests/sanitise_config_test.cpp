#include "sanitise_config.h"

#include <gtest/gtest.h>

namespace orvusvc {
namespace {

using Json = nlohmann::ordered_json;

// A minimal document the service accepts, with `extra` members merged in at
// the top level (null removes one).
std::string doc(const Json& extra = Json::object()) {
  Json d = {
      {"log", {{"loglevel", "debug"}, {"access", "C:\\Windows\\x.log"}}},
      {"inbounds",
       {{{"tag", "socks-in"}, {"listen", "0.0.0.0"}, {"port", 10087}, {"protocol", "socks"}}}},
      {"outbounds", {{{"tag", "proxy"}, {"protocol", "vless"}}}}};
  for (const auto& [k, v] : extra.items()) {
    if (v.is_null()) {
      d.erase(k);
    } else {
      d[k] = v;
    }
  }
  return d.dump();
}

TEST(SanitiseConfigTest, RewritesLogAndListenAndKeepsTheRest) {
  const auto r = sanitiseConfig(doc({{"routing", {{"domainStrategy", "AsIs"}}}}));
  ASSERT_TRUE(r) << r.error().message();
  const Json out = Json::parse(*r);
  EXPECT_EQ(out["log"], (Json{{"loglevel", "warning"}}));
  EXPECT_EQ(out["inbounds"][0]["listen"], "127.0.0.1");
  EXPECT_EQ(out["outbounds"][0]["tag"], "proxy");
  EXPECT_EQ(out["routing"]["domainStrategy"], "AsIs");
}

TEST(SanitiseConfigTest, ADifferentlyCasedListenCannotOutrankOurs) {
  Json d = Json::parse(doc());
  d["inbounds"][0]["Listen"] = "0.0.0.0";
  d["inbounds"][0]["LISTEN"] = "192.0.2.1";
  const auto r = sanitiseConfig(d.dump());
  ASSERT_TRUE(r) << r.error().message();
  const Json in = Json::parse(*r)["inbounds"][0];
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
  for (const Json& listen : {Json("0.0.0.0"), Json("::"), Json("/run/x.sock"), Json(nullptr)}) {
    Json in = {{"protocol", "socks"}, {"port", 1080}};
    if (!listen.is_null()) in["listen"] = listen;
    d["inbounds"].push_back(in);
  }
  const auto r = sanitiseConfig(d.dump());
  ASSERT_TRUE(r) << r.error().message();
  const Json out = Json::parse(*r);
  ASSERT_EQ(out["inbounds"].size(), 5u);
  for (const Json& in : out["inbounds"]) EXPECT_EQ(in["listen"], "127.0.0.1") << in.dump();
}

TEST(SanitiseConfigTest, PortRules) {
  struct Case {
    Json port;
    bool ok;
  };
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
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "config has no inbound on port 10087");
    }
  }
  EXPECT_EQ(toInt(Json(-3)), -3);
  EXPECT_EQ(toInt(Json("-3")), -3);
  EXPECT_EQ(toInt(Json(18446744073709551615ull)), std::nullopt);
  EXPECT_EQ(toInt(Json("99999999999999999999")), std::nullopt);
}

TEST(SanitiseConfigTest, StructuralFailures) {
  struct Case {
    std::string config;
    std::string prefix;
  };
  // A valid document, inbounds and all, open for more members.
  const std::string valid = doc().substr(0, doc().size() - 1) + ",";
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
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
    ASSERT_FALSE(r) << c.config.substr(0, 80);
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
  }
}

// Members that would let a local user steer the privileged core: files it
// writes or reads, control planes, traffic bound past the tunnel.
TEST(SanitiseConfigTest, RejectsWhatWouldSteerThePrivilegedCore) {
  struct Case {
    Json extra;
    std::string message;
  };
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
  Json http = Json::parse(doc());
  http["inbounds"].push_back({{"protocol", "http"}, {"port", 8080}});
  const auto r = sanitiseConfig(http.dump());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "inbound protocol \"http\" is not allowed");
}

TEST(SanitiseConfigTest, WhatTheLogHeldDoesNotMatter) {
  Json d = Json::parse(doc());
  d["log"] = {{"access", "C:\\Windows\\System32\\x"}, {"env", 1}};
  EXPECT_TRUE(sanitiseConfig(d.dump()));
}

}  // namespace
}  // namespace orvusvc
