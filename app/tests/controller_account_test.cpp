// Plans, slip payments, pairing through the bot and reminders, against a
// local provider backend.
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "controllers/vpn_controller.h"
#include "local_http.h"
#include "qt_wait.h"
#include "support/backend_controller_test.h"
#include "support/local_settings.h"
#include "support/share_links.h"

using namespace std::chrono_literals;
using orvu::OrvuPackage;
using orvu::SlipResult;
using orvu::VpnController;
using orvu::test::vless;

namespace {

// Its tests share one local provider backend and a clock that moves only when a test assigns it,
// so expiry and pairing codes can be checked exactly. The controller is built once per test, after
// both subscriptions have answers.
class AccountTest : public orvu::test::BackendControllerTest {
 protected:
  AccountTest() {
    backend.set("/sub/abc123", 200, vless("203.0.113.1", "Tokyo"));
    backend.set("/sub/paired9", 200, vless("203.0.113.2", "Paired"));
    settings = orvu::test::localSettings(web.http());
    // The domain label, bot name, link base and code letter are pinned because the pairing tests
    // rebuild the expected link and code from them.
    settings.backendDomainLabel = "orvu-provider.test";
    settings.telegramLinkBase = "https://t.me";
    settings.botUserName = "orvu_test_bot";
    settings.pairingCodeLetter = "q";
    orvu::ControllerTimings timings;
    // The lambda reads the member at each call, so assigning clock moves the controller's time
    // without building a new controller.
    timings.now = [this] { return clock; };
    makeController(settings, timings);
  }

  // Kept as a member so that a test can copy it, change one address and build a second controller
  // that agrees on the rest.
  orvu::AppSettings settings;
  // The initializer runs before the constructor body, so the controller never sees an unset time.
  // In milliseconds since the epoch this is 1797328800000.
  QDateTime clock = QDateTime::fromString("2026-12-15T10:00:00Z", Qt::ISODate);
};

// ---- packages ----

TEST(Packages, TierAndPopular) {
  // Several misspellings of silver still give Silver, and a name with both Gold and Diamond gives
  // Diamond, so Diamond wins. A name with no known tier is returned whole: "Bronze 30" stays
  // "Bronze 30", and an empty name stays empty. Only the Gold and Diamond rows are popular.
  struct Case {
    const char* name;
    const char* tier;
    bool popular;
  } cases[] = {
      {"SILVER 30 Days", "Silver", false}, {"Slver 7", "Silver", false},
      {"Siilver", "Silver", false},        {"Sliver plan", "Silver", false},
      {"Gold & Diamond", "Diamond", true}, {"gold 365", "Gold", true},
      {"Bronze 30", "Bronze 30", false},   {"", "", false},
  };
  for (const auto& c : cases) {
    OrvuPackage p;
    p.name = QString::fromUtf8(c.name);
    EXPECT_EQ(p.tier(), QString::fromUtf8(c.tier)) << c.name;
    EXPECT_EQ(p.popular(), c.popular) << c.name;
  }
}

TEST(Packages, OneBadValueFailsTheWholeReply) {
  // Missing or null lists are readable, and so are null optional fields, but a package needs an
  // integer id. Numbers must be JSON integers: 30.0 for days is refused although it equals 30. One
  // bad element or account makes the whole offer unreadable, so a partial price list can't be
  // taken for a full one.
  struct Case {
    const char* body;
    bool readable;
  } cases[] = {
      {R"({"packages":null,"payAccounts":null})", true},
      {R"({})", true},
      {R"({"packages":[{"id":1,"days":30.0}]})", false},
      {R"({"packages":[{"name":"Gold"}]})", false},
      {R"({"packages":[{"id":null}]})", false},
      {R"({"packages":[{"id":"1"}]})", false},
      {R"({"packages":[{"id":1,"category":7}]})", false},
      {R"({"packages":[{"id":1,"name":null,"category":null,"gb":null}]})", true},
      {R"({"packages":[{"id":1},"x"]})", false},
      {R"({"packages":{}})", false},
      {R"({"payAccounts":{"KBZPay":{"phone":959}}})", false},
      {R"({"payAccounts":{"KBZPay":"09"}})", false},
      {R"({"payAccounts":[]})", false},
      {R"([])", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Only readability is compared here; the values that come out of a good reply are checked in
    // the next test.
    EXPECT_EQ(orvu::readPackageOffer(c.body).has_value(), c.readable) << c.body;
  }
}

TEST_F(AccountTest, PackagesInReplyOrderWithTheirAccounts) {
  EXPECT_FALSE(QCoro::waitFor(controller->provider().fetchPackages()))
      << "no subscription: nothing asked";
  // The empty log shows that the fetch ended before any request, not that a request failed.
  EXPECT_TRUE(backend.taken().empty());

  importProviderKey();
  // The ids come as 30, 7, 99, which is neither ascending nor descending, so any sorting by id
  // would show up below. The last package leaves out its price, and the second account its name
  // and note.
  backend.set("/app/packages/abc123", 200, R"({"packages":[
      {"id":30,"name":"Gold 30 Days","category":"std","priceMmk":15000,"gb":100,"days":30},
      {"id":7,"name":"Silver 7 Days","priceMmk":5000,"gb":20,"days":7},
      {"id":99,"name":"Lifetime","days":3650}],
    "payAccounts":{"KBZPay":{"phone":"09123","name":"Daw Aye","note":"Send exact amount"},
                   "WavePay":{"phone":"09456"}}})");
  const auto offer = QCoro::waitFor(controller->provider().fetchPackages());
  ASSERT_TRUE(offer);
  ASSERT_EQ(offer->packages.size(), 3u);
  // The whole value is compared. The reply's category has no place in the expected package,
  // although a category of the wrong type makes a reply unreadable.
  EXPECT_EQ(offer->packages[0], (OrvuPackage{30, "Gold 30 Days", 15000, 100, 30}));
  EXPECT_EQ(offer->packages[1].id, 7);
  // A price left out of the reply reads as 0, so 0 also stands for "not given".
  EXPECT_EQ(offer->packages[2].priceMmk, 0);
  EXPECT_EQ(offer->payAccounts.value("KBZPay").name, "Daw Aye");
  EXPECT_EQ(offer->payAccounts.value("WavePay").note, "");
  // Exactly one request is expected, so this also relies on importProviderKey leaving none of its
  // own requests in the log.
  EXPECT_EQ(backend.taken(), std::vector<std::string>{"GET /app/packages/abc123"});

