// A real core must accept every document the app would send to the service.
// Nothing here connects anywhere: the core only reads and checks the file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "geoip_dat.h"
#include "core/share_link_converter.h"
#include "core/tunnel_config.h"
#include "core/warp_xray.h"
#include "test_process.h"

namespace orvu {
namespace {

using std::chrono::milliseconds;

constexpr const char* kV2ray = "/usr/bin/v2ray";
constexpr const char* kUuid = "5783a3e7-e373-51cd-8642-c83782b807c5";

// Names stand for documentation addresses; nothing resolves for real.
std::vector<std::string> documentationResolver(const std::string&, milliseconds) {
  return {"203.0.113.10"};
}

// The full preparation the engine runs before a connect.
std::string preparedConfig(const std::string& link, std::string* error,
                           const TunnelOptions& options = {}) {
  const XrayConfigResult converted = shareLinkToXrayConfig(link);
  if (!converted.ok()) {
    *error = "conversion failed: " + converted.error;
    return {};
  }
  const PinnedConfig pinned = pinServerIp(converted.config, documentationResolver);
  if (!pinned.serverIp) {
    *error = "no server address pinned";
    return {};
  }
  return prepareTunnelConfig(pinned.config, pinned.serverIp, options);
}

test::RunResult v2rayTest(const std::string& configPath, const std::string& assetDir) {
  return test::runProcess({kV2ray, "-test", "-config", configPath}, milliseconds(20000),
                          {{"V2RAY_LOCATION_ASSET", assetDir}});
}

class V2rayAcceptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kV2ray, X_OK), 0) << kV2ray << " is missing: run scripts/setup";
    ASSERT_FALSE(m_dir.path().empty());
    ASSERT_TRUE(test::writePrivateGeoipDat(m_dir.path()));
  }

  test::TempDir m_dir;
};

// Debian's core (4.34) has no gRPC transport and knows nothing of REALITY, raw
// or xhttp, so those are left to Xray itself. With the TLS fragment on, it
// still loads the documents: it ignores the dialer and the fragment it does
// not know (and so dials without splitting; only Xray splits the ClientHello).
TEST_F(V2rayAcceptsTest, PreparedDocumentsOfEveryTransport) {
  const std::string vless = std::string("vless://") + kUuid;
  // ss://base64("chacha20-ietf-poly1305:secret-pass")
  const std::string ss = "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzZWNyZXQtcGFzcw";
  const std::string ssGcm = "ss://YWVzLTI1Ni1nY206c2VjcmV0LXBhc3M=";  // aes-256-gcm
  const std::string tls = "&security=tls&sni=vpn.example.com&fp=chrome&alpn=h2,http/1.1";
  const std::vector<std::string> links = {
      vless + "@127.0.0.1:8443?type=tcp&encryption=none#tcp",
      vless + "@vpn.example.com:443?type=tcp" + tls + "#tcp-tls",
      vless + "@vpn.example.com?security=tls&sni=&alpn=#tls-blank-sni",
      vless + "@127.0.0.1:80?type=tcp&headerType=http&host=a.example.com,b.example.com&path=%2Fx",
      vless + "@127.0.0.1:8080?type=ws&path=%2Fws%3Fed%3D2048&host=cdn.example.com#ws",
      vless + "@vpn.example.com:443?type=ws&path=%2Fws" + tls + "#ws-tls",
      vless + "@vpn.example.com:443?type=ws&security=tls&host=cdn.example.com#ws-tls-host",
      vless + "@127.0.0.1:8443?type=h2&path=%2Fh2&host=a.example.com#h2",
      vless + "@vpn.example.com:443?type=http&path=%2Fh2" + tls + "#h2-tls",
      ss + "@127.0.0.1:8388#ss",
      ssGcm + "@vpn.example.com:8388#ss-gcm-name",
      ss + "@127.0.0.1:8388?type=ws&path=%2Fss&host=cdn.example.com#ss-ws",
      ss + "@vpn.example.com:443?type=ws&path=%2Fss" + tls + "#ss-ws-tls",
      ss + "@127.0.0.1:443?type=h2&path=%2Fss" + tls + "#ss-h2-tls",
  };

  int checked = 0;
  for (const bool fragment : {false, true}) {
    TunnelOptions options;
    options.tlsFragment = fragment;
    for (const std::string& link : links) {
      SCOPED_TRACE(link + (fragment ? " with the fragment" : ""));
      std::string error;
      const std::string config = preparedConfig(link, &error, options);
      ASSERT_TRUE(error.empty()) << error;
      const bool tls = link.find("security=tls") != std::string::npos;
      EXPECT_EQ(config.find("\"dialerProxy\": \"fragment\"") != std::string::npos, fragment && tls);
      const std::string path = m_dir.file("config-" + std::to_string(checked++) + ".json");
      ASSERT_TRUE(test::writeFile(path, config));
      const test::RunResult result = v2rayTest(path, m_dir.path());
      EXPECT_EQ(result.exitCode, 0) << result.output << "\n" << config;
    }
  }
}

