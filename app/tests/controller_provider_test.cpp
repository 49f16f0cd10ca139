// The provider's server list and switching, against a local provider backend.
#include <gtest/gtest.h>

#include "controllers/vpn_controller.h"
#include "local_http.h"
#include "qt_wait.h"
#include "support/backend_controller_test.h"
#include "support/local_settings.h"
#include "support/share_links.h"
#include "support/shown_country.h"

using namespace std::chrono_literals;
using orvu::AppServer;
using orvu::SwitchResult;
using orvu::VpnController;
using orvu::VpnStatus;
using orvu::test::vless;

namespace {

// The provider's list as the tests start from it: server 2 is current.
constexpr const char* kThreeServers = R"({"current":2,"premium":false,"servers":[
    {"id":1,"name":"Free 1","country":"Singapore","flag":"🇸🇬","free":true},
    {"id":2,"name":"Tokyo","country":"Japan","flag":"🇯🇵"},
    {"id":3,"name":"Frankfurt","country":"Germany","locked":true}]})";

// Starts each test from a known list of three servers, with number 2 current. Tests change single
// replies on the backend before the call they examine.
class ProviderTest : public orvu::test::BackendControllerTest {
 protected:
  ProviderTest() {
    backend.set("/sub/abc123", 200, vless("203.0.113.1", "Tokyo"));
    backend.set("/app/servers/abc123", 200, kThreeServers);
    // An accepted switch has an empty body, so the status alone carries the answer.
    backend.set("/app/switch/abc123", 200, "");
    orvu::AppSettings s = orvu::test::localSettings(web.http());
    s.backendDomainLabel = "orvu-provider.test";
    makeController(s);
  }

  // The provider's key, with its list of servers fetched.
  void importProviderKey() {
    // The qualified name reaches the base's version; without it the method would call itself
    // forever.
    BackendControllerTest::importProviderKey();
    QCoro::waitFor(controller->provider().fetchAppServers());
    // Lets requests that nobody waits for finish, so that emptying the log on the next line leaves
    // nothing behind for the test to trip over.
    spinFor(50ms);
    backend.taken();
  }
};

TEST_F(ProviderTest, AKeyThatIsNotTheProvidersAsksNothing) {
  ASSERT_TRUE(QCoro::waitFor(
      controller->keys().importFromRaw(QString::fromStdString(vless("203.0.113.9", "Own")))));
  spinFor(50ms);
  // The import above may have made requests of its own; they are dropped so that the final check
  // sees only the two calls made here.
  backend.taken();
  const int before = notifications;
  QCoro::waitFor(controller->provider().fetchAppServers());
  EXPECT_EQ(notifications, before);
  AppServer any;
  any.id = 1;
  // Even a server id that the provider's list contains can't be switched to without the provider's
  // key.
  EXPECT_EQ(QCoro::waitFor(controller->switchAppServer(any)), SwitchResult::error);
  EXPECT_TRUE(backend.taken().empty());
  EXPECT_FALSE(controller->provider().appServersLoading());
}

TEST_F(ProviderTest, TheListIsReadEntryByEntry) {
  importProviderKey();
  const auto& list = controller->provider().appServers();
  // Stops here if entries are missing, since the lines below read fixed positions.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(controller->provider().currentAppServerId(), 2);
  EXPECT_TRUE(list[0].free);
  EXPECT_EQ(list[0].flag, "🇸🇬");
  EXPECT_EQ(list[2].flag, "🌍") << "no flag given";
  EXPECT_TRUE(list[2].locked);
  EXPECT_EQ(controller->provider().currentAppServer()->name, "Tokyo");
  // Tokyo is current and has its own flag, so that flag is shown, not the globe used for an entry
  // without one.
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case left its own reply on the backend, so the list of three is put back before
    // the import fetches it again.
    backend.set("/app/servers/abc123", 200, kThreeServers);
    importProviderKey();
    backend.set("/app/servers/abc123", c.status, c.body);
    QCoro::waitFor(controller->provider().fetchAppServers());
    std::vector<qint64> ids;
    for (const AppServer& s : controller->provider().appServers()) ids.push_back(s.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(controller->provider().currentAppServerId(), c.current);
    EXPECT_FALSE(controller->provider().appServersLoading());
    if (std::string(c.what) == "free as a string") {
      // The string "true" and the number 1 both read as false: only a JSON boolean can set these
      // flags.
      EXPECT_FALSE(controller->provider().appServers()[0].free);
      EXPECT_FALSE(controller->provider().appServers()[0].locked);
    }
  }
}