  // The body would be readable under a 200, so the status alone must cause the refusal.
  backend.set("/app/packages/abc123", 500, R"({"packages":[]})");
  EXPECT_FALSE(QCoro::waitFor(controller->provider().fetchPackages())) << "only 200 is an answer";
}

// ---- slips ----

TEST(Slips, RepliesRead) {
  // The expected results list ok, message and warn in that order. Success needs both a 200 and a
  // true boolean: a 400 with ok true is a refusal, and so is the string "true". An empty body
  // counts as a refusal without a message, whereas a body that isn't a JSON object, or a message
  // that isn't a string, becomes the network error.
  struct Case {
    int status;
    const char* body;
    SlipResult result;
  } cases[] = {
      {200, R"({"ok":true,"warn":true,"message":"Check later"})", {true, "Check later", true}},
      {400, R"({"ok":true})", {false, std::nullopt, false}},
      {200, "", {false, std::nullopt, false}},
      {200, R"({"ok":"true"})", {false, std::nullopt, false}},
      {402, R"({"ok":false,"message":"Slip already used"})", {false, "Slip already used", false}},
      {200, R"({"ok":true,"message":null})", {true, std::nullopt, false}},
      {200, R"({"ok":true,"message":5})", SlipResult::networkError()},
      {200, "<html>", SlipResult::networkError()},
      {200, "[]", SlipResult::networkError()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvu::readSlipReply(c.status, c.body), c.result) << c.status << " " << c.body;
  }
}

TEST_F(AccountTest, ASlipIsSentOnceInItsOwnShape) {
  // No key is imported yet, so the slip must be turned down locally and the backend must see
  // nothing.
  EXPECT_EQ(
      QCoro::waitFor(controller->provider().buySlip("data:image/jpeg;base64,AAAA", "KBZPay", 30)),
      SlipResult::noKey());
  EXPECT_EQ(SlipResult::noKey().message, QString("No key found"));
  EXPECT_TRUE(backend.taken().empty());

  importProviderKey();
  backend.set("/app/buy-slip/abc123", 200, R"({"ok":true,"warn":true})");
  const SlipResult result = QCoro::waitFor(
      controller->provider().buySlip("data:image/jpeg;base64,/9j/4AAQ", "KBZPay", 30));
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.warn, true);
  const std::vector<httplib::Request> posts = backend.posts();
  // Stops the test here if the count is wrong, because posts[0] is read next.
  ASSERT_EQ(posts.size(), 1u);
  // The body is compared as text, so the order of the members and the unescaped slashes of the
  // base64 data are part of the check.
  EXPECT_EQ(
      posts[0].body,
      R"({"packageId":30,"method":"KBZPay","imageBase64":"data:image/jpeg;base64,/9j/4AAQ"})");
  EXPECT_EQ(posts[0].get_header_value("Content-Type"), "application/json");
  // A credited plan changes usage: the subscription is fetched again.
  EXPECT_TRUE(spinUntil([&] { return backend.count("GET /sub/abc123") >= 1; }));
  spinFor(200ms);  // the refresh's own follow-up requests

  // Empties the request log, so that the refresh after the accepted slip can't be counted against
  // the refusal below.
  backend.taken();
  // The body claims ok while the status is 400. The status decides the outcome, yet the message
  // must still reach the user.
  backend.set("/app/buy-slip/abc123", 400, R"({"ok":true,"message":"Wrong amount"})");
  const SlipResult refused = QCoro::waitFor(
      controller->provider().buySlip("data:image/jpeg;base64,/9j/4AAQ", "WavePay", 7));
  EXPECT_EQ(refused, (SlipResult{false, "Wrong amount", false}));
  // Gives an unwanted refresh time to arrive; counting at once could pass before it was sent.
  spinFor(100ms);
  EXPECT_EQ(backend.count("GET /sub/abc123"), 0u) << "no refresh after a refusal";
}

