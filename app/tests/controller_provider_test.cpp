// The provider's server list and switching, against a local provider backend.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <mutex>

#include "controllers/vpn_controller.h"
#include "local_http.h"
#include "support/fake_engine.h"
#include "support/shown_country.h"

using namespace std::chrono_literals;
using orvu::AppServer;
using orvu::VpnController;
using orvu::VpnStatus;

namespace {

std::string vless(const std::string& host, const std::string& name) {
  return "vless://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@" + host + ":443?type=tcp#" + name;
}

void settle() {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 50) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
}

struct Backend {
  std::mutex mutex;
  std::string list = R"({"current":2,"premium":false,"servers":[
      {"id":1,"name":"Free 1","country":"Singapore","flag":"🇸🇬","free":true},
      {"id":2,"name":"Tokyo","country":"Japan","flag":"🇯🇵"},
      {"id":3,"name":"Frankfurt","country":"Germany","locked":true}]})";
  int listStatus = 200;
  int switchStatus = 200;
  std::vector<std::string> requests;  // "METHOD path body"
  std::string subscription = vless("203.0.113.1", "Tokyo");

  void route(httplib::Server& s) {
    auto record = [this](const httplib::Request& req) {
      std::lock_guard lock(mutex);
      requests.push_back(req.method + " " + req.path + (req.body.empty() ? "" : " " + req.body));
    };
    s.Get("/sub/abc123", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::lock_guard lock(mutex);
      res.set_content(subscription, "text/plain");
    });
    s.Get("/app/servers/abc123",
          [this, record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            std::lock_guard lock(mutex);
            res.status = listStatus;
            res.set_content(list, "application/json");
          });
    s.Post("/app/switch/abc123",
           [this, record](const httplib::Request& req, httplib::Response& res) {
             record(req);
             std::lock_guard lock(mutex);
             res.status = switchStatus;
             if (req.get_header_value("Content-Type") != "application/json") res.status = 415;
           });
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(requests, {});
  }
};

class ProviderTest : public ::testing::Test {
 protected:
  ProviderTest() {
    orvu::AppSettings s = orvu::AppSettings::compiled();
    s.backendBaseUrl = QString::fromStdString(web.http());
    s.backendDomainLabel = "orvu-provider.test";
    s.connectivityCheckBaseUrl = s.geoIpPrimaryBaseUrl = s.geoIpFallbackBaseUrl =
        QString::fromStdString(web.http("/nowhere"));
    controller = std::make_unique<VpnController>(engine, prefs, http, s);
    QObject::connect(controller.get(), &VpnController::changed, [this] { ++notifications; });
  }

  void importProviderKey() {
    ASSERT_TRUE(QCoro::waitFor(
        controller->keys().importFromRaw(QString::fromStdString(web.http("/sub/abc123")))));
    QCoro::waitFor(controller->provider().fetchAppServers());
    settle();
    backend.taken();
  }

  Backend backend;
  LocalHttp web{[this](httplib::Server& s) { backend.route(s); }};
  orvu::HttpClient http;
  FakeEngine engine;
  orvu::MemoryPreferences prefs;
  std::unique_ptr<VpnController> controller;
  int notifications = 0;
};

TEST_F(ProviderTest, AKeyThatIsNotTheProvidersAsksNothing) {
  ASSERT_TRUE(QCoro::waitFor(
      controller->keys().importFromRaw(QString::fromStdString(vless("203.0.113.9", "Own")))));
  settle();
  backend.taken();
  const int before = notifications;
  QCoro::waitFor(controller->provider().fetchAppServers());
  EXPECT_EQ(notifications, before);
  AppServer any;
  any.id = 1;
  EXPECT_EQ(QCoro::waitFor(controller->switchAppServer(any)), "error");
  EXPECT_TRUE(backend.taken().empty());
  EXPECT_FALSE(controller->provider().appServersLoading());
}

TEST_F(ProviderTest, TheListIsReadEntryByEntry) {
  importProviderKey();
  const auto& list = controller->provider().appServers();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(controller->provider().currentAppServerId(), 2);
  EXPECT_TRUE(list[0].free);
  EXPECT_EQ(list[0].flag, "🇸🇬");
  EXPECT_EQ(list[2].flag, "🌍") << "no flag given";
  EXPECT_TRUE(list[2].locked);
  EXPECT_EQ(controller->provider().currentAppServer()->name, "Tokyo");
  EXPECT_EQ(orvu::test::shownFlag(*controller), "🇯🇵")
      << "the provider's server until a lookup answers";
  EXPECT_EQ(orvu::test::shownCountry(*controller), QString("Japan"));
  EXPECT_FALSE(controller->provider().appServersLoading());
}

