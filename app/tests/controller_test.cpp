// The controller's keys, selection, store, imports, refreshes and usage,
// against a scripted engine and local HTTP(S) servers.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QThread>
#include <atomic>
#include <map>
#include <mutex>

#include "controllers/vpn_controller.h"
#include "core/base64.h"
#include "core/display.h"
#include "local_http.h"
#include "qt_wait.h"
#include "support/fake_engine.h"
#include "support/local_settings.h"
#include "support/share_links.h"

using namespace std::chrono_literals;
using orvu::VpnController;
using orvu::VpnKey;
using orvu::VpnProtocol;
using orvu::VpnServer;
using orvu::VpnStatus;
using orvu::test::ss;
using orvu::test::vless;
using orvu::test::vlessId;

namespace {

// The key whose usage the account shows.
const VpnKey* selected(const VpnController& c) { return c.keys().selectedKey(); }

// settings() hands this label to the controller, and /resolve-sub answers 404 to a k that does not
// contain it. A test makes a link the provider's by putting the label into the link's name.
constexpr const char* kLabel = "orvu-provider.test";

// The provider and the subscription servers, as far as the app sees them.
struct Web {
  // Guards `queries`, which the handlers fill on the server's threads while the test thread reads
  // it through seen().
  std::mutex mutex;
  std::vector<std::string> queries;  // path?query of every request
  // Atomic because handlers can run on several server threads. /sub/ended uses the count to tell
  // its first request from the later ones.
  std::atomic<int> endedHits{0};
  // The default plan: 1 + 2 = 3 bytes used of 1073741824, and an expire of 0, which the app
  // reports as no expiry. A test assigns another string before its import to change what the
  // server sends.
  std::string usage = "upload=1; download=2; total=1073741824; expire=0";
  std::string base;  // filled in once the server runs

  // The handlers keep `this` and run for as long as the server does, so the Web must outlive the
  // server it is registered on.
  void route(httplib::Server& s) {
    auto record = [this](const httplib::Request& req) {
      std::lock_guard lock(mutex);
      std::string q = req.path;
      if (!req.params.empty()) {
        q += "?";
        for (auto& [k, v] : req.params) q += k + "=" + v + "&";
        // The loop ends each pair with "&", so "both=1&h1=1&" loses its last character here.
        q.pop_back();
      }
      queries.push_back(q);
    };
    // The fourth link repeats the id of the first under another name. An import drops it and holds
    // three servers, while a refresh keeps it and holds four, and separate tests rely on both
    // counts.
    s.Get("/sub/abc123", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_header("Subscription-Userinfo", usage);
      // The three bytes are the UTF-8 form of U+1000. Sending them as base64 lets a title outside
      // ASCII travel in a header, and the usage tests expect the decoded character back.
      res.set_header("Profile-Title", "base64:" + orvu::base64Encode("Gold plan \xE1\x80\x80"));
      res.set_content(vless("203.0.113.1", "One") + "\n" + vless("203.0.113.2", "Two") + "\n" +
                          ss("203.0.113.3", "Three") + "\n" + vless("203.0.113.1", "One again"),
                      "text/plain");
    });
    // The links are separated by CRLF here and by a bare LF in /sub/abc123, so both line endings
    // have to split the list cleanly. A stray "\r" would end up in the first server's name.
    s.Get("/plain", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(vless("198.51.100.1", "P1") + "\r\n" + vless("198.51.100.2", "P2"),
                      "text/plain");
    });
    s.Get("/b64", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(orvu::base64Encode(ss("198.51.100.9", "B1") + "\n"), "text/plain");
    });
    // A successful status with no links. Unlike /sub/ended it never reports that the plan is over,
    // so an import is refused and a refresh counts as failed.
    s.Get("/empty", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("", "text/plain");
    });
    // The list comes back empty, and the usage request says the plan has ended.
    s.Get("/sub/ended", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // Post-increment: the first request sees 0 and gets status 200 with an empty list, the
      // second and later ones get 403. An import asks for the list first and the usage next, so
      // the 403 reaches the usage request.
      if (endedHits++ > 0) res.status = 403;
      res.set_content("", "text/plain");
    });
    // Requests to this path are not recorded, so they never appear in seen().
    s.Get("/down", [](const httplib::Request&, httplib::Response& res) { res.status = 502; });
    s.Get("/resolve-sub", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const std::string k = req.get_param_value("k");
      if (k.find(kLabel) == std::string::npos) {
        res.status = 404;
        return;
      }
      // The address is returned without a query. The key ends up with "?both=1&h1=1" because the
      // app rewrites the resolved address as it does a pasted one.
      res.set_content("{\"sub\":\"" + base + "/sub/abc123\"}", "application/json");
    });
    s.Get("/conf/line", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(ss("192.0.2.50", "Dynamic"), "text/plain");
    });
    s.Get("/conf/json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"key\":\"" + ss("192.0.2.51", "InJson") + "\"}", "application/json");
    });
    s.Get("/conf/fields", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"server\":\"192.0.2.52\",\"server_port\":8388,\"password\":\"x\"}",
                      "application/json");
    });
  }
  // Returns a copy made under the lock, so a test can walk through the list while the server goes
  // on adding to it.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return queries;
  }
};

class ControllerTest : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so the server has its port and the base URL
  // can be filled in. Only the first two hosts of /sub/abc123 get a latency; an id missing from
  // the table is measured as 999.
  ControllerTest() {
    web.base = server.http();
    engine.pings = {{vlessId("203.0.113.1"), 120}, {vlessId("203.0.113.2"), 45}};
  }

  // Built on demand because the backend address contains the port the server got at run time.
  orvu::AppSettings settings() const {
    orvu::AppSettings s = orvu::test::localSettings(server.http());
    s.backendDomainLabel = kLabel;
    return s;
  }

  // Every controller made here shares the fixture's engine, store and HTTP client. A test
  // therefore imitates a restart by making a second controller, which knows only what the first
  // one left in `prefs`.
  std::unique_ptr<VpnController> makeController() {
    orvu::ControllerTimings timings;
    // The time is read from `clock` at each call, so a test moves time by assigning to it, with no
    // need to wait or to make a new controller.
    timings.now = [this] { return clock; };
    // Short enough for the test with a silent host to see the limit pass, yet long enough for the
    // local server to answer.
    timings.refreshLimit = 1500ms;
    auto c = std::make_unique<VpnController>(engine, prefs, http, settings(), timings);
    // The counter belongs to the fixture and adds up over all controllers made here, so tests
    // compare it with a value taken just before the step they check.
    QObject::connect(c.get(), &VpnController::changed, [this] { ++notifications; });
    return c;
  }

  // Waits for the import itself, then keeps the event loop running for 30 ms. The predicate is
  // never true, so the spin lasts its whole time and its result carries no meaning.
  bool import(VpnController& c, const std::string& text, orvu::ImportOptions o = {}) {
    const bool added = QCoro::waitFor(c.keys().importFromRaw(QString::fromStdString(text), o));
    // What the import started without waiting (pings, usage) settles too.
    spinUntil([] { return false; }, 30ms);
    return added;
  }

  std::string url(const std::string& path) const { return server.http(path); }

  // Declared before `server` because the server's handlers point into it. Members are destroyed in
  // reverse order, so the server goes first and no handler is left with a dead Web.
  Web web;
  LocalHttp server{[this](httplib::Server& s) { web.route(s); }};
  orvu::HttpClient http;
  FakeEngine engine;
  orvu::MemoryPreferences prefs;
  // Stands still until a test changes it. Equal to the expiry used in the days-left test, and one
  // day before the expire value 1800086400 in the header variants.
  QDateTime clock = QDateTime::fromSecsSinceEpoch(1'800'000'000);
  int notifications = 0;
};

