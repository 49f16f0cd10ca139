// Every document the app can send must pass the service's checks, unchanged.
#include <gtest/gtest.h>

#include "sanitise_config.h"
#include "core/share_link_converter.h"
#include "core/tunnel_config.h"
#include "core/warp_xray.h"
#include "core/uri.h"

namespace {

using Json = nlohmann::ordered_json;

// The JSON is percent-encoded because its quotes, braces and any "&" would otherwise break the
// query. The pbk parameter is sent whatever the security, so the tls links also carry one they
// have no use for.
std::string xhttpLink(const std::string& extra, const std::string& security) {
  return "vless://u@srv.example:443?type=xhttp&path=%2Fx&mode=packet-up&extra=" +
         orvu::percentEncode(extra) + "&security=" + security + "&pbk=k&sni=x.example";
}

// Every transport and security the converter knows, and the link forms of both protocols.
std::vector<std::string> links() {
  // Each entry is run with all six WARP cases and all eight option sets, so one more link adds 48
  // documents to the first test.
  return {
      "vless://u@srv.example:443?type=tcp&security=reality&sni=www.example.com&fp=chrome&pbk=k"
      "&sid=01&spx=%2F&flow=xtls-rprx-vision#R",
      "vless://u@srv.example:443?type=tcp&headerType=http&host=a.example,b.example&path=%2Fx",
      "vless://u@srv.example:443?type=tcp&headerType=http&host=&path=",
      "vless://u@srv.example:443?type=tcp&security=none",
      "vless://u@srv.example:443?type=raw&headerType=none",
      "vless://u@srv.example:443?type=mkcp&seed=s&headerType=wechat-video",
      "vless://u@srv.example:443?type=kcp",
      "vless://u@srv.example:443?type=ws&path=%2Fws&host=cdn.example&security=tls&alpn=h2,http/1.1"
      "&pcs=ab&vcn=cdn.example",
      "vless://u@srv.example:443?type=websocket&security=TLS",
      "vless://u@srv.example:443?type=http&host=h.example&path=%2Fh2&security=tls",
      "vless://u@srv.example:443?type=h2&host=a.example,b.example&security=tls&fp=firefox",
      "vless://u@srv.example:443?type=quic&quicSecurity=aes-128-gcm&key=k",
      "vless://u@srv.example:443?type=grpc&serviceName=svc&mode=multi&security=tls&sni=g.example",
      "vless://u@srv.example:443?type=grpc&serviceName=s&security=reality&pbk=k&sid=ab",
      xhttpLink(R"({"xPaddingBytes":"100-1000","noGRPCHeader":true})", "reality"),
      xhttpLink(R"({"xPaddingObfsMode":true,"xPaddingKey":"x","xPaddingHeader":"Referer",)"
                R"("xPaddingPlacement":"queryInHeader","xPaddingMethod":"tokenish",)"
                R"("uplinkHTTPMethod":"PUT","uplinkDataPlacement":"body","uplinkDataKey":"d",)"
                R"("uplinkChunkSize":"1024-2048","sessionIDPlacement":"path","sessionIDKey":"s",)"
                R"("sessionIDTable":"hex","sessionIDLength":16,"seqPlacement":"path","seqKey":"q",)"
                R"("downloadSettings":{"address":"d.example","port":443,"network":"xhttp",)"
                R"("sockopt":{"domainStrategy":"UseIPv4","tcpFastOpen":true}}})",
                "tls"),
      "vless://u@srv.example:443?type=tcp&security=tls&sni=e.example&ech=AEX%2Bbase64",
      "vless://u@srv.example:443?type=tcp&security=reality&pbk=k&pqv=PQV_key-1",
      "vless://u@srv.example:443?type=grpc&serviceName=g&authority=a.example&security=tls",
      "vless://u@srv.example:443?type=raw&headerType=http&host=r.example&path=%2Fr",
      xhttpLink(R"({"xmux":{"maxConcurrency":"16-32","hKeepAlivePeriod":30},"downloadSettings":)"
                R"({"address":"dl.example","port":443,"network":"xhttp","security":"tls",)"
                R"("tlsSettings":{"serverName":"dl.example","alpn":["h2"]},)"
                R"("xhttpSettings":{"path":"/dl","mode":"packet-up"}}})",
                "tls"),
      "vless://u@srv.example:443?type=splithttp&path=%2Fs",
      "vless://u@srv.example:443?type=httpupgrade&host=u.example&extra=%7B%22headers%22%3A%7B%22X"
      "%22%3A%22y%22%7D%7D&security=tls",
      "vless://u@srv.example:443?type=http_upgrade&path=%2Fu",
      "vless://u@[2001:db8::7]:443?type=ws&security=tls&host=v6.example",
      "vless://u@203.0.113.9:8443?encryption=none",
      "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw@srv.example:8388#plain",
      "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw@srv.example:8388"
      "?type=ws&security=tls&host=w.example",
      "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwd0BzcnYuZXhhbXBsZTo4Mzg4#legacy",
      "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw@srv.example:8388?type=grpc&serviceName=g"
      "&security=reality&sni=r.example",
  };
}

// One way of chaining WARP. The member order matters, as kWarps fills it by position; a case that
// leaves out the last member has an IPv6 address.
struct Warp {
  orvu::WarpMode mode;
  std::optional<std::string> cleanIp;
  bool ipv6 = true;  // whether the device has an IPv6 address
};

// Off, both chaining modes, and the clean IPs a user may type.
const std::vector<Warp> kWarps = {
    {orvu::WarpMode::off, std::nullopt},
    {orvu::WarpMode::full, std::nullopt},
    {orvu::WarpMode::detour, std::nullopt},
    {orvu::WarpMode::full, "engage.example:2408"},
    {orvu::WarpMode::detour, "162.159.193.5", false},
    {orvu::WarpMode::full, "2606:4700:d0::a29f:c001"},
};

// Eight option sets, most of them changing one thing so that a failure points at its cause. Entry
// 0 stays at the defaults as the baseline.
std::vector<orvu::TunnelOptions> options() {
  std::vector<orvu::TunnelOptions> all(8);
  all[1].blockAds = true;
  all[2].resolveDest = true;
  all[3].remoteDns = "https://dns.example/dns-query";
  // Three spellings of a resolver: an HTTPS URL, a bare address and a TCP URL with a port.
  all[4].remoteDns = "8.8.4.4";
  all[5].remoteDns = "tcp://9.9.9.9:53";
  // These two are filled by position, so they depend on the member order of TunnelOptions. They
  // turn several options on together and differ in the fourth member only.
  all[6] = {"", true, true, false};
  all[7] = {"", true, true, true};
  return all;
}

// What a connect sends: the conversion, the WARP rewrite, then pinning and
// the Windows preparation in one pass.
orvu::PinnedConfig prepared(const std::string& link, const Warp& warp,
                            const orvu::TunnelOptions& options) {
  // Every name gets the same fixed answer, so the tests need no network and give the same
  // documents on each run.
  const orvu::Ipv4Resolver resolver = [](const std::string&, std::chrono::milliseconds) {
    return std::vector<std::string>{"203.0.113.10"};
  };
  const auto base = orvu::shareLinkToXrayConfig(link);
  // A failed conversion travels in the config member with no server address. The tests assert on
  // serverIp first and print config, so the reason shows up in the failure.
  if (!base.ok()) return {"conversion failed: " + base.error, std::nullopt};
  // The keys are the same for every case, mode off included; only the IPv6 address follows the
  // case.
  orvu::WarpKeys keys{
      "c2VjcmV0", "cGVlcg==", "172.16.0.2", warp.ipv6 ? "2606:4700::2" : "", {1, 2, 3}};
  // The rewrite comes before pinning, so pinning works on the outbounds as WARP has left them.
  const std::string text = orvu::buildWarpXray(base.config, keys, warp.mode, warp.cleanIp);
  // The result is the text that the service's check receives; both tests hand it on without
  // touching it.
  return orvu::pinAndPrepareTunnelConfig(text, resolver, options);
}

// Runs the full product of links, WARP cases and options. The assertions inside end the whole test
// at the first document that fails, so later combinations are not tried in that run.
TEST(AppDocumentsTest, EveryPreparedDocumentPassesTheServiceChecksUnchanged) {
  for (const std::string& link : links()) {
    for (const Warp& warp : kWarps) {
      for (const orvu::TunnelOptions& opts : options()) {
        // The document alone does not tell which combination made it, so the trace spells out
        // link, mode, clean IP ("-" for none) and options.
        SCOPED_TRACE(
            link + " warp " + orvu::warpModeName(warp.mode) + " " + warp.cleanIp.value_or("-") +
            ", dns \"" + opts.remoteDns + "\"" + (opts.blockAds ? ", ads blocked" : "") +
            (opts.resolveDest ? ", IPIfNonMatch" : "") + (opts.tlsFragment ? ", fragment" : ""));
        const orvu::PinnedConfig pinned = prepared(link, warp, opts);
        // Checked before the service's check, so a link that the app itself cannot convert or pin
        // is not mistaken for a refusal by the service.
        ASSERT_TRUE(pinned.serverIp) << pinned.config;
        const auto out = orvusvc::sanitiseConfig(pinned.config);
        ASSERT_TRUE(out) << out.error().message() << "\n" << pinned.config;
        // The check rewrote nothing: the app already binds to loopback and
        // sets the log level.
        EXPECT_EQ(nlohmann::json::parse(*out), nlohmann::json::parse(pinned.config));
      }
    }
  }
}

// The converter passes a link's transport name and its "extra" on as they
// are; what the core could not use, or could turn against the machine, stops
// at the service.
TEST(AppDocumentsTest, WhatAShareLinkSmugglesIsRefused) {
  // A link and the exact message with which the service must refuse it.
  struct Case {
    std::string link;
    std::string message;
  };
  // Starts with the closing quote of the refused value, because it is appended straight after that
  // value in the expected message.
  const std::string notAnAddress = "\" is not a host name or IP address";
  for (const Case& c : std::vector<Case>{
           {"vless://u@203.0.113.9:443?type=somethingnew",
            "outbounds[0].streamSettings.network \"somethingnew\" is not allowed"},
           {"vless://u@203.0.113.9:443?type=domainsocket&path=%2Frun%2Fdocker.sock",
            "outbounds[0].streamSettings.network \"domainsocket\" is not allowed"},
           {"vless://u@203.0.113.9:443?security=xtls",
            "outbounds[0].streamSettings.security \"xtls\" is not allowed"},
           {xhttpLink(R"({"downloadSettings":{"address":"/run/docker.sock","network":"xhttp"}})",
                      "tls"),
            "outbounds[0].streamSettings.xhttpSettings.extra.downloadSettings.address "
            "\"/run/docker.sock" +
                notAnAddress},
           {xhttpLink(R"({"downloadSettings":{"address":"@x","sockopt":{"interface":"lo"}}})",
                      "tls"),
            "member \"interface\" is not allowed"},
           {xhttpLink(R"({"serverMaxHeaderBytes":1})", "tls"),
            "outbounds[0].streamSettings.xhttpSettings.extra member \"serverMaxHeaderBytes\" is "
            "not allowed"},
           {xhttpLink(R"({"downloadSettings":{"address":"d.example","sockopt":{"mark":1}}})",
                      "tls"),
            "member \"mark\" is not allowed"},
       }) {
    // Entry 0 of kWarps is mode off, so the document holds the link's own outbound without a WARP
    // rewrite. The expected messages name outbounds[0], so keep that entry first.
    const orvu::PinnedConfig pinned = prepared(c.link, kWarps[0], {});
    // The app must let the link through: the case is about the service refusing it, and a
    // conversion that failed earlier would prove nothing.
    ASSERT_TRUE(pinned.serverIp) << c.link << "\n" << pinned.config;
    const auto out = orvusvc::sanitiseConfig(pinned.config);
    // Ends the test if the document was accepted, since the next line reads an error that would
    // not be there.
    ASSERT_FALSE(out) << c.link;
    // The whole message is compared, so a refusal for some other reason fails the case as well.
    EXPECT_EQ(out.error().message(), c.message) << c.link;
  }
}

}  // namespace
