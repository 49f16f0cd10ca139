// WARP registration, the stored account and the licence, against a fake WARP
// API on loopback.
#include "services/warp_service.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <QDateTime>
#include <QRegularExpression>
#include <ctime>
#include <functional>
#include <mutex>
#include <vector>

#include "local_http.h"
#include "core/base64.h"

using orvu::WarpAccount;
using orvu::WarpService;
using Json = nlohmann::ordered_json;

namespace {

// Expected wherever a reply or a stored account names no endpoint. It differs from the endpoints
// in fullReply and storedAccount, so a check shows which source was used.
constexpr const char* kDefaultEndpoint = "default-endpoint.test:2408";
// Expected when the first peer of a reply has no public_key.
constexpr const char* kBuiltinPeerKey = "YnVpbHQtaW4tcGVlci1rZXktLS0tLS0tLS0tLS0tLS0=";
// Must equal the key the service itself uses, since the tests read and write the store directly
// under it.
const QString kPrefKey = QStringLiteral("orvu_warp_account");

struct Seen {
  std::string method, path, body;
  httplib::Headers headers;

  std::string header(const char* name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<none>") : it->second;
  }
};

// What every call to the WARP API carries; "<none>" for no Authorization.
void expectClientHeaders(const Seen& request, const std::string& authorization) {
  SCOPED_TRACE(request.method + " " + request.path);
  EXPECT_EQ(request.header("User-Agent"), "okhttp/3.12.1");
  EXPECT_EQ(request.header("CF-Client-Version"), "a-6.3-1922");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Authorization"), authorization);
}

// The WARP API as far as the app sees it: every request is recorded, and the
// reply is whatever the test sets.
struct FakeWarpApi {
  // Guards the three members below: the handlers run on the server's threads while the test thread
  // calls answer and requests.
  std::mutex mutex;
  std::vector<Seen> seen;
  // Status and reply stay in force until the next answer call, so repeated requests get the same
  // response.
  int status = 200;
  std::string reply;

  void route(httplib::Server& s) {
    // The handler keeps a pointer to this object, which therefore has to outlive the server it is
    // registered on.
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      seen.push_back({req.method, req.path, req.body, req.headers});
      res.status = status;
      res.set_content(reply, "application/json");
    };
    // The pattern takes any path, so a request to a wrong one is still recorded and fails on the
    // path check with its real value, not with a bare 404.
    s.Post(R"(/.*)", handle);
    s.Put(R"(/.*)", handle);
    s.Get(R"(/.*)", handle);
  }
  // Returns a copy made under the lock, which the caller can go through while the server is still
  // running.
  std::vector<Seen> requests() {
    std::lock_guard lock(mutex);
    return seen;
  }
  // Sets both values under one lock, so a request cannot get the new status with the old body.
  void answer(int code, std::string body) {
    std::lock_guard lock(mutex);
    status = code;
    reply = std::move(body);
  }
};

// A complete reply that tests edit to make one gap or fault at a time. The expected account takes
// its key and endpoint from the first peer, and the endpoint from "host", not from "v4"; the
// second peer is there to show that it is not used.
Json fullReply() {
  return Json::parse(R"({
    "id": "device-77",
    "type": "a",
    "token": "tok-secret-1",
    "account": {"id": "acc-1", "license": "LIC-FROM-REG"},
    "config": {
      "client_id": "/wD/AQ==",
      "peers": [
        {"public_key": "cGVlci1wdWJsaWMta2V5LWZyb20tcmVwbHktLS0tLS0=",
         "endpoint": {"v4": "162.159.192.1:0", "host": "engage.reply.test:2408"}},
        {"public_key": "second"}
      ],
      "interface": {"addresses": {"v4": "172.16.0.9", "v6": "2606:4700:110::9"}}
    }
  })");
}