TEST_F(AccountTest, ASlipWithNoAnswerIsANetworkError) {
  // A backend that went away: its port refuses at once.
  std::string gone;
  {
    // The inner scope destroys the server but keeps its address in gone, which leaves a
    // well-formed URL with nothing listening behind it.
    LocalHttp closed{[](httplib::Server&) {}};
    gone = closed.http();
  }
  orvu::AppSettings elsewhere = settings;
  // Only the backend address is replaced. The subscription below is still served by web, so the
  // import succeeds and the slip is the first thing to meet the dead port.
  elsewhere.backendBaseUrl = QString::fromStdString(gone);
  VpnController offline(engine, prefs, http, elsewhere);
  ASSERT_TRUE(QCoro::waitFor(
      offline.keys().importFromRaw(QString::fromStdString(web.http("/sub/abc123")))));
  const SlipResult result = QCoro::waitFor(offline.provider().buySlip("data:,", "AYAPay", 1));
  EXPECT_EQ(result, SlipResult::networkError());
  EXPECT_EQ(result.message, QString("Network error — try again"));
  EXPECT_FALSE(result.warn) << "the local failures carry no warn";
}

// ---- pairing ----

TEST_F(AccountTest, PairingCodeAndLink) {
  // Pairing starts without waiting for any reply: the link is returned directly and the code can
  // be read straight afterwards.
  const QString link = controller->provider().beginPairing();
  ASSERT_TRUE(controller->provider().pairingCode());
  const QString code = *controller->provider().pairingCode();
  // A code is the configured letter, the clock in milliseconds and a hexadecimal number. With the
  // fixture's clock it starts with q1797328800000.
  EXPECT_TRUE(QRegularExpression("^q" + QString::number(clock.toMSecsSinceEpoch()) + "[0-9a-f]+$")
                  .match(code)
                  .hasMatch())
      << code.toStdString();
  // Skips the letter and the 13 digits of the time, 14 characters in all, which leaves only the
  // hexadecimal part.
  const QString hex = code.mid(1 + QString::number(clock.toMSecsSinceEpoch()).size());
  bool isHex = false;
  // The number stays below 2147483647, so it has at most eight hexadecimal digits. A failed
  // conversion returns 0 and would pass this comparison, which is why isHex is checked as well.
  EXPECT_LT(hex.toULongLong(&isHex, 16), 2147483647ull);
  EXPECT_TRUE(isHex);
  EXPECT_TRUE(hex == "0" || !hex.startsWith('0')) << "no leading zeros";
  EXPECT_EQ(link, "https://t.me/orvu_test_bot?start=pair_" + code);
  EXPECT_EQ(controller->provider().pairingStartedAt(), clock);
  EXPECT_EQ(notifications, 0) << "beginning a pairing tells nobody";
}

TEST_F(AccountTest, APairingExpiresAtThreeMinutes) {
  controller->provider().beginPairing();
  const QString code = *controller->provider().pairingCode();
  backend.set("/pair/" + code.toStdString(), 200, R"({"sub":null})");

  // One second before the limit of 180 seconds the poll must still reach the backend.
  clock = clock.addSecs(179);
  EXPECT_FALSE(QCoro::waitFor(controller->provider().pollPairing()));
  EXPECT_EQ(backend.count("GET /pair/" + code.toStdString()), 1u) << "2:59 still asks";
  EXPECT_TRUE(controller->provider().pairingCode()) << "null sub keeps it pending";

  // Now exactly 180 seconds have passed. The age is checked before asking, so the poll clears the
  // code and the request count stays at 1.
  clock = clock.addSecs(1);
  EXPECT_FALSE(QCoro::waitFor(controller->provider().pollPairing()));
  EXPECT_FALSE(controller->provider().pairingCode());
  EXPECT_EQ(backend.count("GET /pair/" + code.toStdString()), 1u) << "expired: nothing asked";
  EXPECT_FALSE(QCoro::waitFor(controller->provider().pollPairing())) << "nothing pending";
}

