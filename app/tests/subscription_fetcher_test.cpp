// The subscription and ssconf fetchers against local HTTP and HTTPS servers.
#include "services/subscription_fetcher.h"

#include <gtest/gtest.h>

#include <QCoroTask>

#include "local_http.h"
#include "core/key_parser.h"
#include "core/base64.h"

using namespace std::chrono_literals;
using orvu::SubscriptionFetcher;
using orvu::VpnServer;

namespace {

// The fragment is percent-encoded, so "Outline%20One" has to come back as the name "Outline One".
constexpr const char* kSs = "ss://YWVzLTI1Ni1nY206c2VjcmV0@198.51.100.4:8388#Outline%20One";

// What an ssconf address may answer, and the line that should be taken from
// it: the first "ss://" run, plain or quoted.
struct SsBody {
  std::string body;
  // Empty means the body holds no link, in which case the test expects the placeholder back rather
  // than no server.
  std::optional<std::string> line;
};
// The route and the test both index this one list, so a case's position is its address: the quoted
// JSON case at index 2 is served at /conf/body/2. A new entry is served and checked with no other
// change.
const std::vector<SsBody>& ssBodies() {
  static const std::vector<SsBody> bodies = {
      {std::string(kSs), std::string(kSs)},
      {std::string(kSs) + "\nss://second@h:1", std::string(kSs)},
      {"{\"key\":\"" + std::string(kSs) + "\",\"n\":1}", std::string(kSs)},
      {"prefix ss://a@b:1\tsuffix", std::string("ss://a@b:1")},
      {"ss://", std::string("ss://")},
      {"no link here", std::nullopt},
      {"", std::nullopt},
  };
  return bodies;
}

// Paths not registered here, such as /missing, get httplib's 404, and the tests rely on that.
void routeFetchers(httplib::Server& server) {
  server.Get(R"(/conf/body/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(ssBodies().at(std::stoul(req.matches[1])).body, "text/plain");
  });
  server.Get("/sub/plain", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kSs) +
                        "\nvless://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@203.0.113.9:443"
                        "?type=tcp#Two\n",
                    "text/plain");
  });
  // "Outline \u0108" sent in Latin-3, where 0xC6 is that letter: only the
  // declared charset reads the name right.
  server.Get("/sub/latin3", [](const httplib::Request&, httplib::Response& res) {
    // As UTF-8, 0xC6 would start a two-byte sequence, and the newline after it cannot complete
    // one, so a reader that ignores the charset cannot arrive at U+0108.
    res.set_content(std::string("ss://YWVzLTI1Ni1nY206c2VjcmV0@198.51.100.4:8388#Outline \xC6\n"),
                    "text/plain; charset=ISO-8859-3");
  });
  server.Get("/sub/gone", [](const httplib::Request&, httplib::Response& res) {
    // The body is a usable link on purpose: an empty result can then only come from the status.
    res.status = 403;
    res.set_content(kSs, "text/plain");
  });
  server.Get("/conf/json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"server\":\"x\",\"key\":\"" + std::string(kSs) + "\"}", "application/json");
  });
  server.Get("/conf/unparsable", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ss://not-a-key", "text/plain");
  });
  server.Get("/conf/nolink", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("nothing", "text/plain");
  });
}

class FetcherTest : public ::testing::Test {
 protected:
  QString http(const std::string& path) const { return QString::fromStdString(m_web.http(path)); }
  // Builds the server entry the way a user's ssconf key would, through the parser, with the local
  // HTTPS server as the address to fetch from.
  VpnServer placeholder(const std::string& path) const {
    auto parsed = orvu::KeyParser::parse("ssconf://" + m_web.httpsAuthority() + path);
    return parsed->servers.at(0);
  }

  LocalHttp m_web{routeFetchers};
  orvu::HttpClient m_client;
  // Constructed from m_client, so it must stay declared after it.
  SubscriptionFetcher m_fetcher{m_client};
};

TEST_F(FetcherTest, SubscriptionsGiveTheirServersOnlyWith200) {
  auto servers = QCoro::waitFor(m_fetcher.resolveSubscription(http("/sub/plain")));
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].host, "198.51.100.4");
  EXPECT_EQ(servers[1].name, "Two");

  servers = QCoro::waitFor(m_fetcher.resolveSubscription(http("/sub/latin3")));
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].name, "Outline \u0108");

  EXPECT_TRUE(QCoro::waitFor(m_fetcher.resolveSubscription(http("/sub/gone"))).empty());
  EXPECT_TRUE(QCoro::waitFor(m_fetcher.resolveSubscription(http("/missing"))).empty());
  EXPECT_TRUE(QCoro::waitFor(m_fetcher.resolveSubscription("http://127.0.0.1:1/x")).empty());
}

TEST_F(FetcherTest, SsconfFetchesOverHttpsAndFallsBackToThePlaceholder) {
  if (!m_web.hasHttps()) GTEST_SKIP() << "openssl could not make a certificate";
  const auto resolved = QCoro::waitFor(m_fetcher.resolveSsconf(placeholder("/conf/json")));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->host, "198.51.100.4");
  EXPECT_EQ(resolved->port, 8388);
  EXPECT_EQ(resolved->name, "Outline One");

  EXPECT_FALSE(QCoro::waitFor(m_fetcher.resolveSsconf(placeholder("/conf/unparsable"))))
      << "a fetched line that does not parse gives none";
  // One answers 200 without a link and the other 404. Both return the placeholder unchanged,
  // whereas a link that is found but does not parse gives no server.
  for (const char* path : {"/conf/nolink", "/missing"}) {
    const VpnServer p = placeholder(path);
    EXPECT_EQ(QCoro::waitFor(m_fetcher.resolveSsconf(p)), std::optional<VpnServer>(p)) << path;
  }
  // Kept last because the checks above need the server. The path is the one that resolved earlier,
  // so only the stopped listener can account for the different result.
  m_web.stopHttps();
  const VpnServer p = placeholder("/conf/json");
  EXPECT_EQ(QCoro::waitFor(m_fetcher.resolveSsconf(p)), std::optional<VpnServer>(p))
      << "nothing listening";
}

TEST_F(FetcherTest, SsconfTakesTheFirstLinkPlainOrQuoted) {
  if (!m_web.hasHttps()) GTEST_SKIP() << "openssl could not make a certificate";
  for (size_t i = 0; i < ssBodies().size(); ++i) {
    const SsBody& c = ssBodies()[i];
    const VpnServer p = placeholder("/conf/body/" + std::to_string(i));
    const std::optional<VpnServer> expected =
        c.line ? orvu::KeyParser::parseLine(*c.line) : std::optional<VpnServer>(p);
    EXPECT_EQ(QCoro::waitFor(m_fetcher.resolveSsconf(p)), expected) << c.body;
  }
}

}  // namespace