// ---- import ----

TEST_F(ControllerTest, ImportsEveryKindOfKey) {
  struct Case {
    std::string text;
    VpnProtocol protocol;
    std::vector<std::string> hosts;
    // Set for ssconf rows, which are fetched over HTTPS; they are skipped when the local server
    // could not offer it.
    bool needsHttps = false;
  };
  const std::string conf = "ssconf://" + server.httpsAuthority();
  const Case cases[] = {
      {"  " + vless("203.0.113.9", "Solo") + "\n", VpnProtocol::vless, {"203.0.113.9"}},
      {ss("203.0.113.8", "Shadow"), VpnProtocol::outline, {"203.0.113.8"}},
      {url("/plain"), VpnProtocol::vless, {"198.51.100.1", "198.51.100.2"}},
      {url("/b64"),
       VpnProtocol::vless,
       {"198.51.100.9"}},  // a subscription is vless whatever it holds
      {conf + "/conf/line#Mine", VpnProtocol::outline, {"192.0.2.50"}, true},
      {conf + "/conf/json", VpnProtocol::outline, {"192.0.2.51"}, true},
      // No ss:// line in the answer: the placeholder stays, under the key's host.
      {conf + "/conf/fields", VpnProtocol::outline, {"127.0.0.1"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.needsHttps && !server.hasHttps()) continue;
    // A new controller for each row starts without keys, because stored sources are read only by
    // loadPersisted(). That is why one key is expected each time although the store still holds
    // the previous row's source.
    auto controller = makeController();
    ASSERT_TRUE(import(*controller, c.text));
    ASSERT_EQ(controller->keys().keys().size(), 1u);
    const VpnKey& key = controller->keys().keys()[0];
    std::vector<std::string> hosts;
    for (const VpnServer& s : key.servers) hosts.push_back(s.host);
    EXPECT_EQ(hosts, c.hosts);
    // The source is the pasted text without its outer white space: the first row, with two leading
    // blanks and a line break, is stored as the bare link.
    EXPECT_EQ(key.source, QString::fromStdString(c.text).trimmed().toStdString());
    EXPECT_EQ(controller->keys().protocol(), c.protocol);
    // The pings started by the import may have given the selection a latency that the key's entry
    // lacks, or the other way round. The expected server takes over the selection's latency, so
    // the comparison covers the other fields only.
    EXPECT_EQ(controller->keys().selectedServer(),
              std::optional<VpnServer>(key.servers[0])
                  .value()
                  .copyWith(controller->keys().selectedServer()->latencyMs));
    EXPECT_FALSE(controller->keys().lastImportExpired());
    EXPECT_EQ(prefs.getStringList("orvu_key_sources").value,
              QStringList{QString::fromStdString(key.source)});
  }
}

TEST_F(ControllerTest, TextThatIsNoKeyIsRefused) {
  auto controller = makeController();
  for (const char* text : {"", "hello", "vless://", "ftp://x/y"}) {
    EXPECT_FALSE(import(*controller, text)) << text;
  }
  EXPECT_FALSE(import(*controller, url("/empty"))) << "no servers and a plan that runs";
  // A 502 gives neither servers nor word that the plan has ended, so no key is made.
  EXPECT_FALSE(import(*controller, url("/down")));
  EXPECT_TRUE(controller->keys().keys().empty());
  // "Missing" rather than an empty list: a refused import does not write to the store at all.
  EXPECT_EQ(prefs.getStringList("orvu_key_sources").state, orvu::PrefState::missing);
}

TEST_F(ControllerTest, ProviderSubscriptionsAreRewrittenFetchedAndDeduplicated) {
  auto controller = makeController();
  // Pasted without a query and stored with "both=1&h1=1" added. The stored address is the one
  // asked for both the list and the usage, which makes the two requests counted below.
  ASSERT_TRUE(import(*controller, url("/sub/abc123")));
  const VpnKey& key = controller->keys().keys().at(0);
  EXPECT_EQ(key.source, url("/sub/abc123?both=1&h1=1"));
  EXPECT_EQ(key.protocol, VpnProtocol::vless);
  ASSERT_EQ(key.servers.size(), 3u) << "the repeated id is dropped";
  EXPECT_EQ(key.servers[0].name, "One");
  EXPECT_EQ(controller->keys().orvuSubId(), QString("abc123"));
  EXPECT_TRUE(controller->keys().hasOrvuSub());
  // The list and the usage both came from the rewritten URL.
  for (const std::string& q : web.seen()) EXPECT_EQ(q, "/sub/abc123?both=1&h1=1");
  EXPECT_EQ(web.seen().size(), 2u);

  // Columns: the address given, the result with the flag set, and the result without it. A
  // parameter already present keeps its value and place, so "both=0" stays 0 and gains only h1. An
  // address without a /sub/ path is returned as it came.
  const QString rewritten[][3] = {
      {"https://p.test/sub/x", "https://p.test/sub/x?both=1&h1=1", "https://p.test/sub/x?h1=1"},
      {"https://p.test/sub/x?h1=1", "https://p.test/sub/x?h1=1&both=1",
       "https://p.test/sub/x?h1=1"},
      {"https://p.test/sub/x?both=0", "https://p.test/sub/x?both=0&h1=1",
       "https://p.test/sub/x?both=0&h1=1"},
      {"https://other.test/list", "https://other.test/list", "https://other.test/list"},
  };
  for (const auto& row : rewritten) {
    EXPECT_EQ(orvu::withSubscriptionQuery(row[0], true), row[1]);
    EXPECT_EQ(orvu::withSubscriptionQuery(row[0]), row[2]);
  }
}

TEST_F(ControllerTest, AProviderLinkStandsForItsSubscription) {
  auto controller = makeController();
  // The label in the name is what sends this link to the resolver. The host plays no part in the
  // result: the key's source becomes the subscription that the backend names.
  const std::string link = vless("203.0.113.77", std::string("Gift-") + kLabel);
  ASSERT_TRUE(import(*controller, link));
  EXPECT_EQ(controller->keys().keys().at(0).source, url("/sub/abc123?both=1&h1=1"));
  const auto seen = web.seen();
  ASSERT_FALSE(seen.empty());
  // rfind with position 0 can match only at the start, so this tests a prefix. The rest of the
  // recorded query is the link itself and is left out of the comparison.
  EXPECT_EQ(seen[0].rfind("/resolve-sub?k=vless://", 0), 0u) << seen[0];

  // Not the provider's: imported as it is, and the backend is not asked.
  const size_t asked = web.seen().size();
  ASSERT_TRUE(import(*controller, vless("203.0.113.78", "Plain")));
  EXPECT_EQ(controller->keys().keys().back().source, vless("203.0.113.78", "Plain"));
  EXPECT_EQ(web.seen().size(), asked);
}

TEST_F(ControllerTest, TheSameSourceTwiceLeavesOneKeyTheLaterAtTheEnd) {
  auto controller = makeController();
  ASSERT_TRUE(import(*controller, url("/plain")));
  ASSERT_TRUE(import(*controller, vless("203.0.113.9", "Other")));
  // A copy, because the import below replaces the key that the id belongs to.
  const std::string firstId = controller->keys().keys()[0].id;
  ASSERT_TRUE(import(*controller, url("/plain")));
  ASSERT_EQ(controller->keys().keys().size(), 2u);
  EXPECT_EQ(controller->keys().keys()[0].source, vless("203.0.113.9", "Other"));
  EXPECT_EQ(controller->keys().keys()[1].source, url("/plain"));
  // The list was [/plain, Other] and becomes [Other, /plain]. The new id shows that the repeated
  // source was imported afresh and put at the end, not updated where it stood.
  EXPECT_NE(controller->keys().keys()[1].id, firstId);
}

TEST_F(ControllerTest, AnEndedPlanIsKeptWithoutServers) {
  auto controller = makeController();
  // The list request gets an empty 200 and the usage request a 403. The 403 is what separates this
  // from /empty, which is refused: an ended plan keeps its key so that the user can see its state.
  ASSERT_TRUE(import(*controller, url("/sub/ended")));
  ASSERT_EQ(controller->keys().keys().size(), 1u);
  EXPECT_TRUE(controller->keys().keys()[0].servers.empty());
  EXPECT_TRUE(controller->keys().lastImportExpired());
  EXPECT_TRUE(controller->usage().ended(selected(*controller)));
  EXPECT_TRUE(controller->usage().ended(controller->keys().keys()[0].source));
  EXPECT_FALSE(controller->keys().selectedServer());

  // A later import clears the expired flag, which describes the last import only. The ended mark
  // belongs to a source, so the new key does not inherit it.
  ASSERT_TRUE(import(*controller, vless("203.0.113.9", "Fresh")));
  EXPECT_FALSE(controller->keys().lastImportExpired());
  EXPECT_FALSE(controller->usage().ended(controller->keys().keys()[1].source));
}

TEST_F(ControllerTest, KeysMadeTogetherGetDistinctIds) {
  auto controller = makeController();
  // `clock` does not move during the loop, so ids made from the injected time alone would be
  // equal. Twenty different hosts also keep the keys from replacing one another as repeated
  // sources.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(import(*controller, vless("203.0.113." + std::to_string(i + 1), "K"),
                       {.keepIfEmpty = false, .persist = false}));
  }
  // The set drops repeats, so its size reaches 20 only if no two keys share an id.
  std::set<std::string> ids;
  for (const VpnKey& k : controller->keys().keys()) ids.insert(k.id);
  EXPECT_EQ(ids.size(), 20u);
}

