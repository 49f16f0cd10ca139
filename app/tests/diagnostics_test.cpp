// The diagnostics report after a user imported a subscription, registered a
// WARP device with a WARP+ licence and used the app with its log on: every
// secret those left in the store and the log is searched for in the report.
#include "services/diagnostics.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <memory>

#include "controllers/vpn_controller.h"
#include "local_http.h"
#include "platform/app_log.h"
#include "services/warp_service.h"
#include "support/fake_engine.h"

using Json = nlohmann::ordered_json;

namespace {

// Checks that the diagnostics report keeps what support needs and drops what identifies the user
// or grants access. The fixture installs a real AppLog in a temporary directory and runs a
// VpnController against a local HTTP server that plays both the subscription host and the WARP
// API. One test walks through import, registration, licence and connection, then searches the
// report for each secret those steps handled. The other feeds known log lines and a handmade
// service answer into the report to check its limits and its redaction.
const std::string kSubToken = "Xk29fLq8Zt3mWp0aR7vN";
const std::string kUserA = "1c9e4f7a-3b2d-4e6f-8a9b-0c1d2e3f4a5b";
const std::string kUserB = "9f8e7d6c-5b4a-4392-8e1f-0a9b8c7d6e5f";
const std::string kSsSecret = "Y2dhN5ywEoDhtAM6Em9ru6p9TFFjYUo6Y5OlUDm9xTcr";
const std::string kWarpToken = "4b1f6e2a-8c3d-47e9-a5b0-2d7c9f1e3a6b";
const std::string kWarpDevice = "t.7d3e9a1c-2b4f-4c8e-9a6d-5e0f1b2c3d4e";
const std::string kLicence = "7Hq2Kx91-Lm4Np0Zb-R3s8Tv6W";

// Three servers, two VLESS and one Shadowsocks, each with a credential of its own. The fragment
// becomes the server's name after decoding, so "#Singapore%201" is the "Singapore 1" expected in
// the session's log lines. Must follow the constants it joins, since they are initialized in
// order.
const std::string kSubBody = "vless://" + kUserA +
                             "@127.0.0.1:1?type=ws&security=tls&path=%2Fray#Singapore%201\n" +
                             "ss://" + kSsSecret + "@127.0.0.1:2#Tokyo%202\n" + "vless://" +
                             kUserB + "@127.0.0.1:3?type=tcp#Bangkok\n";

// The licence is a parameter so that registration can hand out a different one from the later
// licence change; both are then searched for. It is spliced into the JSON unescaped, so it must
// not contain quotes or backslashes.
std::string warpReply(const std::string& licence) {
  return R"({"id":")" + kWarpDevice + R"(","token":")" + kWarpToken +
         R"(","account":{"license":")" + licence +
         R"("},"config":{"client_id":"AQID","peers":[{"public_key":"bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo=",)"
         R"("endpoint":{"host":"engage.example:2408"}}],"interface":{"addresses":{"v4":"172.16.0.2",)"
         R"("v6":"2606:4700:110:8a36::2"}}}})";
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  DiagnosticsTest() {
    log = std::make_unique<orvu::AppLog>(orvu::AppLog::Options{.directory = logDir.path()});
    // Installed before the controller is built, so that the controller's own lines land in this
    // log too.
    orvu::AppLog::install(log.get());
    orvu::AppSettings s = orvu::AppSettings::compiled();
    s.warpApiBaseUrl = QString::fromStdString(server.http());
    s.backendBaseUrl = s.connectivityCheckBaseUrl = s.geoIpPrimaryBaseUrl = s.geoIpFallbackBaseUrl =
        QString::fromStdString(server.http("/nowhere"));
    controller = std::make_unique<orvu::VpnController>(engine, prefs, http, s);
    // The report reads the same directory the log writes to.
    sources.logDirectory = logDir.path();
    // A path in the fresh directory where nothing listens, which gives the "Service: no answer"
    // line.
    sources.pipe.path = logDir.filePath("no-service.sock").toStdString();
  }
  // Runs before the members are destroyed, so the global log pointer is cleared while the log it
  // points to still exists.
  ~DiagnosticsTest() override { orvu::AppLog::install(nullptr); }

  // The token sits in the path. The whole address is itself one of the secrets searched for.
  QString subscriptionUrl() const {
    return QString::fromStdString(server.http("/sub/" + kSubToken + "?tag=home"));
  }

  LocalHttp server{[](httplib::Server& s) {
    s.Get("/sub/" + kSubToken, [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Subscription-Userinfo", "upload=1; download=2; total=1073741824; expire=0");
      res.set_content(kSubBody, "text/plain");
    });
    s.Post("/v0a1922/reg", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(warpReply("REGISTERED1"), "application/json");
    });
    // The path contains the device id from the registration reply, so a licence can be applied
    // only after generate() has stored that device.
    s.Put("/v0a1922/reg/" + kWarpDevice + "/account",
          [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"license":")" + kLicence + R"("})", "application/json");
          });
    // Answers the backend, connectivity and geo-IP addresses with a 404, so those lookups stay on
    // this machine.
    s.Get("/nowhere.*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  }};
  QTemporaryDir logDir;
  std::unique_ptr<orvu::AppLog> log;
  orvu::HttpClient http;
  FakeEngine engine;
  orvu::MemoryPreferences prefs;
  std::unique_ptr<orvu::VpnController> controller;
  orvu::DiagnosticsSources sources;
};

TEST_F(DiagnosticsTest, AReportAfterImportAndWarpHoldsNoneOfTheirSecrets) {
  ASSERT_TRUE(QCoro::waitFor(controller->keys().importFromRaw(subscriptionUrl())));
  // The subscription counts as one key, whatever number of servers it holds; the three servers
  // show up in the import's log line.
  ASSERT_EQ(controller->keys().keys().size(), 1u);
  ASSERT_TRUE(QCoro::waitFor(controller->warp().generate()));
  ASSERT_TRUE(QCoro::waitFor(controller->warp().applyLicense(QString::fromStdString(kLicence))));
  QCoro::waitFor(controller->setWarpMode(orvu::WarpMode::detour));
  QCoro::waitFor(controller->session().connectTunnel());
  // The connect and the disconnect each leave a log line with the server's name, which the report
  // is expected to keep.
  QCoro::waitFor(controller->session().disconnectTunnel());
  // A careless caller: the log takes the secrets out of its lines itself.
  orvu::logWarning("test", QStringLiteral("pasted ") + subscriptionUrl() + QStringLiteral(" and ") +
                               QString::fromStdString(kSubBody));

  // The private key is in none of the server's replies, so the test has to read it back from the
  // store to know what to search for.
  const std::optional<orvu::WarpAccount> account = orvu::WarpAccount::fromJson(
      Json::parse(prefs.getString(orvu::WarpService::kPrefKey).value.toStdString()),
      "engage.example:2408");
  ASSERT_TRUE(account);
  // Confirms that the licence change replaced "REGISTERED1" in the store, so the search below
  // covers the licence in force as well as the earlier one.
  ASSERT_EQ(account->license, kLicence);

  const std::string report = QCoro::waitFor(orvu::collectDiagnostics(prefs, sources)).toStdString();

  // What support needs is there.
  for (const char* part :
       {"\nService: no answer", "\nWARP: detour, device registered\n", "\nLanguage: en\n",
        "\nKill switch: off\n", "keys: import (kind subscription): 3 servers",
        "session: connect to Singapore 1: connected",
        "session: disconnect from Singapore 1: disconnected",
        "WARN  test: pasted http://127.0.0.1:"}) {
    // The parts with a leading newline must start a line. The last part shows that redaction keeps
    // the scheme and host of a pasted address while its token goes.
    EXPECT_NE(report.find(part), std::string::npos) << part << " in:\n" << report;
  }
  // What nobody may read is not.
  const std::string secrets[] = {kSubToken,  subscriptionUrl().toStdString(),
                                 kUserA,     kUserB,
                                 kSsSecret,  account->privateKey,
                                 kWarpToken, kWarpDevice,
                                 kLicence,   "REGISTERED1"};
  for (const std::string& secret : secrets) {
    EXPECT_EQ(report.find(secret), std::string::npos) << secret << " in:\n" << report;
  }
}

TEST_F(DiagnosticsTest, TheReportKeepsTheLast200LogLinesAndTheServiceDetail) {
  // Events 0 to 249 are written and the last 200 kept, so the first one left is 250 - 200 = 50.
  // Lines logged before the loop are older still and fall out as well.
  for (int i = 0; i < 250; ++i) orvu::logInfo("test", QStringLiteral("event %1").arg(i));
  orvu::DiagnosticsFacts facts = orvu::localDiagnosticsFacts(prefs, sources);
  // Fatal on a mismatch, because front() and back() below need a list that is not empty.
  ASSERT_EQ(facts.logLines.size(), 200u);
  // Only the end is compared, since each line begins with a prefix of its own.
  EXPECT_TRUE(facts.logLines.front().ends_with("test: event 50"));
  EXPECT_TRUE(facts.logLines.back().ends_with("test: event 249"));

  // Set by hand because no service listens in this fixture. In the raw string a double backslash
  // is JSON's escape for one, so the decoded detail holds an ordinary Windows path.
  facts.serviceStatus =
      Json::parse(R"({"ok":true,"error":"tun2socks.exe not found","state":"error",)"
                  R"("detail":"expected it in C:\\Users\\Thandar\\xray; config vless://)" +
                  kUserA + R"(@h:1","killSwitch":true,"version":"1.1.0"})");
  const std::string report = orvu::diagnosticsReport(facts);
  EXPECT_NE(report.find("\nService error: tun2socks.exe not found\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\nService detail: expected it in C:\\Users\\[redacted]\\xray; config "
                        "vless://[redacted]\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\nService block: engaged\n"), std::string::npos);
  EXPECT_NE(report.find("\nApp log, last 200 lines:\n"), std::string::npos);
  EXPECT_EQ(report.find(kUserA), std::string::npos);
  EXPECT_EQ(report.find("Thandar"), std::string::npos);
}

}  // namespace