// An account with no empty field and with values unlike those of fullReply and the defaults. A
// field that is lost, mixed up or wrongly replaced therefore breaks the comparison.
WarpAccount storedAccount() {
  WarpAccount a;
  a.privateKey = "cHSlwgZ7XL8eJJsbo1XogUtqDX6iTP8wZPJrQ3QdYB6=";
  a.peerPublicKey = "b2xkLXBlZXIta2V5LS0tLS0tLS0tLS0tLS0tLS0tLS0=";
  a.addressV4 = "172.16.0.5";
  a.addressV6 = "fd01::5";
  a.endpoint = "old.test:2408";
  a.reserved = {9, 8, 7};
  a.license = "OLD-LIC";
  a.token = "old-token";
  a.deviceId = "old-device";
  return a;
}

class WarpServiceTest : public ::testing::Test {
 protected:
  // Routing uses api during the construction of server, so api must already exist. The base URL
  // can be set only afterwards, because it comes from the server.
  WarpServiceTest() : server([this](httplib::Server& s) { api.route(s); }) {
    settings.warpApiBaseUrl = QString::fromStdString(server.http());
    settings.warpDefaultEndpoint = kDefaultEndpoint;
    settings.warpPeerPublicKey = kBuiltinPeerKey;
  }

  // Each new service starts without an account in memory but shares prefs with the earlier ones,
  // so making a second one acts like a restart of the app.
  WarpService makeService() { return WarpService(prefs, http, settings); }
  std::string storedText() { return prefs.getString(kPrefKey).value.toStdString(); }
  // Writes to the store without going through the service, which lets a test plant shapes the
  // service would not write itself.
  void store(const Json& json) { prefs.setString(kPrefKey, QString::fromStdString(json.dump())); }

  // Keep api above server: members are destroyed in reverse order, so the server goes first and no
  // handler is left pointing at a dead api.
  FakeWarpApi api;
  LocalHttp server;
  orvu::MemoryPreferences prefs;
  orvu::HttpClient http;
  orvu::AppSettings settings;
};

