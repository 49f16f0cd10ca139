// The subscription and ssconf fetchers against local HTTP and HTTPS servers.
#include "services/mock_singbox_engine.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QCoroTask>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <thread>

#include "services/key_parser.h"
#include "util/base64.h"

using namespace std::chrono_literals;
using orvu::MockSingboxEngine;
using orvu::VpnServer;

namespace {

constexpr const char* kSs = "ss://YWVzLTI1Ni1nY206c2VjcmV0@198.51.100.4:8388#Outline%20One";

TEST(ExtractSsLine, FindsTheFirstLinkPlainOrQuoted) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {std::string(kSs), std::string(kSs)},
      {std::string(kSs) + "\nss://second@h:1", std::string(kSs)},
      {"{\"key\":\"" + std::string(kSs) + "\",\"n\":1}", std::string(kSs)},
      {"prefix ss://a@b:1\tsuffix", std::string("ss://a@b:1")},
      {"ss://", std::string("ss://")},
      {"no link here", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, line] : cases) {
    EXPECT_EQ(MockSingboxEngine::_extractSsLine(body), line) << body;
  }
}

// One server for both schemes: plain HTTP for subscriptions, HTTPS for
// ssconf keys, whose certificate the process is told to trust.
class FetcherTest : public ::testing::Test {
 protected:
  // Runs once, before the first fixture and its m_client are constructed. The default SSL
  // configuration belongs to the whole process, so the certificate has to be added to it before a
  // client makes an HTTPS request.
  static void SetUpTestSuite() {
    s_dir = new QTemporaryDir();
    const std::string dir = s_dir->path().toStdString();
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                            " -addext subjectAltName=IP:127.0.0.1 -keyout " +
                            dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
    // A non-zero result leaves s_haveCert false: SetUp then starts the HTTP server alone, the
    // subscription test still runs and the ssconf test skips itself.
    s_haveCert = std::system(cmd.c_str()) == 0;
    if (!s_haveCert) return;
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.addCaCertificates(QSslCertificate::fromPath(s_dir->path() + "/cert.pem"));
    QSslConfiguration::setDefaultConfiguration(conf);
  }
  static void TearDownTestSuite() { delete s_dir; }

  // Binding happens on this thread and listening on another, so the port numbers are known as soon
  // as SetUp returns and the tests can build their addresses from them.
  void SetUp() override {
    route(m_http);
    m_httpPort = m_http.bind_to_any_port("127.0.0.1");
    m_threads.emplace_back([this] { m_http.listen_after_bind(); });
    if (s_haveCert) {
      const std::string dir = s_dir->path().toStdString();
      m_https = std::make_unique<httplib::SSLServer>((dir + "/cert.pem").c_str(),
                                                     (dir + "/key.pem").c_str());
      route(*m_https);
      m_httpsPort = m_https->bind_to_any_port("127.0.0.1");
      m_threads.emplace_back([this] { m_https->listen_after_bind(); });
    }
    // Polls for at most 500 * 10 ms = 5 s until the listening threads have both servers up.
    for (int i = 0; i < 500 && !(m_http.is_running() && (!m_https || m_https->is_running()));
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }

  // listen_after_bind() returns only once its server is stopped, so stopping must come before
  // join() or the join would wait forever.
  void TearDown() override {
    m_http.stop();
    if (m_https) m_https->stop();
    for (auto& t : m_threads) t.join();
  }

  void route(httplib::Server& server) {
    server.set_keep_alive_max_count(1);
    server.Get("/sub/plain", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kSs) + "\nvless://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@203.0.113.9:443"
                                         "?type=tcp#Two\n",
                      "text/plain");
    });
    // "Outline Ĉ" sent in Latin-3, where 0xC6 is "Ĉ": only the declared
    // charset reads the name right.
    server.Get("/sub/latin3", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string("ss://YWVzLTI1Ni1nY206c2VjcmV0@198.51.100.4:8388#Outline \xC6\n"),
                      "text/plain; charset=ISO-8859-3");
    });
    // The body holds a good link on purpose: an empty result then shows that the status decides,
    // not the content.
    server.Get("/sub/gone", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_content(kSs, "text/plain");
    });
    server.Get("/conf/json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"server\":\"x\",\"key\":\"" + std::string(kSs) + "\"}",
                      "application/json");
    });
    server.Get("/conf/unparsable", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ss://not-a-key", "text/plain");
    });
    server.Get("/conf/nolink", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("nothing", "text/plain");
    });
  }

  QString http(const std::string& path) const {
    return QString::fromStdString("http://127.0.0.1:" + std::to_string(m_httpPort) + path);
  }
  // Needs the HTTPS server to be up, since m_httpsPort stays 0 without a certificate.
  VpnServer placeholder(const std::string& path) const {
    const std::string link = "ssconf://127.0.0.1:" + std::to_string(m_httpsPort) + path;
    auto parsed = orvu::KeyParser::parse(link);
    return parsed->servers.at(0);
  }

  static inline QTemporaryDir* s_dir = nullptr;
  static inline bool s_haveCert = false;
  // Declared before m_engine, which is constructed from it: members are initialised in declaration
  // order and destroyed in reverse.
  orvu::HttpClient m_client;
  MockSingboxEngine m_engine{m_client};
  httplib::Server m_http;
  std::unique_ptr<httplib::SSLServer> m_https;
  int m_httpPort = 0, m_httpsPort = 0;
  std::vector<std::thread> m_threads;
};

TEST_F(FetcherTest, SubscriptionsGiveTheirServersOnlyWith200) {
  auto servers = QCoro::waitFor(m_engine.resolveSubscription(http("/sub/plain")));
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].host, "198.51.100.4");
  EXPECT_EQ(servers[1].name, "Two");

  servers = QCoro::waitFor(m_engine.resolveSubscription(http("/sub/latin3")));
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].name, "Outline \u0108");

  EXPECT_TRUE(QCoro::waitFor(m_engine.resolveSubscription(http("/sub/gone"))).empty());
  EXPECT_TRUE(QCoro::waitFor(m_engine.resolveSubscription(http("/missing"))).empty());
  EXPECT_TRUE(QCoro::waitFor(m_engine.resolveSubscription("http://127.0.0.1:1/x")).empty());
}

// Three outcomes are kept apart: a link that parses replaces the placeholder, a link that does not
// parse gives nullopt, and a reply without a link, a 404 or a failed connection gives the
// placeholder back unchanged.
TEST_F(FetcherTest, SsconfFetchesOverHttpsAndFallsBackToThePlaceholder) {
  if (!s_haveCert) GTEST_SKIP() << "openssl could not make a certificate";
  const auto resolved = QCoro::waitFor(m_engine.resolveSsconf(placeholder("/conf/json")));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->host, "198.51.100.4");
  EXPECT_EQ(resolved->port, 8388);
  EXPECT_EQ(resolved->name, "Outline One");

  EXPECT_FALSE(QCoro::waitFor(m_engine.resolveSsconf(placeholder("/conf/unparsable"))))
      << "a fetched line that does not parse gives none";
  for (const char* path : {"/conf/nolink", "/missing"}) {
    const VpnServer p = placeholder(path);
    EXPECT_EQ(QCoro::waitFor(m_engine.resolveSsconf(p)), std::optional<VpnServer>(p)) << path;
  }
  // m_httpsPort keeps its value after the stop, so the next placeholder points at the port that
  // has just closed.
  m_https->stop();
  const VpnServer p = placeholder("/conf/json");
  EXPECT_EQ(QCoro::waitFor(m_engine.resolveSsconf(p)), std::optional<VpnServer>(p))
      << "nothing listening";
}

}  // namespace
