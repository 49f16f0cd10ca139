/*
 * Exercises buildWarpXray, which takes an Xray config as text together with a set of keys and puts
 * a WireGuard outbound where the first proxy outbound stood. In full mode the proxy is dropped; in
 * detour mode it stays, under a new tag, and WireGuard dials through it. The tests parse the
 * result and compare outbounds, tags and member order with the input, or compare raw text where
 * nothing may change. The last test feeds it the output of shareLinkToXrayConfig, so the two are
 * checked as a chain.
 */
#include "core/warp_xray.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/share_link_converter.h"

namespace orvu {
namespace {

using Json = nlohmann::ordered_json;

// Throws on text that is not JSON, so a broken result fails the test. The ordered type keeps
// members as written, which the dump() comparisons rely on.
Json J(std::string_view text) { return Json::parse(text); }

// The addresses carry no prefix length here; the expected outbound has /32 and /128 added.
const WarpKeys kKeys{
    "cGx1c2ZvdXJ0eXR3b2J5dGVzb2ZwcmV0ZW5kc2VjcmV0a2U=",
    "bmV0d29ya3B1YmxpY2tleW9mYXdhcnBzZXJ2ZXJoZXJlIT0=",
    "172.16.0.2",
    "2606:4700:110:8a36::2",
    {7, 200, 13},
};

// The proxy outbound, then "direct" and "blackhole", as the share-link
// conversion makes them.
const std::string kBase = R"({
  "log": {"loglevel": "error"},
  "outbounds": [
    {"tag": "proxy", "protocol": "vless",
     "settings": {"vnext": [{"address": "vpn.example.com", "port": 443,
                             "users": [{"id": "0b1c2d3e-0000-4000-8000-000000000001"}]}]},
     "streamSettings": {"network": "ws", "security": "tls"}},
    {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "AsIs"}},
    {"tag": "blackhole", "protocol": "blackhole"}
  ],
  "routing": {"domainStrategy": "AsIs", "rules": [{"type": "field", "outboundTag": "proxy"}]}
})";

std::vector<std::string> tags(const Json& doc) {
  std::vector<std::string> out;
  for (const Json& o : doc["outbounds"]) out.push_back(o.value("tag", std::string("<none>")));
  return out;
}

// Member order matters, since callers compare the dumped text. In these nested braces, a list made
// up of pairs that start with a string becomes an object and other lists become arrays; the extra
// level under "peers" therefore gives an array holding one object.
Json expectedWireGuard(const std::string& tag, const std::string& endpoint) {
  return {{"tag", tag},
          {"protocol", "wireguard"},
          {"settings",
           {{"secretKey", kKeys.privateKey},
            {"address", {"172.16.0.2/32", "2606:4700:110:8a36::2/128"}},
            {"peers",
             {{{"publicKey", kKeys.peerPublicKey},
               {"allowedIPs", {"0.0.0.0/0", "::/0"}},
               {"endpoint", endpoint}}}},
            {"reserved", {7, 200, 13}},
            {"mtu", 1280},
            {"noKernelTun", true}}}};
}

TEST(WarpXray, ModeNamesRoundTripAndUnknownReadsAsOff) {
  for (WarpMode mode : {WarpMode::off, WarpMode::full, WarpMode::detour})
    EXPECT_EQ(warpModeFromName(warpModeName(mode)), mode);
  EXPECT_EQ(warpModeName(WarpMode::detour), "detour");
  // Names match exactly: neither case nor a leading space is forgiven, and an unknown name
  // switches the feature off.
  for (const char* odd : {"", "Full", "on", " detour"})
    EXPECT_EQ(warpModeFromName(odd), WarpMode::off) << odd;
}