TEST_F(AccountTest, APairingImportsWhatTheBotDelivered) {
  controller->provider().beginPairing();
  const QString first = *controller->provider().pairingCode();
  // Five milliseconds change the time inside the code, so the two codes differ even if their
  // random parts happened to match.
  clock = clock.addMSecs(5);
  controller->provider().beginPairing();
  const std::string code = controller->provider().pairingCode()->toStdString();
  ASSERT_NE(first.toStdString(), code);

  // Replies that keep the pairing pending, then the one that completes it.
  const std::string paired = R"({"sub":")" + web.http("/sub/paired9") + R"("})";
  // All steps poll the same pairing, so their order matters: each one before the last must leave
  // the code in place for the next poll. The 404 carries the good body, which shows that the
  // status counts too.
  struct Step {
    int status;
    std::string body;
    bool imported;
  } steps[] = {
      {200, R"({"sub":""})", false},
      {200, R"({"sub":5})", false},
      {404, paired, false},
      {200, "not json", false},
      {200, R"({"sub":"no key in here"})", false},
      {200, paired, true},
  };
  for (const auto& step : steps) {
    backend.set("/pair/" + code, step.status, step.body);
    EXPECT_EQ(QCoro::waitFor(controller->provider().pollPairing()), step.imported) << step.body;
    // The code is present exactly as long as nothing was imported, so an unusable reply can't end
    // the pairing.
    EXPECT_EQ(controller->provider().pairingCode().has_value(), !step.imported) << step.body;
  }
  ASSERT_EQ(controller->keys().keys().size(), 1u);
  // This host is served only under /sub/paired9, so the key came from the address in the reply.
  EXPECT_EQ(controller->keys().keys()[0].servers[0].host, "203.0.113.2");
  EXPECT_EQ(backend.count("GET /pair/" + first.toStdString()), 0u)
      << "the replaced code is never asked about";
}

// ---- reminders ----

TEST_F(AccountTest, Reminders) {
  // Without a subscription the call asks nothing, yet it still notifies, so that a view drops a
  // text it may be showing.
  QCoro::waitFor(controller->provider().fetchRemind());
  EXPECT_FALSE(controller->provider().remindText());
  EXPECT_EQ(notifications, 1) << "no subscription: cleared and told";
  EXPECT_TRUE(backend.taken().empty());

  importProviderKey();
  // Here before is the text in place ahead of the fetch, after the text expected from it, and told
  // whether listeners hear of it. A usable reply replaces or clears the text and notifies; a
  // failed or unreadable one keeps the text silently. A show that isn't a boolean counts as false,
  // while a text that isn't a string makes the reply unreadable. The row without a starting text
  // must stay first, since the loop doesn't clear a leftover one.
  struct Case {
    int status;
    const char* body;
    std::optional<QString> before, after;
    bool told;
  } cases[] = {
      {200, R"({"show":true,"text":"Plan ends *soon*"})", std::nullopt, "Plan ends *soon*", true},
      {200, R"({"show":false,"text":"hidden"})", "x", std::nullopt, true},
      {200, R"({"show":true})", "x", std::nullopt, true},
      {200, R"({"show":"true","text":"t"})", "x", std::nullopt, true},
      {500, R"({"show":true,"text":"t"})", "kept", "kept", false},
      {200, "oops", "kept", "kept", false},
      {200, R"({"show":true,"text":7})", "kept", "kept", false},
  };
  for (const auto& c : cases) {
    // Reach the starting text through the backend itself.
    if (c.before) {
      // The text is pasted into the JSON without escaping, so a starting text must not contain
      // quotes or backslashes.
      backend.set("/app/remind/abc123", 200,
                  R"({"show":true,"text":")" + c.before->toStdString() + R"("})");
      QCoro::waitFor(controller->provider().fetchRemind());
      ASSERT_EQ(controller->provider().remindText(), c.before);
    }
    backend.set("/app/remind/abc123", c.status, c.body);
    // Counted after the starting text was fetched, so only the notification of the fetch under
    // test is measured.
    const int before = notifications;
    QCoro::waitFor(controller->provider().fetchRemind());
    EXPECT_EQ(controller->provider().remindText(), c.after) << c.body;
    EXPECT_EQ(notifications > before, c.told) << c.body;
  }
}

TEST_F(AccountTest, TheServerListFetchAlsoAsksForTheReminder) {
  importProviderKey();
  backend.set("/app/servers/abc123", 200, R"({"servers":[]})");
  backend.set("/app/remind/abc123", 200, R"({"show":true,"text":"Renew"})");
  QCoro::waitFor(controller->provider().fetchAppServers());
  // The reminder may come in after the awaited list, so the test keeps the event loop running
  // until it shows.
  EXPECT_TRUE(spinUntil([&] { return controller->provider().remindText() == QString("Renew"); }));
}

}  // namespace