// ---- usage ----

TEST_F(ControllerTest, UsageComesFromTheSubscriptionHeaders) {
  auto controller = makeController();
  ASSERT_TRUE(import(*controller, url("/sub/abc123")));
  ASSERT_TRUE(
      spinUntil([&] { return controller->usage().totalBytes(selected(*controller)).has_value(); }));
  // Upload and download are added: 1 + 2 = 3.
  EXPECT_EQ(controller->usage().usedBytes(selected(*controller)), 3);
  EXPECT_EQ(controller->usage().totalBytes(selected(*controller)), 1073741824);
  // The header does hold an expire value, but 0 means that the plan has no end, so neither an
  // expiry nor a number of days exists.
  EXPECT_FALSE(controller->usage().expiry(selected(*controller)));
  EXPECT_FALSE(controller->usage().daysLeft(selected(*controller)));
  EXPECT_TRUE(controller->usage().hasQuota(selected(*controller)));
  EXPECT_EQ(orvu::totalGbLabel(controller->usage().totalBytes(selected(*controller))), "1");
  // Three bytes are far below a tenth of a gigabyte, so the label shows zero with one decimal.
  EXPECT_EQ(orvu::usedGbLabel(*controller->usage().usedBytes(selected(*controller))), "0.0");
  EXPECT_NEAR(controller->usage().fraction(selected(*controller)), 3.0 / 1073741824, 1e-12);
  EXPECT_EQ(controller->usage().title(selected(*controller)), QString("Gold plan \u1000"));
  EXPECT_FALSE(controller->usage().ended(selected(*controller)));
}

TEST_F(ControllerTest, UsageHeaderVariants) {
  struct Case {
    std::string header;
    std::optional<qint64> used, total;
    std::optional<qint64> expire;
    double fraction;
    QString totalLabel;
  };
  // Row by row: 536870912 twice makes exactly the total, so the fraction is 1; 2147483648 of
  // 1073741824 would be 2 and is capped at 1; an unreadable number counts as 0, and a total of 0
  // gives fraction 0 and a dash; a missing total stays missing; blanks are trimmed and the later
  // of two uploads wins, so 9 and not 16.
  const Case cases[] = {
      {"upload=536870912;download=536870912;total=1073741824;expire=1800086400", 1073741824,
       1073741824, 1800086400, 1.0, "1"},
      {"download=2147483648; total=1073741824", 2147483648, 1073741824, std::nullopt, 1.0, "1"},
      {"upload=x; total=0; junk; a=b=c", 0, 0, std::nullopt, 0.0, "\u2014"},
      {"upload=5", 5, std::nullopt, std::nullopt, 0.0, "\u2014"},
      {" upload = 7 ; upload = 9 ; total = 3221225472 ", 9, 3221225472, std::nullopt,
       9.0 / 3221225472, "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // Assigned before the import, since the header is sent with the answers that the import
    // causes.
    web.usage = c.header;
    auto controller = makeController();
    ASSERT_TRUE(import(*controller, url("/sub/abc123")));
    ASSERT_TRUE(spinUntil(
        [&] { return controller->usage().usedBytes(selected(*controller)).has_value(); }));
    EXPECT_EQ(controller->usage().usedBytes(selected(*controller)), c.used);
    EXPECT_EQ(controller->usage().totalBytes(selected(*controller)), c.total);
    // Presence is compared first, so that the value is read below only in the row that has one.
    EXPECT_EQ(controller->usage().expiry(selected(*controller)).has_value(), c.expire.has_value());
    if (c.expire) {
      EXPECT_EQ(controller->usage().expiry(selected(*controller))->toSecsSinceEpoch(), *c.expire);
    }
    EXPECT_DOUBLE_EQ(controller->usage().fraction(selected(*controller)), c.fraction);
    EXPECT_EQ(QString::fromStdString(
                  orvu::totalGbLabel(controller->usage().totalBytes(selected(*controller)))),
              c.totalLabel);
  }
}

TEST_F(ControllerTest, DaysLeftRoundTowardZeroOnBothSidesOfTheExpiry) {
  // The header is fetched once; after that only `clock` moves. The days are worked out from the
  // stored expiry at each call.
  const qint64 expiry = 1'800'000'000;
  web.usage = "total=1; expire=" + std::to_string(expiry);
  auto controller = makeController();
  ASSERT_TRUE(import(*controller, url("/sub/abc123")));
  ASSERT_TRUE(
      spinUntil([&] { return controller->usage().expiry(selected(*controller)).has_value(); }));
  const std::pair<qint64, qint64> cases[] = {
      // seconds from now until the expiry -> days left
      {10 * 86400 + 5, 10}, {86400, 1},   {86399, 0},           {0, 0},
      {-86399, 0},          {-86400, -1}, {-3 * 86400 - 1, -3},
  };
  for (const auto& [until, days] : cases) {
    // Puts the clock `until` seconds before the expiry. 86399 / 86400 gives 0 and -86399 / 86400
    // gives 0 too, while -259201 / 86400 gives -3. Rounding down would give -1 and -4 for the last
    // two.
    clock = QDateTime::fromSecsSinceEpoch(expiry - until);
    EXPECT_EQ(controller->usage().daysLeft(selected(*controller)), days) << until;
  }
}

TEST_F(ControllerTest, SubscriptionIdFollowsTheSelectedKey) {
  // Sources on the local server, which does not know these paths: each key
  // is restored without servers.
  const std::pair<std::string, std::optional<QString>> cases[] = {
      {url("/sub/abc123?x=1"), QString("abc123")},
      {url("/sub/abc123/extra#frag"), QString("abc123")},
      {url("/sub/ ab#x"), QString("ab")},
      {url("/sub/"), std::nullopt},
      {url("/sub/?x=1"), std::nullopt},
      {url("/list"), std::nullopt},
  };
  // The id is cut out of the source's text, after "/sub/" and up to the next "/", "?" or "#", with
  // blanks trimmed. It can therefore be read right after the load, before a refresh has brought
  // servers, and an empty piece counts as no id.
  for (const auto& [source, id] : cases) {
    // A store holding the source, loaded with its servers gone.
    prefs.setStringList("orvu_key_sources", {QString::fromStdString(source)});
    auto controller = makeController();
    QCoro::waitFor(controller->loadPersisted());
    EXPECT_EQ(controller->keys().orvuSubId(), id) << source;
  }
}

// ---- selection ----

TEST_F(ControllerTest, ServersForProtocolListEachIdOnceFirstKeyWins) {
  auto controller = makeController();
  ASSERT_TRUE(import(*controller, url("/plain")));
  ASSERT_TRUE(import(*controller, vless("198.51.100.2", "Namesake") + "\n"));
  ASSERT_TRUE(import(*controller, ss("203.0.113.8", "Shadow")));
  QCoro::waitFor(controller->switchProtocol(VpnProtocol::vless));
  const auto servers = controller->keys().serversForProtocol();
  // The vless keys hold three entries: P1 and P2 from the subscription and the namesake, which has
  // the id of P2. The entry of the earlier key is kept, so the list is P1, P2.
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0], controller->keys().keys()[0].servers[0]);
  EXPECT_EQ(servers[1], controller->keys().keys()[0].servers[1]) << "the first key's entry";
  EXPECT_EQ(servers[1].id, controller->keys().keys()[1].servers[0].id);
}