TEST_F(WarpServiceTest, RegistersSendsTheExactRequestAndStoresTheAccount) {
  ASSERT_TRUE(server.running());
  // A local zone far from UTC, so a local time sent as "tos" shows.
  qputenv("TZ", "<+0630>-06:30");
  tzset();
  api.answer(200, fullReply().dump());
  WarpService warp = makeService();

  // waitFor runs an event loop until the coroutine has finished, so the lines after it can check
  // the outcome directly.
  const std::optional<WarpAccount> account = QCoro::waitFor(warp.registerDevice());
  ASSERT_TRUE(account);

  const auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v0a1922/reg");
  expectClientHeaders(reqs[0], "<none>");

  const Json body = Json::parse(reqs[0].body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) {
    EXPECT_TRUE(v.is_string()) << k;
    keys.push_back(k);
  }
  // ordered_json keeps the members in the order they were sent, so this checks the order as well
  // as the names.
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "install_id", "fcm_token", "tos", "model",
                                            "type", "locale"}));
  EXPECT_EQ(body["install_id"], "");
  EXPECT_EQ(body["fcm_token"], "");
  EXPECT_EQ(body["model"], "PC");
  EXPECT_EQ(body["type"], "Android");
  EXPECT_EQ(body["locale"], "en_US");
  const QString tos = QString::fromStdString(body["tos"].get<std::string>());
  EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z$)").match(tos).hasMatch())
      << tos.toStdString();
  // Keeps 19 characters of date and time, the dot and three digits, 23 in all, and puts the Z
  // back: seconds of 05.123456Z become 05.123Z. Qt then reads the value as UTC with milliseconds.
  const QDateTime sent = QDateTime::fromString(tos.left(23) + "Z", Qt::ISODateWithMs);
  ASSERT_TRUE(sent.isValid());
  // An hour leaves ample room for a slow run, yet a local time sent by mistake would be 23400
  // seconds off in the zone set above.
  EXPECT_LT(std::abs(sent.secsTo(QDateTime::currentDateTimeUtc())), 3600) << "not UTC";

  // The key sent is the public half of the stored private key.
  ASSERT_EQ(account->privateKey.size(), 44u);
  const auto priv = orvu::base64Decode(account->privateKey);
  const auto pub = orvu::base64Decode(body["key"].get<std::string>());
  ASSERT_TRUE(priv && pub);
  ASSERT_EQ(priv->size(), 32u);
  ASSERT_EQ(pub->size(), 32u);
  // sodium_init returns 1 when the library is already initialised, which the service may have
  // done, so only a negative result is a failure.
  ASSERT_GE(sodium_init(), 0);
  unsigned char derived[crypto_scalarmult_BYTES];
  ASSERT_EQ(crypto_scalarmult_base(derived, reinterpret_cast<const unsigned char*>(priv->data())),
            0);
  // The length is passed explicitly because a raw key may contain zero bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(derived), sizeof derived), *pub);

  EXPECT_EQ(account->peerPublicKey, "cGVlci1wdWJsaWMta2V5LWZyb20tcmVwbHktLS0tLS0=");
  EXPECT_EQ(account->endpoint, "engage.reply.test:2408");
  EXPECT_EQ(account->addressV4, "172.16.0.9");
  EXPECT_EQ(account->addressV6, "2606:4700:110::9");
  // The eight characters of client_id, two of them padding, carry four bytes. Only the first three
  // become the reserved values.
  EXPECT_EQ(account->reserved, (std::array<int, 3>{255, 0, 255}));
  EXPECT_EQ(account->license, "LIC-FROM-REG");
  EXPECT_EQ(account->token, "tok-secret-1");
  EXPECT_EQ(account->deviceId, "device-77");
  EXPECT_EQ(warp.account(), account);

  // Stored as the text of toJson, members in their fixed order.
  const std::string expected =
      R"({"privateKey":")" + account->privateKey +
      R"(","peerPublicKey":"cGVlci1wdWJsaWMta2V5LWZyb20tcmVwbHktLS0tLS0=","addressV4":"172.16.0.9",)"
      R"("addressV6":"2606:4700:110::9","endpoint":"engage.reply.test:2408","reserved":[255,0,255],)"
      R"("license":"LIC-FROM-REG","token":"tok-secret-1","deviceId":"device-77"})";
  EXPECT_EQ(storedText(), expected);
  // And a fresh service reads back the same account.
  WarpService again = makeService();
  EXPECT_EQ(again.load(), account);
}