TEST_F(ProviderTest, RepliesOfEveryShape) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::vector<qint64> ids;  // the list afterwards
    std::optional<qint64> current;
  };
  // Each case starts from the list of three with server 2 current.
  const Case cases[] = {
      {"no servers member", 200, R"({"current":1})", {}, 1},
      {"servers null, current null", 200, R"({"current":null,"servers":null})", {}, std::nullopt},
      {"free as a string",
       200,
       R"({"servers":[{"id":5,"free":"true","locked":1}]})",
       {5},
       std::nullopt},
      {"a malformed element ends the reading",
       200,
       R"({"current":4,"servers":[{"id":4},{"id":"5"},{"id":6}]})",
       {4},
       4},
      {"current not an integer", 200, R"({"current":"4","servers":[]})", {1, 2, 3}, 2},
      {"servers not a list", 200, R"({"current":4,"servers":{}})", {1, 2, 3}, 2},
      {"not JSON", 200, "<html>", {1, 2, 3}, 2},
      {"server error", 500, R"({"current":4,"servers":[]})", {1, 2, 3}, 2},
  };
  const std::string original = backend.list;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backend.list = original;
    backend.listStatus = 200;
    importProviderKey();
    backend.list = c.body;
    backend.listStatus = c.status;
    QCoro::waitFor(controller->provider().fetchAppServers());
    std::vector<qint64> ids;
    for (const AppServer& s : controller->provider().appServers()) ids.push_back(s.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(controller->provider().currentAppServerId(), c.current);
    EXPECT_FALSE(controller->provider().appServersLoading());
    if (std::string(c.what) == "free as a string") {
      EXPECT_FALSE(controller->provider().appServers()[0].free);
      EXPECT_FALSE(controller->provider().appServers()[0].locked);
    }
  }
}

TEST_F(ProviderTest, SwitchingAsksTheProviderAndFollowsTheAnswer) {
  importProviderKey();
  const AppServer locked = controller->provider().appServers()[2];
  EXPECT_EQ(QCoro::waitFor(controller->switchAppServer(locked)), "premium");
  EXPECT_TRUE(backend.taken().empty()) << "a locked server is never asked for";

  const AppServer tokyo = controller->provider().appServers()[1];
  const AppServer free1 = controller->provider().appServers()[0];
  for (const auto& [status, result] : {std::pair{403, "premium"}, std::pair{500, "error"}}) {
    backend.switchStatus = status;
    EXPECT_EQ(QCoro::waitFor(controller->switchAppServer(free1)), result);
    EXPECT_EQ(backend.taken(),
              std::vector<std::string>{"POST /app/switch/abc123 {\"serverId\":1}"});
    EXPECT_EQ(controller->provider().currentAppServerId(), tokyo.id) << "nothing changes";
    EXPECT_TRUE(controller->keys().autoFastest());
  }

  // Accepted while disconnected: the subscription and the list are fetched
  // again, and nothing connects.
  backend.switchStatus = 200;
  backend.subscription = vless("203.0.113.2", "Singapore");
  EXPECT_EQ(QCoro::waitFor(controller->switchAppServer(free1)), "ok");
  // The usage headers are read by a request of their own that is not waited
  // for, so the list's fetch need not be the last one the backend sees.
  settle();
  const auto asked = backend.taken();
  ASSERT_GE(asked.size(), 3u);
  EXPECT_EQ(asked[0], "POST /app/switch/abc123 {\"serverId\":1}");
  EXPECT_EQ(asked[1], "GET /sub/abc123");
  EXPECT_NE(std::find(asked.begin() + 2, asked.end(), "GET /app/servers/abc123"), asked.end())
      << "the list is fetched again";
  EXPECT_FALSE(controller->keys().autoFastest());
  EXPECT_EQ(controller->keys().selectedServer()->name, "Singapore");
  EXPECT_TRUE(engine.started.empty());
  EXPECT_EQ(controller->provider().currentAppServerId(), 2) << "the list's answer wins afterwards";
}

TEST_F(ProviderTest, ASwitchWhileConnectedMovesTheConnection) {
  importProviderKey();
  QCoro::waitFor(controller->session().connect());
  ASSERT_EQ(controller->session().status(), VpnStatus::connected);
  ASSERT_EQ(engine.started.size(), 1u);
  backend.subscription = vless("203.0.113.2", "Singapore");
  EXPECT_EQ(QCoro::waitFor(controller->switchAppServer(controller->provider().appServers()[0])),
            "ok");
  ASSERT_EQ(engine.started.size(), 2u);
  EXPECT_EQ(engine.started[1].name, "Singapore");
}

}  // namespace