TEST_F(V2rayAcceptsTest, CheckFailsWithoutTheGeoipAsset) {
  // Shows that the check above really reads the rules: the same document is
  // refused when "geoip:private" cannot be looked up.
  std::string error;
  const std::string config =
      preparedConfig(std::string("vless://") + kUuid + "@127.0.0.1:8443?type=ws#x", &error);
  ASSERT_TRUE(error.empty()) << error;
  const std::string path = m_dir.file("config.json");
  ASSERT_TRUE(test::writeFile(path, config));

  test::TempDir emptyAssets;
  const test::RunResult without = v2rayTest(path, emptyAssets.path());
  ASSERT_TRUE(without.exitCode);
  EXPECT_NE(*without.exitCode, 0) << without.output;

  const test::RunResult with = v2rayTest(path, m_dir.path());
  EXPECT_EQ(with.exitCode, 0) << with.output;
}

// A WARP document as a connect prepares it. Debian's core has no WireGuard
// outbound, so that one outbound is swapped for a direct one under the same
// tag; everything around it (the retagged server, the pinning, the
// preparation) is what the core checks.
TEST_F(V2rayAcceptsTest, PreparedWarpDocumentsApartFromWireGuard) {
  const WarpKeys keys{"cHJpdmF0ZS1rZXktb2YtdGhlLWRldmljZS0tLS0tLS0=",
                      "bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo=",
                      "172.16.0.2",
                      "2606:4700:110:8a36::2",
                      {1, 2, 3}};
  const std::string link =
      std::string("vless://") + kUuid +
      "@vpn.example.com:443?type=ws&path=%2Fws&security=tls&sni=vpn.example.com#w";
  for (const WarpMode mode : {WarpMode::detour, WarpMode::full}) {
    SCOPED_TRACE(warpModeName(mode));
    const XrayConfigResult converted = shareLinkToXrayConfig(link);
    ASSERT_TRUE(converted.ok()) << converted.error;
    const std::string warp = buildWarpXray(converted.config, keys, mode, "188.114.97.1:2408");
    ASSERT_NE(warp, converted.config);
    const PinnedConfig pinned = pinServerIp(warp, documentationResolver);
    ASSERT_TRUE(pinned.serverIp);
    // Detour keeps the user's own server reachable; full needs the WARP endpoint.
    EXPECT_EQ(*pinned.serverIp, mode == WarpMode::detour ? "203.0.113.10" : "188.114.97.1");
    TunnelOptions fragment;
    fragment.tlsFragment = true;
    auto doc = nlohmann::json::parse(prepareTunnelConfig(pinned.config, pinned.serverIp, fragment));

    int wireguards = 0;
    for (auto& outbound : doc["outbounds"]) {
      if (outbound.value("protocol", "") != "wireguard") continue;
      ++wireguards;
      outbound = nlohmann::json{{"tag", outbound["tag"]}, {"protocol", "freedom"}};
    }
    ASSERT_EQ(wireguards, 1);
    const std::string path = m_dir.file("warp-" + warpModeName(mode) + ".json");
    ASSERT_TRUE(test::writeFile(path, doc.dump()));
    const test::RunResult result = v2rayTest(path, m_dir.path());
    EXPECT_EQ(result.exitCode, 0) << result.output << "\n" << doc.dump(2);
  }
}

}  // namespace
}  // namespace orvu