// A missing or null optional member does not fail the registration: it gets a default or an empty
// string. A member of the wrong type is another matter and is refused in the next test.
TEST_F(WarpServiceTest, RegistrationReplyGapsTakeTheirDefaults) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::function<void(const WarpAccount&)> check;
  };
  const std::array<int, 3> zero{0, 0, 0};
  const std::vector<Case> cases = {
      {"no interface", [](Json& j) { j["config"].erase("interface"); },
       [](const WarpAccount& a) {
         EXPECT_EQ(a.addressV4, "172.16.0.2");
         EXPECT_EQ(a.addressV6, "");
       }},
      {"null v4, no v6",
       [](Json& j) {
         // Null must count the same as absent: the address falls back to the default instead of
         // failing as a wrong type.
         j["config"]["interface"]["addresses"]["v4"] = nullptr;
         j["config"]["interface"]["addresses"].erase("v6");
       },
       [](const WarpAccount& a) {
         EXPECT_EQ(a.addressV4, "172.16.0.2");
         EXPECT_EQ(a.addressV6, "");
       }},
      {"no client_id", [](Json& j) { j["config"].erase("client_id"); },
       [&](const WarpAccount& a) { EXPECT_EQ(a.reserved, zero); }},
      {"client_id not base64", [](Json& j) { j["config"]["client_id"] = "not base64!"; },
       [&](const WarpAccount& a) { EXPECT_EQ(a.reserved, zero); }},
      {"client_id of two bytes", [](Json& j) { j["config"]["client_id"] = "AQI="; },
       [&](const WarpAccount& a) { EXPECT_EQ(a.reserved, zero); }},
      {"no public_key", [](Json& j) { j["config"]["peers"][0].erase("public_key"); },
       [](const WarpAccount& a) { EXPECT_EQ(a.peerPublicKey, kBuiltinPeerKey); }},
      {"no endpoint", [](Json& j) { j["config"]["peers"][0].erase("endpoint"); },
       [](const WarpAccount& a) { EXPECT_EQ(a.endpoint, kDefaultEndpoint); }},
      {"endpoint not an object", [](Json& j) { j["config"]["peers"][0]["endpoint"] = "x:1"; },
       [](const WarpAccount& a) { EXPECT_EQ(a.endpoint, kDefaultEndpoint); }},
      {"no account, token or id",
       [](Json& j) {
         j.erase("account");
         j.erase("token");
         j.erase("id");
       },
       [](const WarpAccount& a) {
         EXPECT_EQ(a.license, "");
         EXPECT_EQ(a.token, "");
         EXPECT_EQ(a.deviceId, "");
         // Shows that the three missing members do not disturb what is read from the rest of the
         // reply.
         EXPECT_EQ(a.addressV4, "172.16.0.9");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json reply = fullReply();
    c.edit(reply);
    // 201 is accepted just like the 200 used in the test above.
    api.answer(201, reply.dump());
    WarpService warp = makeService();
    const auto account = QCoro::waitFor(warp.registerDevice());
    ASSERT_TRUE(account);
    c.check(*account);
    // The stored text must give back the very account that was returned, so the defaults are
    // written to the store too.
    EXPECT_EQ(WarpAccount::fromJson(Json::parse(storedText()), kDefaultEndpoint), account);
  }
}

TEST_F(WarpServiceTest, FailedRegistrationSavesNothingAndKeepsTheStoredAccount) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  auto edited = [](std::function<void(Json&)> edit) {
    Json j = fullReply();
    edit(j);
    return j.dump();
  };
  // The first two rows carry a perfectly good body, so the status alone has to cause the refusal.
  // Among the others, a reply without any peer fails, whereas a peer that merely lacks its
  // public_key took the built-in one in the test above.
  const std::vector<Case> cases = {
      {"403 with a valid body", 403, fullReply().dump()},
      {"500 with a valid body", 500, fullReply().dump()},
      {"empty peers", 200, edited([](Json& j) { j["config"]["peers"] = Json::array(); })},
      {"no peers", 200, edited([](Json& j) { j["config"].erase("peers"); })},
      {"no config", 200, edited([](Json& j) { j.erase("config"); })},
      {"peer not an object", 200, edited([](Json& j) { j["config"]["peers"][0] = "peer"; })},
      {"not JSON", 200, "<html>busy</html>"},
      {"JSON array", 200, "[]"},
      {"malformed UTF-8", 200, edited([](Json& j) { j["token"] = "tok"; }).replace(0, 1, "\xC3(")},
      {"token a number", 200, edited([](Json& j) { j["token"] = 5; })},
      {"id a number", 200, edited([](Json& j) { j["id"] = 5; })},
      {"public_key a number", 200,
       edited([](Json& j) { j["config"]["peers"][0]["public_key"] = 1; })},
      {"v4 a number", 200,
       edited([](Json& j) { j["config"]["interface"]["addresses"]["v4"] = 17; })},
      {"interface an array", 200,
       edited([](Json& j) { j["config"]["interface"] = Json::array(); })},
      {"client_id a number", 200, edited([](Json& j) { j["config"]["client_id"] = 12; })},
      {"account a string", 200, edited([](Json& j) { j["account"] = "free"; })},
      {"license a number", 200, edited([](Json& j) { j["account"]["license"] = 1; })},
  };
  const WarpAccount old = storedAccount();
  store(old.toJson());
  const std::string before = storedText();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.answer(c.status, c.body);
    // The fake API keeps recording across the cases, so the count is taken before each one and
    // compared with exactly one more afterwards. A retry would show.
    const size_t sent = api.requests().size();
    WarpService warp = makeService();
    // Loading first puts the old account in memory, so the checks below cover both the copy in
    // memory and the one in the store.
    ASSERT_EQ(warp.load(), old);
    EXPECT_EQ(QCoro::waitFor(warp.registerDevice()), std::nullopt);
    EXPECT_EQ(api.requests().size(), sent + 1);
    EXPECT_EQ(warp.account(), old);
    EXPECT_EQ(storedText(), before);
  }
}

