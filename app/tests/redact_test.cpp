#include "core/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvu {
namespace {

struct SecretCase {
  const char* what;
  std::string line;
  // None of these may survive.
  std::vector<std::string> secrets;
  // All of these must: what support needs to read the line.
  std::vector<std::string> kept;
};

const std::string kUuid = "8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f";
const std::string kSsUser = "Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpQYXNzdzByZCE";
const std::string kSubToken = "Xk29fLq8Zt3mWp0a";
const std::string kWarpKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kWarpKeySlash = "/Anz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kLicence = "2M1s7Q4K-0x3LfB65-1z9rEt54";
const std::string kSlip = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAE";

std::vector<SecretCase> secretCases() {
  return {
      {"vless share link",
       "import failed for vless://" + kUuid +
           "@203.0.113.7:443?type=ws&security=tls&path=%2Fws&host=cdn.example#Tokyo%201",
       {kUuid, "203.0.113.7", "cdn.example", "Tokyo"},
       {"import failed for vless://"}},
      {"ss link, SIP002",
       "import of ss://" + kSsUser + "@198.51.100.4:8388#Home",
       {kSsUser, "198.51.100.4"},
       {"import of ss://"}},
      {"link as a named value", "link: ss://" + kSsUser + "@198.51.100.4:8388", {kSsUser}, {}},
      {"ss link, all base64",
       "ss://YWVzLTI1Ni1nY206cGFzc3dvcmRAMTk4LjUxLjEwMC40Ojg0MDA#Old",
       {"YWVzLTI1Ni1nY206cGFzc3dvcmRAMTk4LjUxLjEwMC40Ojg0MDA", "Old"},
       {"ss://"}},
      {"Outline dynamic key",
       "fetching ssconf://keys.example.net/a1B2c3D4e5/k.json#Mine",
       {"keys.example.net", "a1B2c3D4e5", "Mine"},
       {"fetching ssconf://"}},
      {"subscription URL with token and query",
       "GET https://panel.example.com:8443/sub/" + kSubToken + "?both=1&h1=1 -> 403",
       {kSubToken, "both=1"},
       {"https://panel.example.com:8443/", "-> 403"}},
      {"credentials in a URL",
       "https://alice:hunter2@proxy.example/path",
       {"alice", "hunter2"},
       {"proxy.example"}},
      {"resolve request carrying a link",
       "https://backend.example/resolve-sub?k=vless%3A%2F%2F" + kUuid + "%40h%3A1",
       {kUuid, "vless%3A"},
       {"https://backend.example/"}},
      {"WARP private key in JSON",
       R"({"private_key":")" + kWarpKey +
           R"(","peer":"bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo="})",
       {kWarpKey, "bmXOC+F1FxEMF9dyiK2H5"},
       {R"("private_key":")"}},
      {"WARP private key alone", "key " + kWarpKey + " written", {kWarpKey}, {"written"}},
      {"base64 key starting with a slash", "pk " + kWarpKeySlash, {"Anz5TF+lXXJte14tji3zlMNq"}, {}},
      {"WARP token and device id",
       R"({"id":"device-7f3a","token":"6a5c1d2e-0b9f-4e8a-9c7d-1e2f3a4b5c6d","warp_enabled":true})",
       {"device-7f3a", "6a5c1d2e-0b9f-4e8a-9c7d-1e2f3a4b5c6d"},
       {"warp_enabled"}},
      {"WARP+ licence as a value", "license=" + kLicence + "&x=1", {kLicence}, {"&x=1"}},
      {"WARP+ licence in a sentence", "applying " + kLicence + " now", {kLicence}, {"now"}},
      {"password and token pairs",
       "password=s3cr3t!; token: abc.def user_id=77123 ok",
       {"s3cr3t!", "abc.def", "77123"},
       {"ok"}},
      {"bearer token",
       "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.ZRrHA1JJJW8opsbCGfG",
       {"eyJhbGciOiJIUzI1NiJ9", "ZRrHA1JJJW8opsbCGfG"},
       {"Authorization:"}},
      {"payment slip image",
       "slip data:image/png;base64," + kSlip + " (12 KiB)",
       {kSlip},
       {"data:image/png;base64,", "(12 KiB)"}},
      {"user id in an API path",
       "POST /api/v1/users/5512390/slip failed",
       {"5512390"},
       {"/api/v1/users/", "failed"}},
      {"subscription id in a bare path", "inbox for sub/" + kSubToken, {kSubToken}, {"inbox for"}},
      {"home folder on Linux",
       "cannot write /home/mya.thet/.local/share/Orvu/log",
       {"mya", "thet"},
       {"cannot write /home/"}},
      {"local file URL in a QML warning",
       "file:///home/thandar/.config/x.qml:12: TypeError: Cannot read property",
       {"thandar"},
       {"file:///home/", "x.qml:12: TypeError: Cannot read property"}},
      {"profile folder on Windows",
       R"(C:\Users\MyaThet\AppData\Local\Orvu\Orvu VPN)",
       {"MyaThet"},
       {R"(C:\Users\)", "AppData"}},
      {"app link with a key", "orvu:import?key=vless://" + kUuid + "@h:1", {kUuid}, {"orvu:"}},
      {"link quoted in a service error",
       "connect refused: \"vmess://eyJhZGQiOiIxLjIuMy40In0=\" is not allowed",
       {"eyJhZGQiOiIxLjIuMy40In0="},
       {"is not allowed"}},
  };
}

TEST(RedactTest, NoSecretSurvives) {
  for (const SecretCase& c : secretCases()) {
    const std::string out = redactSecrets(c.line);
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(out.find(secret), std::string::npos) << c.what << ": " << out;
    }
    for (const std::string& kept : c.kept) {
      EXPECT_NE(out.find(kept), std::string::npos) << c.what << " lost " << kept << ": " << out;
    }
    EXPECT_NE(out.find(kRedacted), std::string::npos) << c.what;
    EXPECT_EQ(redactSecrets(out), out) << c.what << ": a second pass changed it";
  }
}

TEST(RedactTest, TheShapeOfWhatIsLeft) {
  const std::pair<std::string, std::string> cases[] = {
      {"vless://" + kUuid + "@h:1#A", "vless://[redacted]"},
      {"https://h.example/sub/x?y=1 failed", "https://h.example/[redacted] failed"},
      {"https://h.example/", "https://h.example/"},
      {R"("token": "abc", "state":"idle")", R"("token": "[redacted]", "state":"idle")"},
      {"data:image/jpeg;base64,/9j/4AAQ", "data:image/jpeg;base64,[redacted]"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redactSecrets(in), out) << in;
}

TEST(RedactTest, OrdinaryLinesStayAsTheyAre) {
  for (const char* line : {
           "2026-12-16T05:14:03.123Z INFO  session: connect to Tokyo 1 failed",
           "app 1.0.21, Qt 6.4.2, Debian GNU/Linux 12 (bookworm), language my",
           "xray.exe not found \xE2\x80\x94 expected it in C:\\Program Files\\Orvu VPN\\xray",
           "could not load /usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/libqxcb.so",
           "HTTP GET api.example.com: status 503",
           "imported subscription, 12 servers; kill switch on, WARP mode detour",
           "ကွန်ရက် ချိတ်ဆက်မှု မအောင်မြင်ပါ",
           "",
       }) {
    EXPECT_EQ(redactSecrets(line), line);
  }
}

}  // namespace
}  // namespace orvu