// With the automatic choice on, a connect goes to the fastest offered server.
TEST_F(ControllerTest, FastestIsTheLowestLatencyStableOnTies) {
  // The two remaining hosts of this test are left out of the table, so the pings that follow their
  // imports measure 999.
  engine.pings = {{vlessId("198.51.100.1"), 120}, {vlessId("198.51.100.2"), 45}};
  auto controller = makeController();
  EXPECT_FALSE(controller->keys().takeConnectTarget()) << "no servers";
  ASSERT_TRUE(import(*controller, url("/plain")));
  ASSERT_TRUE(import(*controller, vless("198.51.100.3", "Tie")));
  ASSERT_TRUE(import(*controller, vless("198.51.100.4", "Unmeasured")));
  // Before any measurement the first offered server is the fastest.
  // (the imports above measured all but the ones missing from the table: 999)
  engine.pings[vlessId("198.51.100.3")] = 45;
  // The table now gives P1 120, P2 and Tie 45, and Unmeasured 999. P2 is offered before Tie, so it
  // must win the tie.
  QCoro::waitFor(controller->keys().refreshPings());
  const auto fastest = controller->keys().takeConnectTarget();
  ASSERT_TRUE(fastest);
  EXPECT_EQ(fastest->name, "P2");
  EXPECT_EQ(fastest->latencyMs, 45);
  EXPECT_EQ(controller->keys().selectedServer(), fastest) << "it becomes the selection";

  // A store of its own keeps the second controller apart from the first one's keys and choices.
  orvu::MemoryPreferences fresh;
  VpnController unmeasured(engine, fresh, http, settings());
  // Emptied before the import because the import may start pings of its own. With no host in the
  // table the latencies cannot set the servers apart, and the first one offered is taken.
  engine.pings.clear();
  QCoro::waitFor(unmeasured.keys().importFromRaw(QString::fromStdString(url("/plain")),
                                                 {.keepIfEmpty = false, .persist = false}));
  EXPECT_EQ(unmeasured.keys().takeConnectTarget()->name, "P1")
      << "measured or not, in offered order";
}

TEST_F(ControllerTest, RefreshPingsMeasuresEveryServerAndNotifiesOnce) {
  auto controller = makeController();
  ASSERT_TRUE(import(*controller, url("/sub/abc123")));
  ASSERT_TRUE(import(*controller, vless("203.0.113.1", "Dup")));
  // Forgets the pings that the imports made, so that only those of the refresh are counted: three
  // for the subscription and one for the single link.
  engine.calls.clear();
  engine.pings[vlessId("203.0.113.1")] = 77;
  // All new latencies are announced together: four pings, one notification.
  const int before = notifications;
  QCoro::waitFor(controller->keys().refreshPings());
  EXPECT_EQ(notifications, before + 1);
  std::vector<std::string> pinged;
  for (const auto& c : engine.calls) pinged.push_back(c);
  EXPECT_EQ(pinged.size(), 4u) << "every server of every key, duplicates included";
  EXPECT_EQ(controller->keys().keys()[0].servers[0].latencyMs, 77);
  // "Three" is not in the engine's table, which comes out as 999 and not as an unset latency.
  EXPECT_EQ(controller->keys().keys()[0].servers[2].latencyMs, 999);
  EXPECT_FALSE(controller->keys().keys()[1].servers[0].latencyMs)
      << "by id, only the first key's entry is replaced";
  EXPECT_EQ(controller->keys().selectedServer()->latencyMs, 77) << "the selection follows by id";
}

TEST_F(ControllerTest, SelectingAKeyOrServerTurnsAutomaticChoiceOff) {
  auto controller = makeController();
  ASSERT_TRUE(import(*controller, ss("203.0.113.8", "Shadow")));
  ASSERT_TRUE(import(*controller, url("/plain")));
  EXPECT_EQ(controller->keys().protocol(), VpnProtocol::vless);
  EXPECT_TRUE(controller->keys().autoFastest());

  // The keys are [Shadow, /plain], and the later import left vless selected. Choosing the first
  // key moves the protocol to that of its servers and selects its first server.
  QCoro::waitFor(controller->selectKey(controller->keys().keys()[0]));
  EXPECT_EQ(controller->keys().protocol(), VpnProtocol::outline) << "the key's servers decide";
  EXPECT_EQ(controller->keys().selectedServer()->name, "Shadow");
  EXPECT_FALSE(controller->keys().autoFastest());

  // Switched on again so that the next check shows selectServer() turning it off by itself, not a
  // leftover of selectKey().
  controller->keys().setAutoFastest(true);
  EXPECT_TRUE(controller->keys().autoFastest());
  QCoro::waitFor(controller->selectServer(controller->keys().keys()[1].servers[1]));
  EXPECT_EQ(controller->keys().selectedServer()->name, "P2");
  EXPECT_FALSE(controller->keys().autoFastest());

  // A key without servers changes nothing.
  ASSERT_TRUE(import(*controller, url("/sub/ended")));
  // Taken after the import, which notifies as well. The selection of the empty key has to return
  // without a notification.
  const int before = notifications;
  QCoro::waitFor(controller->selectKey(controller->keys().keys().back()));
  EXPECT_EQ(controller->keys().selectedServer()->name, "P2");
  EXPECT_EQ(notifications, before);
  EXPECT_TRUE(engine.started.empty()) << "nothing was connected";
}