TEST_F(WarpServiceTest, RegisteringAgainReplacesTheAccountAndItsLicence) {
  store(storedAccount().toJson());
  Json reply = fullReply();
  // Without an account member the reply carries no licence. The old one must then disappear and
  // not be carried over, as it belonged to the previous device.
  reply.erase("account");
  api.answer(200, reply.dump());
  WarpService warp = makeService();
  ASSERT_TRUE(warp.load());
  const auto fresh = QCoro::waitFor(warp.registerDevice());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->license, "");
  // Registering again makes a new key pair instead of reusing the stored one.
  EXPECT_NE(fresh->privateKey, storedAccount().privateKey);
  EXPECT_EQ(fresh->deviceId, "device-77");
  EXPECT_EQ(warp.account(), fresh);
  EXPECT_EQ(WarpAccount::fromJson(Json::parse(storedText()), kDefaultEndpoint), fresh);
}

// The endpoint, addressV6, license, token and deviceId may be missing or null. A wrong type, even
// in the optional token or endpoint, makes the whole account unreadable instead of dropping just
// that member.
TEST_F(WarpServiceTest, LoadReadsTheStoredShapeOrNothing) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    bool loads;
    // Null in the rows that must not load, where there is no account to look at.
    std::function<void(const WarpAccount&)> check;
  };
  auto same = [](const WarpAccount& a) { EXPECT_EQ(a, storedAccount()); };
  const std::vector<Case> cases = {
      {"as written", [](Json&) {}, true, same},
      {"no endpoint", [](Json& j) { j.erase("endpoint"); }, true,
       [](const WarpAccount& a) {
         EXPECT_EQ(a.endpoint, kDefaultEndpoint);
         EXPECT_EQ(a.deviceId, "old-device");
       }},
      {"optional members null or absent",
       [](Json& j) {
         j["endpoint"] = nullptr;
         j["addressV6"] = nullptr;
         j.erase("license");
         j["token"] = nullptr;
         j.erase("deviceId");
       },
       true,
       [](const WarpAccount& a) {
         EXPECT_EQ(a.endpoint, kDefaultEndpoint);
         EXPECT_EQ(a.addressV6, "");
         EXPECT_EQ(a.license, "");
         EXPECT_EQ(a.token, "");
         EXPECT_EQ(a.deviceId, "");
       }},
      {"no privateKey", [](Json& j) { j.erase("privateKey"); }, false, nullptr},
      {"peerPublicKey null", [](Json& j) { j["peerPublicKey"] = nullptr; }, false, nullptr},
      {"addressV4 a number", [](Json& j) { j["addressV4"] = 1; }, false, nullptr},
      {"no reserved", [](Json& j) { j.erase("reserved"); }, false, nullptr},
      {"reserved of text",
       [](Json& j) {
         j["reserved"] = Json::array({"1", "2", "3"});
       },
       false, nullptr},
      {"reserved of fractions",
       [](Json& j) {
         // A fraction is refused, not cut down: 1.5 must not turn into 1.
         j["reserved"] = Json::array({1.5, 2, 3});
       },
       false, nullptr},
      {"token a number", [](Json& j) { j["token"] = 3; }, false, nullptr},
      {"endpoint a number", [](Json& j) { j["endpoint"] = 3; }, false, nullptr},
      {"not an object", [](Json& j) { j = Json::array({1}); }, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = storedAccount().toJson();
    c.edit(j);
    store(j);
    WarpService warp = makeService();
    const auto loaded = warp.load();
    EXPECT_EQ(loaded.has_value(), c.loads);
    // After a failed load the service must hold no account, so both sides are then empty.
    EXPECT_EQ(warp.account(), loaded);
    // Calling an empty std::function throws, hence the test of c.check before the call.
    if (loaded && c.check) c.check(*loaded);
  }
}