TEST(WarpXray, DetourPutsWireGuardFirstDialledThroughTheRetaggedProxy) {
  const Json base = J(kBase);
  const Json out = J(buildWarpXray(kBase, kKeys, WarpMode::detour, std::nullopt));

  EXPECT_EQ(tags(out), (std::vector<std::string>{"proxy", "proxy-detour", "direct", "blackhole"}));
  Json wireGuard = expectedWireGuard("proxy", "162.159.192.1:2408");
  // Appended after "settings", so it has to be the last member in the built outbound as well.
  wireGuard["streamSettings"] = {{"sockopt", {{"dialerProxy", "proxy-detour"}}}};
  EXPECT_EQ(out["outbounds"][0].dump(), wireGuard.dump());  // member order too

  // The old proxy keeps its server and stream settings; its tag alone changes, to the name that
  // dialerProxy points at.
  Json proxy = base["outbounds"][0];
  proxy["tag"] = "proxy-detour";
  EXPECT_EQ(out["outbounds"][1], proxy);
  EXPECT_EQ(out["outbounds"][2], base["outbounds"][1]);
  EXPECT_EQ(out["outbounds"][3], base["outbounds"][2]);
  // Everything else, and the place of "outbounds", stays.
  std::vector<std::string> keys;
  for (const auto& [key, value] : out.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"log", "outbounds", "routing"}));
  // The rule still sends traffic to "proxy", which is now the WireGuard outbound, so routing needs
  // no edit.
  EXPECT_EQ(out["routing"], base["routing"]);
}

TEST(WarpXray, FullReplacesTheProxyInPlaceAndDropsItsServer) {
  const std::string text = buildWarpXray(kBase, kKeys, WarpMode::full, "  162.159.195.7:500 ");
  const Json out = J(text);
  EXPECT_EQ(tags(out), (std::vector<std::string>{"proxy", "direct", "blackhole"}));
  EXPECT_EQ(out["outbounds"][0].dump(), expectedWireGuard("proxy", "162.159.195.7:500").dump());
  // Searches the raw text, so the old server's address may not survive anywhere in the document.
  EXPECT_EQ(text.find("vpn.example.com"), std::string::npos);
  EXPECT_EQ(out["outbounds"].size(), J(kBase)["outbounds"].size());
}

TEST(WarpXray, EndpointAndAddresses) {
  struct Case {
    const char* name;
    std::optional<std::string> cleanIp;
    std::string addressV6;
    std::string endpoint;
    Json address;
  };
  // An empty addressV6 must leave the list with the IPv4 entry alone, not add a bare "/128". A
  // blank clean IP counts as none and gives the default endpoint.
  const Case cases[] = {
      {"no clean ip", std::nullopt, "", "162.159.192.1:2408", {"172.16.0.2/32"}},
      {"blank clean ip", std::string(" \t "), "", "162.159.192.1:2408", {"172.16.0.2/32"}},
      {"trimmed clean ip",
       std::string(" 188.114.97.3:854\n"),
       "fd01::9",
       "188.114.97.3:854",
       {"172.16.0.2/32", "fd01::9/128"}},
      {"address without a port",
       std::string("188.114.97.3"),
       "",
       "188.114.97.3:2408",
       {"172.16.0.2/32"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WarpKeys keys = kKeys;
    keys.addressV6 = c.addressV6;
    for (WarpMode mode : {WarpMode::full, WarpMode::detour}) {
      // Index 0 holds WireGuard in both modes, because it takes the place of the proxy that is
      // first in kBase.
      const Json wg = J(buildWarpXray(kBase, keys, mode, c.cleanIp))["outbounds"][0];
      EXPECT_EQ(wg["settings"]["peers"][0]["endpoint"], c.endpoint);
      EXPECT_EQ(wg["settings"]["address"], c.address);
    }
  }
}

TEST(WarpXray, CleanIpGetsAPortWhenItHasNone) {
  // A bare IPv6 address is full of colons, so its last group must not be taken for a port: it gets
  // brackets first, then ":2408". One already in brackets gets just the port.
  const std::pair<const char*, const char*> cases[] = {
      {"162.159.192.1", "162.159.192.1:2408"},
      {"162.159.192.1:500", "162.159.192.1:500"},
      {"engage.example.com", "engage.example.com:2408"},
      {"engage.example.com:854", "engage.example.com:854"},
      {"2606:4700:d0::a29f:c001", "[2606:4700:d0::a29f:c001]:2408"},
      {"[2606:4700:d0::a29f:c001]", "[2606:4700:d0::a29f:c001]:2408"},
      {"[2606:4700:d0::a29f:c001]:3138", "[2606:4700:d0::a29f:c001]:3138"},
  };
  for (auto [typed, endpoint] : cases) EXPECT_EQ(withWarpPort(typed), endpoint) << typed;
}

TEST(WarpXray, RewritesTheFirstProxyOutboundWhateverItsPlace) {
  // The first proxy sits second and has no tag, so WireGuard falls back to "proxy" and the old
  // outbound becomes "proxy-detour". The trojan outbound is a proxy too, but comes later and stays
  // as it is.
  const std::string base = R"({"outbounds": [
    {"tag": "direct", "protocol": "freedom"},
    {"protocol": "shadowsocks", "settings": {"servers": [{"address": "1.2.3.4", "port": 1}]}},
    {"tag": "second", "protocol": "trojan"}]})";
  const Json detour = J(buildWarpXray(base, kKeys, WarpMode::detour, std::nullopt));
  EXPECT_EQ(tags(detour), (std::vector<std::string>{"direct", "proxy", "proxy-detour", "second"}));
  EXPECT_EQ(detour["outbounds"][1]["streamSettings"]["sockopt"]["dialerProxy"], "proxy-detour");
  EXPECT_EQ(detour["outbounds"][2]["protocol"], "shadowsocks");
  EXPECT_EQ(detour["outbounds"][3]["protocol"], "trojan");

  const Json full = J(buildWarpXray(base, kKeys, WarpMode::full, std::nullopt));
  EXPECT_EQ(tags(full), (std::vector<std::string>{"direct", "proxy", "second"}));
  EXPECT_EQ(full["outbounds"][1]["protocol"], "wireguard");
  // With no proxy left to dial through, full mode writes no dialerProxy.
  EXPECT_FALSE(full["outbounds"][1].contains("streamSettings"));

  // An own tag is kept by the WireGuard outbound.
  const Json vmess = J(buildWarpXray(R"({"outbounds":[{"tag":"out","protocol":"vmess"}]})", kKeys,
                                     WarpMode::detour, std::nullopt));
  EXPECT_EQ(tags(vmess), (std::vector<std::string>{"out", "out-detour"}));
}