TEST_F(ControllerTest, SwitchingProtocolWhileConnectedWithNothingToOfferLeavesTheTunnel) {
  auto controller = makeController();
  ASSERT_TRUE(import(*controller, url("/plain")));
  QCoro::waitFor(controller->session().connectTunnel());
  ASSERT_EQ(controller->session().status(), VpnStatus::connected);
  // The number of starts so far, to show that losing the selected server neither starts nor stops
  // a tunnel.
  const size_t starts = engine.started.size();
  QCoro::waitFor(controller->switchProtocol(VpnProtocol::outline));
  EXPECT_EQ(controller->keys().protocol(), VpnProtocol::outline);
  EXPECT_FALSE(controller->keys().selectedServer());
  EXPECT_EQ(controller->session().status(), VpnStatus::connected);
  EXPECT_EQ(engine.started.size(), starts);
  EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "stop"), 0);

  // The tunnel is still up and /plain offers servers again, so the switch connects to one of them.
  // It is the one extra start checked below.
  QCoro::waitFor(controller->switchProtocol(VpnProtocol::vless));
  EXPECT_EQ(engine.started.size(), starts + 1) << "a server again: the connection moves to it";
}

TEST_F(ControllerTest, RemovingTheSelectedKeyMovesTheSelection) {
  auto controller = makeController();
  // This key has the id of P2 in /plain and stands before it, so the offered list begins with the
  // namesake, followed by P1.
  ASSERT_TRUE(import(*controller, vless("198.51.100.2", "Namesake")));
  ASSERT_TRUE(import(*controller, url("/plain")));
  ASSERT_TRUE(import(*controller, ss("203.0.113.8", "Shadow")));
  QCoro::waitFor(controller->switchProtocol(VpnProtocol::vless));
  // The namesake key's entry is the one offered; select the subscription's own.
  QCoro::waitFor(controller->selectKey(controller->keys().keys()[1]));
  EXPECT_EQ(controller->keys().selectedServer()->name, "P1");

  // Leaves [/plain, Shadow]. P1 does not belong to the removed key and is still offered, so the
  // selection has no reason to move.
  controller->keys().removeKey(controller->keys().keys()[0].id);
  EXPECT_EQ(controller->keys().selectedServer()->name, "P1") << "still offered: stays";

  // With the namesake gone, /plain's own P2 is the second offered server. The next two lines bring
  // the namesake back as the last key and select its entry in place of P2.
  QCoro::waitFor(controller->selectServer(controller->keys().serversForProtocol()[1]));
  ASSERT_TRUE(import(*controller, vless("198.51.100.2", "Namesake")));
  QCoro::waitFor(controller->selectServer(controller->keys().keys().back().servers[0]));
  // The namesake's entry is selected but the subscription's is offered.
  controller->keys().removeKeyContaining(controller->keys().keys()[0].servers[0]);
  // Removing the key that holds P1 took /plain with it and left [Shadow, Namesake]. The selected
  // id is now offered by the namesake's key, so the selection survives.
  EXPECT_EQ(controller->keys().keys().size(), 2u);
  EXPECT_EQ(controller->keys().selectedServer()->name, "Namesake");

  // Removes the last vless key. The selection becomes empty and does not fall over to Shadow,
  // which belongs to the other protocol.
  controller->keys().removeKeyContaining(*controller->keys().selectedServer());
  EXPECT_FALSE(controller->keys().selectedServer()) << "no vless server left";
  EXPECT_EQ(prefs.getStringList("orvu_key_sources").value,
            QStringList{QString::fromStdString(ss("203.0.113.8", "Shadow"))});
  const int before = notifications;
  // A default server is in none of the keys, so nothing is removed, and a removal that did nothing
  // does not notify.
  controller->keys().removeKeyContaining(VpnServer{});
  EXPECT_EQ(controller->keys().keys().size(), 1u);
  EXPECT_EQ(notifications, before);
}

TEST_F(ControllerTest, SettingsHeldHereAndTheirStore) {
  auto controller = makeController();
  EXPECT_TRUE(controller->settings().fragment());
  EXPECT_TRUE(controller->keys().autoFastest());
  EXPECT_FALSE(controller->settings().autoConnectWifi());
  EXPECT_FALSE(controller->settings().killSwitch());
  // Loading is on from construction and ends with loadPersisted(), which this controller never
  // runs.
  EXPECT_TRUE(controller->loading());
  EXPECT_EQ(controller->session().status(), VpnStatus::disconnected);

  controller->settings().setFragment(false);
  controller->settings().setAutoConnectWifi(true);
  EXPECT_FALSE(controller->settings().fragment());
  EXPECT_EQ(prefs.getBool("tls_fragment").value, false);
  EXPECT_EQ(prefs.getBool("auto_connect_wifi").value, true);
  prefs.setFailWrites(true);
  // The value in memory changes although the write fails, so the switch follows the user until the
  // app ends.
  controller->settings().setAutoConnectWifi(false);
  EXPECT_FALSE(controller->settings().autoConnectWifi()) << "a failed write is ignored";
  prefs.setFailWrites(false);
  // Written straight into the store, past the controller, which still holds false. The restarted
  // controller has to report the stored true.
  prefs.setBool("auto_connect_wifi", true);
  QCoro::waitFor(controller->setKillSwitch(true));
  EXPECT_EQ(prefs.getBool("kill_switch").value, true);

  auto restarted = makeController();
  QCoro::waitFor(restarted->loadPersisted());
  // The default is on, so reading false shows that a stored false is told apart from a missing
  // value.
  EXPECT_FALSE(restarted->settings().fragment()) << "the switch-off is kept";
  EXPECT_TRUE(restarted->settings().autoConnectWifi());
  EXPECT_TRUE(restarted->settings().killSwitch());
}

// ---- restart ----