TEST_F(WarpServiceTest, LoadSwallowsStoreFailuresAndBadText) {
  WarpService empty = makeService();
  EXPECT_EQ(empty.load(), std::nullopt);

  prefs.setString(kPrefKey, "{not json");
  WarpService garbled = makeService();
  EXPECT_EQ(garbled.load(), std::nullopt);

  store(storedAccount().toJson());
  // The stored text is valid at this point, so the failing read is the only possible reason for
  // the empty result.
  prefs.setFailReads(true);
  WarpService unreadable = makeService();
  EXPECT_EQ(unreadable.load(), std::nullopt);
  EXPECT_EQ(unreadable.account(), std::nullopt);

  // Once set, the in-memory account is returned without reading the store.
  prefs.setFailReads(false);
  WarpService warp = makeService();
  ASSERT_EQ(warp.load(), storedAccount());
  // Reads fail again from here on, so the second load can succeed only from memory.
  prefs.setFailReads(true);
  EXPECT_EQ(warp.load(), storedAccount());
}

TEST_F(WarpServiceTest, RegistrationKeepsTheNewAccountInMemoryWhenTheWriteFails) {
  api.answer(201, fullReply().dump());
  WarpService warp = makeService();
  // The API has already accepted the device when the write fails. The account must still be
  // returned and kept in memory, or the new registration would be lost at once.
  prefs.setFailWrites(true);
  const std::optional<WarpAccount> account = QCoro::waitFor(warp.registerDevice());
  ASSERT_TRUE(account);
  EXPECT_EQ(account->deviceId, "device-77");
  EXPECT_EQ(warp.account(), account);
  EXPECT_FALSE(prefs.getString(kPrefKey).present());
}

