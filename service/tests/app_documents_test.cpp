// Every document the app can send must pass the service's checks.
#include <gtest/gtest.h>

#include "sanitise_config.h"
#include "services/share_link_converter.h"
#include "services/windows_xray_config.h"

namespace {

using Json = nlohmann::ordered_json;

const char* kLinks[] = {
    "vless://u@srv.example:443?type=tcp&security=reality&sni=www.example.com&fp=chrome&pbk=k&sid=01"
    "&spx=%2F&flow=xtls-rprx-vision#R",
    "vless://u@srv.example:443?type=tcp&headerType=http&host=a.example,b.example&path=%2Fx",
    "vless://u@srv.example:443?type=raw&headerType=none",
    "vless://u@srv.example:443?type=mkcp&seed=s&headerType=wechat-video",
    "vless://u@srv.example:443?type=ws&path=%2Fws&host=cdn.example&security=tls&alpn=h2,http/1.1"
    "&pcs=ab&vcn=cdn.example",
    "vless://u@srv.example:443?type=http&host=h.example&path=%2Fh2&security=tls",
    "vless://u@srv.example:443?type=quic&quicSecurity=aes-128-gcm&key=k",
    "vless://u@srv.example:443?type=grpc&serviceName=svc&mode=multi&security=tls&sni=g.example",
    "vless://u@srv.example:443?type=xhttp&path=%2Fx&mode=packet-up&extra=%7B%22xPaddingBytes%22%3A"
    "%22100-1000%22%2C%22noGRPCHeader%22%3Atrue%7D&security=reality&pbk=k",
    "vless://u@srv.example:443?type=httpupgrade&host=u.example&extra=%7B%22headers%22%3A%7B%22X%22"
    "%3A%22y%22%7D%7D&security=tls",
    "vless://u@203.0.113.9:443?type=somethingnew",
    "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw@srv.example:8388#plain",
    "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw@srv.example:8388?type=ws&security=tls&host=w.example",
};

// The WARP chaining rewrite: a WireGuard outbound takes the proxy's tag, in
// place of the proxy (full) or in front of it (detour).
std::string warp(const std::string& base, bool detour) {
  Json doc = Json::parse(base);
  Json& outbounds = doc["outbounds"];
  Json wg = {{"tag", "proxy"},
             {"protocol", "wireguard"},
             {"settings",
              {{"secretKey", "c2VjcmV0"},
               {"address", {"172.16.0.2/32", "2606:4700::2/128"}},
               {"peers",
                {{{"publicKey", "cGVlcg=="},
                  {"allowedIPs", {"0.0.0.0/0", "::/0"}},
                  {"endpoint", "162.159.192.1:2408"}}}},
               {"reserved", {1, 2, 3}},
               {"mtu", 1280}}}};
  if (detour) {
    outbounds[0]["tag"] = "proxy-detour";
    wg["streamSettings"] = {{"sockopt", {{"dialerProxy", "proxy-detour"}}}};
    outbounds.insert(outbounds.begin(), wg);
  } else {
    outbounds[0] = wg;
  }
  return doc.dump();
}

TEST(AppDocumentsTest, EveryPreparedDocumentPassesTheServiceChecks) {
  const orvu::Ipv4Resolver resolver = [](const std::string&, std::chrono::milliseconds) {
    return std::vector<std::string>{"203.0.113.10"};
  };
  for (const char* link : kLinks) {
    const auto base = orvu::shareLinkToXrayConfig(link);
    ASSERT_TRUE(base.ok()) << link << ": " << base.error;
    for (int variant = 0; variant < 3; ++variant) {
      SCOPED_TRACE(std::string(link) + " variant " + std::to_string(variant));
      const std::string text = variant == 0 ? base.config : warp(base.config, variant == 2);
      const auto pinned = orvu::pinServerIp(text, resolver);
      const std::string prepared = orvu::prepareWindowsConfig(pinned.config, pinned.serverIp);
      const auto checked = orvusvc::sanitiseConfig(prepared);
      ASSERT_TRUE(checked) << checked.error().message();
      const Json out = Json::parse(*checked);
      EXPECT_EQ(out["inbounds"][0]["port"], 10087);
      EXPECT_EQ(out["inbounds"][0]["listen"], "127.0.0.1");
    }
  }
}

}  // namespace