TEST_F(ControllerTest, ARestartRestoresKeysAndSelectsFromTheLastWithServers) {
  // Four sources for the four outcomes of a load: a link that holds its own server, a list still
  // to be fetched, a host that answers 502, and text that is no key.
  prefs.setStringList("orvu_key_sources", {QString::fromStdString(ss("203.0.113.8", "Shadow")),
                                           QString::fromStdString(url("/plain")),
                                           QString::fromStdString(url("/down")), "not a key"});
  auto controller = makeController();
  // Whether `loading` was still on at each notification made during the load.
  std::vector<bool> loadingAt;
  QObject::connect(controller.get(), &VpnController::changed,
                   [&] { loadingAt.push_back(controller->loading()); });
  QCoro::waitFor(controller->loadPersisted());
  ASSERT_EQ(controller->keys().keys().size(), 3u) << "the unreadable source is skipped";
  // Nothing stored from an earlier fetch: the fetched keys wait for their refresh.
  EXPECT_TRUE(controller->keys().keys()[1].servers.empty());
  EXPECT_EQ(controller->keys().selectedServer()->name, "Shadow");
  EXPECT_FALSE(controller->loading());
  ASSERT_TRUE(spinUntil([&] { return controller->keys().refreshesRunning() == 0; }));
  EXPECT_EQ(controller->keys().keys()[1].servers.size(), 2u);
  EXPECT_TRUE(controller->keys().keys()[2].servers.empty())
      << "a server that is down keeps its key";
  EXPECT_EQ(controller->keys().selectedServer()->name, "Shadow") << "the selection stays";
  // The load notified while loading; its end notified once it was off.
  ASSERT_GE(loadingAt.size(), 2u);
  // Partitioned means that every true comes before every false: once loading is reported as off,
  // it is never on again.
  EXPECT_TRUE(std::is_partitioned(loadingAt.begin(), loadingAt.end(), [](bool b) { return b; }));
  EXPECT_TRUE(loadingAt.front());
  EXPECT_FALSE(loadingAt.back());
  // All four sources remain, the unreadable one too. Writing back the three keys that were loaded
  // would have lost it.
  EXPECT_EQ(prefs.getStringList("orvu_key_sources").value.size(), 4) << "loading writes nothing";
}

TEST_F(ControllerTest, ARestartRestoresTheChosenProtocolServerAndAutomaticChoice) {
  {
    // The scope destroys the first controller before the next one is made, so the choice can pass
    // between them only through the store.
    auto controller = makeController();
    ASSERT_TRUE(import(*controller, ss("203.0.113.8", "Shadow")));
    ASSERT_TRUE(import(*controller, url("/plain")));
    QCoro::waitFor(controller->selectServer(controller->keys().keys()[1].servers[1]));
    ASSERT_EQ(controller->keys().selectedServer()->name, "P2");
  }
  auto restarted = makeController();
  QCoro::waitFor(restarted->loadPersisted());
  EXPECT_EQ(restarted->keys().protocol(), VpnProtocol::vless);
  ASSERT_TRUE(restarted->keys().selectedServer());
  EXPECT_EQ(restarted->keys().selectedServer()->name, "P2") << "not the import's first server";
  EXPECT_FALSE(restarted->keys().autoFastest());

  // The other protocol, and the automatic choice back on.
  QCoro::waitFor(restarted->switchProtocol(VpnProtocol::outline));
  // Switched on after the protocol change, and stored at once: the third controller reads it
  // without the second being closed.
  restarted->keys().setAutoFastest(true);
  auto again = makeController();
  QCoro::waitFor(again->loadPersisted());
  EXPECT_EQ(again->keys().protocol(), VpnProtocol::outline);
  EXPECT_EQ(again->keys().selectedServer()->name, "Shadow");
  EXPECT_TRUE(again->keys().autoFastest());
}

TEST_F(ControllerTest, ARememberedServerThatIsGoneLeavesTheImportsChoice) {
  prefs.setStringList("orvu_key_sources", {QString::fromStdString(url("/plain"))});
  prefs.setString("orvu_chosen_protocol", "outline");  // nothing of it is stored
  // Neither stored choice can be met, now or after the refresh. The load falls back to the first
  // server of the last key with servers, here P1, and to that server's protocol. The automatic
  // choice needs no server, so its stored false still applies.
  prefs.setString("orvu_chosen_server", "no-such-server");
  prefs.setBool("orvu_chosen_auto_fastest", false);
  auto controller = makeController();
  QCoro::waitFor(controller->loadPersisted());
  ASSERT_TRUE(spinUntil([&] { return controller->keys().refreshesRunning() == 0; }));
  EXPECT_EQ(controller->keys().protocol(), VpnProtocol::vless);
  ASSERT_TRUE(controller->keys().selectedServer());
  EXPECT_EQ(controller->keys().selectedServer()->name, "P1");
  EXPECT_FALSE(controller->keys().autoFastest());
}

TEST_F(ControllerTest, AFailingStoreEndsTheLoadQuietly) {
  for (const char* failing : {"auto_connect_wifi", "orvu_key_sources"}) {
    SCOPED_TRACE(failing);
    // A fresh store for each row, since the read failure set for the previous key would otherwise
    // stay in force.
    prefs = orvu::MemoryPreferences();
    prefs.setStringList("orvu_key_sources", {QString::fromStdString(url("/plain"))});
    // The first row fails on a setting, the second on the key list itself. Either failure leaves
    // the controller without keys but with loading turned off, so the app does not wait forever.
    prefs.failReadsOf(failing);
    auto controller = makeController();
    QCoro::waitFor(controller->loadPersisted());
    EXPECT_FALSE(controller->loading());
    EXPECT_TRUE(controller->keys().keys().empty());
  }
}

// ---- refresh ----

TEST_F(ControllerTest, RefreshRebuildsKeysAndKeepsThoseThatFailed) {
  auto controller = makeController();
  ASSERT_TRUE(import(*controller, url("/sub/abc123")));
  ASSERT_TRUE(import(*controller, url("/plain")));
  ASSERT_TRUE(import(*controller, vless("203.0.113.9", "Solo")));
  QCoro::waitFor(controller->selectServer(controller->keys().keys()[2].servers[0]));
  // A copy, because updateSubscriptions() replaces the keys and a reference would show the new
  // ones.
  const std::vector<VpnKey> before = controller->keys().keys();

  // The first subscription now fails; the others answer as before.
  web.usage = "total=5";
  server.stopHttps();
  std::vector<std::string> queriesBefore = web.seen();
  QCoro::waitFor(controller->keys().updateSubscriptions());
  const auto& after = controller->keys().keys();
  ASSERT_EQ(after.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(after[i].source, before[i].source);
    EXPECT_NE(after[i].id, before[i].id) << "refreshed keys get new ids";
  }
  // The import reduced the same list to three servers. The refresh takes the answer as it is, with
  // "One again" as the fourth.
  EXPECT_EQ(after[0].servers.size(), 4u) << "a refresh does not drop repeated ids";
  // Solo was selected before the refresh. Rebuilding the keys does not look for the old selection,
  // so the first server of the first key takes its place.
  EXPECT_EQ(controller->keys().selectedServer()->id, vlessId("203.0.113.1"))
      << "the selection resets to the first";
  // A refresh asks with the URL as stored, adding nothing.
  const auto queries = web.seen();
  // The search begins after the queries recorded before the refresh; the import sent the same
  // address and would otherwise satisfy the check.
  EXPECT_NE(std::find(queries.begin() + static_cast<long>(queriesBefore.size()), queries.end(),
                      "/sub/abc123?both=1&h1=1"),
            queries.end());
}

TEST_F(ControllerTest, ARefreshWhoseFetchFailsKeepsTheOldKey) {
  auto controller = makeController();
  ASSERT_TRUE(import(*controller, url("/sub/ended")));  // kept, no servers
  ASSERT_TRUE(import(*controller, vless("203.0.113.9", "Solo")));
  const std::string endedId = controller->keys().keys()[0].id;
  // The import has used up the one good answer of /sub/ended, so this fetch gets a 403. A key
  // whose fetch fails is carried over as the same key, id included, and is not dropped.
  QCoro::waitFor(controller->keys().updateSubscriptions());
  ASSERT_EQ(controller->keys().keys().size(), 2u);
  EXPECT_EQ(controller->keys().keys()[0].id, endedId) << "unchanged, old id";
}

// ---- the last good servers ----