TEST_F(ProviderTest, SwitchingAsksTheProviderAndFollowsTheAnswer) {
  importProviderKey();
  // This and the two servers below are copies, so they stay valid when a later fetch replaces the
  // list.
  const AppServer locked = controller->provider().appServers()[2];
  EXPECT_EQ(QCoro::waitFor(controller->switchAppServer(locked)), SwitchResult::premium);
  EXPECT_TRUE(backend.taken().empty()) << "a locked server is never asked for";

  const AppServer tokyo = controller->provider().appServers()[1];
  const AppServer free1 = controller->provider().appServers()[0];
  // A 403 means that the server needs a premium plan, and other failures are plain errors. Neither
  // may touch the current server or the automatic choice.
  for (const auto& [status, result] :
       {std::pair{403, SwitchResult::premium}, std::pair{500, SwitchResult::error}}) {
    backend.set("/app/switch/abc123", status, "");
    EXPECT_EQ(QCoro::waitFor(controller->switchAppServer(free1)), result);
    // Reading the log also empties it, so each round sees just its own request, and no fetch
    // follows a refusal.
    EXPECT_EQ(backend.taken(),
              std::vector<std::string>{"POST /app/switch/abc123 {\"serverId\":1}"});
    EXPECT_EQ(controller->provider().currentAppServerId(), tokyo.id) << "nothing changes";
    EXPECT_TRUE(controller->keys().autoFastest());
  }

  // Accepted while disconnected: the subscription and the list are fetched
  // again, and nothing connects.
  backend.set("/app/switch/abc123", 200, "");
  // Changed before the switch, so the name Singapore can only come from a subscription fetched
  // afterwards.
  backend.set("/sub/abc123", 200, vless("203.0.113.2", "Singapore"));
  EXPECT_EQ(QCoro::waitFor(controller->switchAppServer(free1)), SwitchResult::ok);
  // The usage headers are read by a request of their own that is not waited
  // for, so the list's fetch need not be the last one the backend sees.
  spinFor(50ms);
  const auto asked = backend.taken();
  // The search below starts at the third entry, so at least three must exist.
  ASSERT_GE(asked.size(), 3u);
  EXPECT_EQ(asked[0], "POST /app/switch/abc123 {\"serverId\":1}");
  EXPECT_EQ(asked[1], "GET /sub/abc123");
  // Searched for, not expected at a fixed place, because the separate usage request may come
  // before or after it.
  EXPECT_NE(std::find(asked.begin() + 2, asked.end(), "GET /app/servers/abc123"), asked.end())
      << "the list is fetched again";
  EXPECT_FALSE(controller->keys().autoFastest());
  EXPECT_EQ(controller->keys().selectedServer()->name, "Singapore");
  EXPECT_TRUE(engine.started.empty());
  // The backend still serves the first list, which names server 2 as current, so it overrides the
  // switch to server 1.
  EXPECT_EQ(controller->provider().currentAppServerId(), 2) << "the list's answer wins afterwards";
}

TEST_F(ProviderTest, ASwitchWhileConnectedMovesTheConnection) {
  importProviderKey();
  QCoro::waitFor(controller->session().connectTunnel());
  ASSERT_EQ(controller->session().status(), VpnStatus::connected);
  ASSERT_EQ(engine.started.size(), 1u);
  // Replaces Tokyo with Singapore in the subscription, so the second start shows whether the new
  // one was used.
  backend.set("/sub/abc123", 200, vless("203.0.113.2", "Singapore"));
  EXPECT_EQ(QCoro::waitFor(controller->switchAppServer(controller->provider().appServers()[0])),
            SwitchResult::ok);
  // Exactly one more start is expected, and the check also guards the access to the second entry
  // below.
  ASSERT_EQ(engine.started.size(), 2u);
  EXPECT_EQ(engine.started[1].name, "Singapore");
}

}  // namespace