TEST(WarpXray, UnrewritableTextComesBackByteForByte) {
  // The later cases cover wrong shapes: "outbounds" as an object or absent, a number beside a
  // valid proxy, a tag that is not a string, and arrays nested 300 deep. One bad entry is enough
  // to leave the whole text alone.
  const std::string cases[] = {
      // No outbound of the four proxy protocols, oddly spaced so any
      // re-encoding would show.
      "{\"outbounds\" : [ {\"tag\":\"direct\",\"protocol\":\"freedom\"},"
      "{\"protocol\":\"wireguard\"} ],\n\"x\":1 }",
      "not json",
      "[]",
      R"({"outbounds": {"protocol": "vless"}})",
      R"({"inbounds": []})",
      R"({"outbounds": [{"protocol": "vless"}, 3]})",
      R"({"outbounds": [{"protocol": "vless", "tag": 5}]})",
      std::string(300, '[') + std::string(300, ']'),
  };
  // Compares strings, not parsed documents, since parsing would hide a change in spacing.
  for (const std::string& base : cases) {
    for (WarpMode mode : {WarpMode::full, WarpMode::detour})
      EXPECT_EQ(buildWarpXray(base, kKeys, mode, std::nullopt), base) << base;
  }
  // Off leaves even a rewritable document alone.
  EXPECT_EQ(buildWarpXray(kBase, kKeys, WarpMode::off, "1.1.1.1:2408"), kBase);
}

TEST(WarpXray, RewritesWhatTheShareLinkConversionMakes) {
  for (const char* link : {"vless://u@cdn.example.com:443?type=ws&security=tls#Name",
                           "ss://YWVzLTI1Ni1nY206cHc@ss.example.com:8388"}) {
    SCOPED_TRACE(link);
    const std::string base = shareLinkToXrayConfig(link).config;
    // Counted from the converter's own output, so the test does not depend on how many outbounds
    // it adds beside the proxy.
    const size_t before = J(base)["outbounds"].size();
    const Json detour = J(buildWarpXray(base, kKeys, WarpMode::detour, std::nullopt));
    // Stops the test on a wrong count, before the lines below index into the array.
    ASSERT_EQ(detour["outbounds"].size(), before + 1);
    EXPECT_EQ(detour["outbounds"][0]["protocol"], "wireguard");
    EXPECT_EQ(detour["outbounds"][1]["tag"], "proxy-detour");
    const Json full = J(buildWarpXray(base, kKeys, WarpMode::full, std::nullopt));
    ASSERT_EQ(full["outbounds"].size(), before);
    EXPECT_EQ(full["outbounds"][0]["tag"], "proxy");
    EXPECT_EQ(full["outbounds"][0]["protocol"], "wireguard");
  }
}

}  // namespace
}  // namespace orvu