// A stored cache of one source, as the app writes it.
QString cacheOf(const std::string& source, const std::vector<std::string>& links,
                const QString& title = {}) {
  // The cache is one JSON object with an entry for each source: the links, the time of the last
  // good fetch in seconds, and whether the latest refresh failed.
  QJsonArray array;
  for (const std::string& l : links) array.append(QString::fromStdString(l));
  QJsonObject entry{{"links", array}, {"updated", 1'700'000'000}, {"failed", false}};
  // The title and the forbidden mark come from a usage answer, so an entry made without a title
  // leaves out both.
  if (!title.isEmpty()) {
    entry.insert("title", title);
    entry.insert("forbidden", false);
  }
  return QString::fromUtf8(
      QJsonDocument(QJsonObject{{QString::fromStdString(source), entry}}).toJson());
}

std::vector<std::string> namesOf(const VpnKey& key) {
  std::vector<std::string> names;
  for (const VpnServer& s : key.servers) names.push_back(s.name);
  return names;
}

// Runs the start's load; false when it did not end within `limit`.
bool loadWithin(VpnController& c, std::chrono::milliseconds limit) {
  // Set by the coroutine as its last step, so it tells a finished load from one that is still
  // suspended.
  bool done = false;
  // The controller and the flag are passed as parameters and not captured. Parameters are kept in
  // the coroutine's frame, whereas captures live in the lambda object, which a suspended coroutine
  // does not keep alive.
  auto run = [](VpnController& c, bool& done) -> QCoro::Task<> {
    co_await c.loadPersisted();
    done = true;
  };
  // The load runs up to its first wait here; the spinning event loop below carries it on. The task
  // is held in a variable until the wait is over.
  auto task = run(c, done);
  return spinUntil([&] { return done; }, limit);
}

TEST_F(ControllerTest, ServersOfTheLastGoodFetchOutliveTheirDeadHosts) {
  if (!server.hasHttps()) GTEST_SKIP() << "an ssconf key needs the HTTPS server";
  const std::string conf = "ssconf://" + server.httpsAuthority() + "/conf/line#Mine";
  std::string subSource;
  {
    auto controller = makeController();
    ASSERT_TRUE(import(*controller, url("/sub/abc123")));
    ASSERT_TRUE(import(*controller, conf));
    subSource = controller->keys().keys()[0].source;
    // The title arrives with the usage request, which the import does not wait for. It has to be
    // there before the server stops, since the restarted app can take it only from the store.
    ASSERT_TRUE(spinUntil([&] { return controller->usage().title(subSource).has_value(); }));
    // The ssconf import left outline selected. The protocol goes back to vless so that "Two" can
    // become the stored choice.
    QCoro::waitFor(controller->switchProtocol(VpnProtocol::vless));
    QCoro::waitFor(controller->selectServer(controller->keys().keys()[0].servers[1]));
  }
  server.stop();
  // Moves the time away from that of the fetch, so that updatedAt can be told from the time of the
  // failed refresh.
  clock = clock.addDays(1);

  auto restarted = makeController();
  // No host answers any more, so the keys, servers and usage checked below come from the store.
  ASSERT_TRUE(loadWithin(*restarted, 2s));
  EXPECT_FALSE(restarted->loading());
  const auto& keys = restarted->keys().keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(namesOf(keys[0]), (std::vector<std::string>{"One", "Two", "Three"}));
  ASSERT_EQ(keys[1].servers.size(), 1u);
  EXPECT_EQ(keys[1].servers[0].host, "192.0.2.50") << "the resolved link, not the placeholder";
  ASSERT_TRUE(restarted->keys().selectedServer());
  EXPECT_EQ(restarted->keys().selectedServer()->name, "Two") << "the stored choice";
  EXPECT_FALSE(restarted->keys().autoFastest());
  EXPECT_EQ(restarted->usage().title(selected(*restarted)),
            QString::fromUtf8("Gold plan \xE1\x80\x80"));
  EXPECT_EQ(restarted->usage().totalBytes(selected(*restarted)), 1073741824);

  // The background refresh fails against the dead hosts and keeps everything.
  ASSERT_TRUE(spinUntil([&] { return restarted->keys().refreshesRunning() == 0; }));
  EXPECT_EQ(namesOf(keys[0]), (std::vector<std::string>{"One", "Two", "Three"}));
  EXPECT_EQ(keys[1].servers[0].host, "192.0.2.50");
  // A failed refresh sets the flag but leaves the time alone: updatedAt is still the day of the
  // import, one day behind the clock.
  const orvu::KeyFreshness fresh = restarted->keys().freshness(subSource);
  EXPECT_TRUE(fresh.lastRefreshFailed);
  EXPECT_EQ(fresh.updatedAt, clock.addDays(-1)) << "when the servers were last fetched";
  // So does the user's own refresh.
  QCoro::waitFor(restarted->keys().updateSubscriptions());
  ASSERT_EQ(restarted->keys().keys().size(), 2u);
  EXPECT_EQ(restarted->keys().keys()[1].servers.at(0).host, "192.0.2.50");
  EXPECT_EQ(restarted->keys().keys()[0].servers.size(), 3u);

  // A cached server connects.
  QCoro::waitFor(restarted->selectServer(restarted->keys().keys()[0].servers[1]));
  // Connecting needs only the stored link and no new fetch: the engine is started with "Two" while
  // the subscription's host is still gone.
  const orvu::StartResult result = QCoro::waitFor(restarted->session().connectTunnel());
  EXPECT_TRUE(result.ok());
  ASSERT_FALSE(engine.started.empty());
  EXPECT_EQ(engine.started.back().name, "Two");
}

TEST_F(ControllerTest, TheStartEndsWhileAHostStaysSilent) {
  // Takes the connection and never answers, as a blackholed host does.
  QTcpServer silent;
  // No port is given, so the system picks a free one, which the source below then uses. The system
  // completes connections on a listening socket by itself, so the client waits for an answer and
  // is not refused.
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  const std::string source = "http://127.0.0.1:" + std::to_string(silent.serverPort()) + "/sub";
  prefs.setStringList("orvu_key_sources", {QString::fromStdString(source)});
  // With a stored list the key has a server at once, so the load can end without waiting for the
  // host.
  prefs.setString("orvu_key_cache", cacheOf(source, {vless("203.0.113.40", "Kept")}));
  auto controller = makeController();
  ASSERT_TRUE(loadWithin(*controller, 2s));
  EXPECT_FALSE(controller->loading());
  ASSERT_EQ(controller->keys().keys().size(), 1u);
  EXPECT_EQ(namesOf(controller->keys().keys()[0]), std::vector<std::string>{"Kept"});
  EXPECT_EQ(controller->keys().selectedServer()->name, "Kept");
  // The load is over while the fetch hangs, which shows that refreshes run beside the load and not
  // inside it. The failure flag stays off as long as the outcome is open.
  EXPECT_EQ(controller->keys().refreshesRunning(), 1) << "its refresh is still waiting";
  EXPECT_FALSE(controller->keys().freshness(source).lastRefreshFailed);
  // Past the refresh's time limit the key counts as not refreshed, and keeps its servers.
  ASSERT_TRUE(spinUntil([&] { return controller->keys().refreshesRunning() == 0; }, 10s));
  // The limit is the 1500 ms set in makeController(); the ten seconds above are only the test's
  // own patience.
  EXPECT_TRUE(controller->keys().freshness(source).lastRefreshFailed);
  EXPECT_EQ(namesOf(controller->keys().keys()[0]), std::vector<std::string>{"Kept"});
}

TEST_F(ControllerTest, AStoredChoiceWaitsForItsServerToArrive) {
  // A store written before servers were kept: only the sources and the choice.
  const auto oldStore = [&] {
    prefs = orvu::MemoryPreferences();
    prefs.setStringList("orvu_key_sources", {QString::fromStdString(ss("203.0.113.8", "Shadow")),
                                             QString::fromStdString(url("/plain"))});
    prefs.setString("orvu_chosen_protocol", "vless");
    prefs.setString("orvu_chosen_server", QString::fromStdString(vlessId("198.51.100.2")));
    prefs.setBool("orvu_chosen_auto_fastest", false);
  };
  oldStore();
  auto controller = makeController();
  ASSERT_TRUE(loadWithin(*controller, 2s));
  EXPECT_EQ(controller->keys().selectedServer()->name, "Shadow") << "all the start has";
  ASSERT_TRUE(spinUntil([&] { return controller->keys().refreshesRunning() == 0; }));
  // The refresh brought P2, the stored choice. It is applied now, and the protocol moves from
  // outline to vless with it.
  EXPECT_EQ(controller->keys().protocol(), VpnProtocol::vless);
  ASSERT_TRUE(controller->keys().selectedServer());
  EXPECT_EQ(controller->keys().selectedServer()->name, "P2");
  EXPECT_FALSE(controller->keys().autoFastest());

  // A choice the user makes before the servers arrive is not undone by them.
  oldStore();
  auto chosen = makeController();
  ASSERT_TRUE(loadWithin(*chosen, 2s));
  // The user's own choice replaces the waiting one. When P2 arrives with the refresh, the
  // selection has to stay on Shadow.
  QCoro::waitFor(chosen->selectServer(chosen->keys().keys()[0].servers[0]));
  ASSERT_TRUE(spinUntil([&] { return chosen->keys().refreshesRunning() == 0; }));
  EXPECT_EQ(chosen->keys().selectedServer()->name, "Shadow");
}

TEST_F(ControllerTest, StoredEntriesThatCannotBeTrustedAreRefetched) {
  struct Case {
    const char* what;
    std::string path;
    // A function of the source because the entry is filed under the full address, which contains
    // the port chosen at run time.
    std::function<QString(const std::string& source)> cache;
    // Names of the servers before and after the background refresh. An empty first list means that
    // the stored entry was not used.
    std::vector<std::string> atLoad, afterRefresh;
    bool failed;
  };
  const std::string kept = vless("203.0.113.40", "Kept");
  const Case cases[] = {
      {"a good answer replaces the stored list",
       "/plain",
       [&](const std::string& src) { return cacheOf(src, {kept}); },
       {"Kept"},
       {"P1", "P2"},
       false},
      {"an empty answer replaces nothing",
       "/empty",
       [&](const std::string& src) { return cacheOf(src, {kept}); },
       {"Kept"},
       {"Kept"},
       true},
      {"a link that no longer parses drops its entry",
       "/plain",
       [&](const std::string& src) {
         // The first link is good, but the second cannot be read. The whole entry is discarded
         // with it, so not even "Kept" is there at the load and the list comes from the refresh.
         return cacheOf(src, {kept, "trojan://pw@203.0.113.41:443"});
       },
       {},
       {"P1", "P2"},
       false},
      {"a cache over 5 MB is refused",
       "/plain",
       [&](const std::string& src) { return cacheOf(src, {kept}, QString(5 * 1024 * 1024, u'x')); },
       {},
       {"P1", "P2"},
       false},
      {"a cache that is no JSON is ignored",
       "/plain",
       [](const std::string&) { return QStringLiteral("{\"links\": ["); },
       {},
       {"P1", "P2"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    prefs = orvu::MemoryPreferences();
    const std::string source = url(c.path);
    prefs.setStringList("orvu_key_sources", {QString::fromStdString(source)});
    // Stored as plain text, in the form the app reads at the start. Each row begins with a new
    // store, so nothing of the previous row's refresh is left in it.
    prefs.setString("orvu_key_cache", c.cache(source));
    auto controller = makeController();
    ASSERT_TRUE(loadWithin(*controller, 2s));
    ASSERT_EQ(controller->keys().keys().size(), 1u);
    EXPECT_EQ(namesOf(controller->keys().keys()[0]), c.atLoad);
    ASSERT_TRUE(spinUntil([&] { return controller->keys().refreshesRunning() == 0; }));
    EXPECT_EQ(namesOf(controller->keys().keys()[0]), c.afterRefresh);
    // An empty answer counts as a failure even though its status was 200; otherwise the stored
    // list would be lost to it.
    EXPECT_EQ(controller->keys().freshness(source).lastRefreshFailed, c.failed);
    // What the next start reads is what this one ended with.
    auto next = makeController();
    // The names are read before the second refresh matters, so they show what the first controller
    // stored: the new list after a good answer, the old one after an empty answer.
    ASSERT_TRUE(loadWithin(*next, 2s));
    EXPECT_EQ(namesOf(next->keys().keys().at(0)), c.afterRefresh);
    // Lets this refresh end before the next row replaces the store.
    spinUntil([&] { return next->keys().refreshesRunning() == 0; });
  }
}

TEST_F(ControllerTest, EachTunnelThatComesUpRefreshesTheKeysAtMostEveryHalfHour) {
  auto controller = makeController();
  ASSERT_TRUE(import(*controller, url("/plain")));
  // Counts the requests whose path begins with /plain, list and usage alike, from the start of the
  // test.
  const auto fetches = [&] {
    const auto seen = web.seen();
    return std::count_if(seen.begin(), seen.end(),
                         [](const std::string& q) { return q.rfind("/plain", 0) == 0; });
  };
  // One whole tunnel: up, its refresh finished, down again. The disconnect is needed because the
  // refresh is tied to a tunnel coming up. An ASSERT inside returns from this lambda only, not
  // from the test.
  const auto connectOnce = [&] {
    QCoro::waitFor(controller->session().connectTunnel());
    ASSERT_EQ(controller->session().status(), VpnStatus::connected);
    ASSERT_TRUE(spinUntil([&] { return controller->keys().refreshesRunning() == 0; }));
    // The usage request can follow the list, so the loop runs a little longer to have it counted
    // before fetches() is compared.
    spinFor(30ms);
    QCoro::waitFor(controller->session().disconnectTunnel());
  };
  // A refresh asks for the list and for its usage, as the import did.
  const long perRefresh = fetches();
  connectOnce();
  EXPECT_EQ(fetches(), 2 * perRefresh) << "the first tunnel refreshes";
  // 29 minutes after the refresh of the first tunnel, one minute short of the interval, so the
  // second tunnel asks for nothing.
  clock = clock.addSecs(29 * 60);
  connectOnce();
  EXPECT_EQ(fetches(), 2 * perRefresh) << "within 30 minutes of the last";
  // Now 31 minutes after the last refresh but only two after the last tunnel. The refresh that
  // follows shows that the interval is counted from the last refresh, and that a tunnel which
  // skipped it does not start the time anew.
  clock = clock.addSecs(2 * 60);
  connectOnce();
  EXPECT_EQ(fetches(), 3 * perRefresh);
}

}  // namespace