// The client_id is optional in effect: text that does not decode, or decodes to fewer than three
// bytes, gives zeros and the registration still succeeds. Decoding takes the standard alphabet
// only, so the URL-safe row gives zeros as well.
TEST_F(WarpServiceTest, ReservedBytesFromTheClientId) {
  struct Case {
    std::string clientId;
    std::array<int, 3> reserved;
  };
  const std::vector<Case> cases = {
      {"AQID", {1, 2, 3}},        {"/wD/AQ==", {255, 0, 255}}, {"", {0, 0, 0}},
      {"AQI=", {0, 0, 0}},        {"AQIDB", {0, 0, 0}},  // not a multiple of four
      {"_wD_", {0, 0, 0}},                               // URL-safe alphabet
      {"AQ=D", {0, 0, 0}},                               // padding inside
      {"not base64!", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    Json reply = fullReply();
    reply["config"]["client_id"] = c.clientId;
    api.answer(201, reply.dump());
    WarpService warp = makeService();
    const std::optional<WarpAccount> account = QCoro::waitFor(warp.registerDevice());
    ASSERT_TRUE(account) << c.clientId;
    EXPECT_EQ(account->reserved, c.reserved) << c.clientId;
  }
}

TEST_F(WarpServiceTest, CopyWithChangesOnlyTheLicence) {
  const WarpAccount a = storedAccount();
  // Changing one field of a full copy and comparing whole accounts proves that copyWith leaves the
  // others alone.
  WarpAccount expected = a;
  expected.license = "NEW";
  EXPECT_EQ(a.copyWith("NEW"), expected);
  EXPECT_EQ(a.license, "OLD-LIC");
}

TEST_F(WarpServiceTest, LicenceIsNotSentWithoutAnAccountTokenOrDeviceId) {
  struct Case {
    const char* name;
    std::optional<WarpAccount> stored;
  };
  WarpAccount noToken = storedAccount();
  noToken.token.clear();
  WarpAccount noDevice = storedAccount();
  noDevice.deviceId.clear();
  const std::vector<Case> cases = {
      {"no account", std::nullopt}, {"no token", noToken}, {"no device id", noDevice}};
  // A success is set up on purpose: if a request were sent after all, applyLicense would not be
  // stopped by the reply, and the checks below would show it.
  api.answer(200, "{}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row stored; otherwise the row without an account would find an old
    // one.
    prefs.remove(kPrefKey);
    if (c.stored) store(c.stored->toJson());
    WarpService warp = makeService();
    EXPECT_FALSE(QCoro::waitFor(warp.applyLicense("ABC-123")));
    // No load was called here, so this also shows that applyLicense reads the store itself and
    // keeps the account even when it cannot send the licence.
    EXPECT_EQ(warp.account(), c.stored);
  }
  EXPECT_TRUE(api.requests().empty());
}

TEST_F(WarpServiceTest, LicenceIsSentTrimmedAndStored) {
  store(storedAccount().toJson());
  // The licence in the reply differs from the one sent, which shows that the sent, trimmed text is
  // what gets stored.
  api.answer(200, R"({"id":"ignored","license":"FROM-API"})");
  WarpService warp = makeService();

  // No explicit load: applyLicense reads the stored account itself.
  EXPECT_TRUE(QCoro::waitFor(warp.applyLicense(" \t 1a2b-3c4d \n")));

  const auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  // The stored device id becomes part of the path, and the stored token goes into the
  // Authorization header checked next. That is why applyLicense needs both.
  EXPECT_EQ(reqs[0].path, "/v0a1922/reg/old-device/account");
  expectClientHeaders(reqs[0], "Bearer old-token");
  EXPECT_EQ(reqs[0].body, R"({"license":"1a2b-3c4d"})");

  const WarpAccount expected = storedAccount().copyWith("1a2b-3c4d");
  EXPECT_EQ(warp.account(), expected);
  EXPECT_EQ(storedText(), expected.toJson().dump());
}

TEST_F(WarpServiceTest, RefusedLicenceLeavesTheAccount) {
  for (int status : {400, 403, 500}) {
    SCOPED_TRACE(status);
    // Stored again for each status, so every round starts from the same account.
    store(storedAccount().toJson());
    const std::string before = storedText();
    api.answer(status, R"({"success":false})");
    WarpService warp = makeService();
    ASSERT_TRUE(warp.load());
    EXPECT_FALSE(QCoro::waitFor(warp.applyLicense("NEW-LICENCE")));
    EXPECT_EQ(warp.account(), storedAccount());
    EXPECT_EQ(storedText(), before);
  }
  // Three statuses and three requests in total: a refused licence is not tried again.
  EXPECT_EQ(api.requests().size(), 3u);
}

TEST_F(WarpServiceTest, UnreachableApiFailsBoth) {
  std::string closed;
  {
    LocalHttp gone([](httplib::Server&) {});
    closed = gone.http();
  }
  // A port nothing listens on any more.
  settings.warpApiBaseUrl = QString::fromStdString(closed);
  WarpService warp = makeService();
  EXPECT_EQ(QCoro::waitFor(warp.registerDevice()), std::nullopt);
  EXPECT_FALSE(prefs.getString(kPrefKey).present());
  store(storedAccount().toJson());
  // The failed registration left nothing in memory, so this load reads the store. With a full
  // account in place, the failure below comes from the connection and not from a missing token or
  // device id.
  ASSERT_EQ(warp.load(), storedAccount());
  EXPECT_FALSE(QCoro::waitFor(warp.applyLicense("X")));
  EXPECT_EQ(warp.account(), storedAccount());
}

}  // namespace
