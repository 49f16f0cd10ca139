/*
 * Checks three separate layers: preferences kept in an ini file or in memory, the HTTP client
 * against a real loopback server, and settings that lay environment variables over compiled
 * values. A preference read is present, missing or failed, and the cases pin down which one
 * applies. For HTTP, the server runs on its own thread while the test thread waits for the
 * client's coroutine, so what the handlers share with the tests goes through m_mutex.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/app_settings.h"
#include "platform/http_client.h"
#include "platform/preferences.h"

using namespace std::chrono_literals;
using orvu::HttpResult;

namespace {

// ---- Preferences ----

void writeFile(const QString& path, const QByteArray& text) {
  // ASSERT_TRUE returns from the enclosing function, so the helper has to be void, and a failure
  // ends the helper but not the calling test. The file is flushed and closed when it goes out of
  // scope.
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(text);
}

TEST(SettingsPreferences, EveryTypeRoundTripsThroughTheIniFile) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("prefs.ini");
  // Lists share the ini text form with plain strings: the empty list, the single item and the item
  // holding a comma are the ones a careless join or split would lose.
  const QStringList lists[] = {{}, {"one"}, {"a", "b, c", "ဗမာ"}};
  {
    orvu::SettingsPreferences prefs(path);
    EXPECT_TRUE(prefs.setString("plain", "vless://x@host:443?a=b#name"));
    EXPECT_TRUE(prefs.setString("comma", "x, y"));
    EXPECT_TRUE(prefs.setString("empty", ""));
    EXPECT_TRUE(prefs.setString("burmese", "မြန်မာ"));
    EXPECT_TRUE(prefs.setBool("yes", true));
    EXPECT_TRUE(prefs.setBool("no", false));
    // The low 32 bits of 1 << 40 are zero, so a cut to 32 bits would come back as 0.
    EXPECT_TRUE(prefs.setInt("big", qint64(1) << 40));
    EXPECT_TRUE(prefs.setInt("negative", -7));
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(prefs.setStringList(QString("list%1").arg(i), lists[i]));
  }
  ASSERT_TRUE(QFile::exists(path));

  // A second object on the same path, made after the first is gone, so nothing held by the first
  // can answer the reads.
  orvu::SettingsPreferences prefs(path);
  // The valueOr fallbacks below differ from the expected values, so a missing or failed read
  // cannot pass.
  EXPECT_EQ(prefs.getString("plain").valueOr("-"), "vless://x@host:443?a=b#name");
  EXPECT_EQ(prefs.getString("comma").valueOr("-"), "x, y");
  EXPECT_TRUE(prefs.getString("empty").present());
  EXPECT_EQ(prefs.getString("empty").value, "");
  EXPECT_EQ(prefs.getString("burmese").valueOr("-"), "မြန်မာ");
  EXPECT_EQ(prefs.getBool("yes").valueOr(false), true);
  EXPECT_EQ(prefs.getBool("no").valueOr(true), false);
  EXPECT_EQ(prefs.getInt("big").valueOr(0), qint64(1) << 40);
  EXPECT_EQ(prefs.getInt("negative").valueOr(0), -7);
  for (int i = 0; i < 3; ++i) {
    const auto read = prefs.getStringList(QString("list%1").arg(i));
    EXPECT_TRUE(read.present()) << i;
    EXPECT_EQ(read.value, lists[i]) << i;
  }
}

TEST(SettingsPreferences, MissingKeysReadAsMissingForEveryType) {
  QTemporaryDir dir;
  orvu::SettingsPreferences prefs(dir.filePath("prefs.ini"));
  EXPECT_TRUE(prefs.getString("absent").missing());
  EXPECT_TRUE(prefs.getBool("absent").missing());
  EXPECT_TRUE(prefs.getInt("absent").missing());
  EXPECT_TRUE(prefs.getStringList("absent").missing());
  EXPECT_EQ(prefs.getInt("absent").valueOr(42), 42);

  EXPECT_TRUE(prefs.setInt("gone", 1));
  EXPECT_TRUE(prefs.remove("gone"));
  EXPECT_TRUE(prefs.getInt("gone").missing());
  EXPECT_TRUE(prefs.remove("never-there"));
}

// A file left by an earlier run holds only text; the typed reads recover the types.
TEST(SettingsPreferences, ReadsTheTextFormsOfAnEarlierRun) {
  QTemporaryDir dir;
  const QString path = dir.filePath("prefs.ini");
  // Everything here is bare text: one=a must read as a one-item list, the quoted b,c as a single
  // item, and @Invalid() as an empty list that is present. word is neither number nor boolean, so
  // those reads fail rather than report a missing key.
  writeFile(path,
            "[General]\nflag=true\noff=false\ntotal=1099511627776\none=a\nempty=@Invalid()\n"
            "two=a, \"b,c\"\nword=abc\n");
  orvu::SettingsPreferences prefs(path);
  EXPECT_EQ(prefs.getBool("flag").valueOr(false), true);
  EXPECT_EQ(prefs.getBool("off").valueOr(true), false);
  EXPECT_EQ(prefs.getInt("total").valueOr(0), qint64(1099511627776));
  EXPECT_EQ(prefs.getStringList("one").valueOr({}), QStringList{"a"});
  EXPECT_TRUE(prefs.getStringList("empty").present());
  EXPECT_EQ(prefs.getStringList("empty").value, QStringList{});
  EXPECT_EQ(prefs.getStringList("two").valueOr({}), (QStringList{"a", "b,c"}));
  EXPECT_TRUE(prefs.getInt("word").failed());
  EXPECT_TRUE(prefs.getBool("word").failed());
}

TEST(SettingsPreferences, AWriteThatCannotReachTheDiskFails) {
  QTemporaryDir dir;
  const QString blocker = dir.filePath("file");
  writeFile(blocker, "not a directory");
  // A regular file stands where the directory should be, which stops the write even for root,
  // unlike permission bits. The setters themselves must report it, so the write cannot be put off
  // until later.
  orvu::SettingsPreferences prefs(blocker + "/prefs.ini");
  EXPECT_FALSE(prefs.setString("k", "v"));
  EXPECT_FALSE(prefs.setBool("b", true));
}

TEST(MemoryPreferences, RoundTripsAndRejectsTheWrongType) {
  orvu::MemoryPreferences prefs;
  EXPECT_TRUE(prefs.setString("s", "text"));
  EXPECT_TRUE(prefs.setBool("b", true));
  EXPECT_TRUE(prefs.setInt("i", -3));
  EXPECT_TRUE(prefs.setStringList("l", {"x", "y"}));
  EXPECT_EQ(prefs.getString("s").valueOr(""), "text");
  EXPECT_EQ(prefs.getBool("b").valueOr(false), true);
  EXPECT_EQ(prefs.getInt("i").valueOr(0), -3);
  EXPECT_EQ(prefs.getStringList("l").valueOr({}), (QStringList{"x", "y"}));
  // The in-memory store holds on to types: text asked for as a boolean or number fails, while an
  // unknown key is missing.
  EXPECT_TRUE(prefs.getBool("s").failed());
  EXPECT_TRUE(prefs.getInt("s").failed());
  EXPECT_TRUE(prefs.getString("b").failed());
  EXPECT_TRUE(prefs.getInt("missing").missing());
}

TEST(MemoryPreferences, InjectedFailuresAreReportedAndLeaveTheStoreAsItWas) {
  orvu::MemoryPreferences prefs;
  ASSERT_TRUE(prefs.setString("s", "kept"));
  ASSERT_TRUE(prefs.setInt("i", 5));

  prefs.setFailReads(true);
  EXPECT_TRUE(prefs.getString("s").failed());
  EXPECT_TRUE(prefs.getBool("s").failed());
  EXPECT_TRUE(prefs.getInt("i").failed());
  EXPECT_TRUE(prefs.getStringList("s").failed());
  // While reads fail, even an absent key reports failed and not missing.
  EXPECT_TRUE(prefs.getString("absent").failed());
  // valueOr covers failure as well as absence: -1 comes back and not the stored 5.
  EXPECT_EQ(prefs.getInt("i").valueOr(-1), -1);
  prefs.setFailReads(false);

  prefs.setFailWrites(true);
  EXPECT_FALSE(prefs.setString("s", "new"));
  EXPECT_FALSE(prefs.setBool("b", true));
  EXPECT_FALSE(prefs.setInt("i", 6));
  EXPECT_FALSE(prefs.setStringList("l", {"x"}));
  EXPECT_FALSE(prefs.remove("s"));
  prefs.setFailWrites(false);

  // Two entries, s and i: the refused writes to b and l added nothing, and the refused remove took
  // nothing away.
  EXPECT_EQ(prefs.values().size(), 2);
  EXPECT_EQ(prefs.getString("s").valueOr(""), "kept");
  EXPECT_EQ(prefs.getInt("i").valueOr(0), 5);
}

TEST(MemoryPreferences, FailuresCanTargetOneKey) {
  orvu::MemoryPreferences prefs;
  ASSERT_TRUE(prefs.setInt("a", 1));
  ASSERT_TRUE(prefs.setInt("b", 2));
  prefs.failReadsOf("a");
  prefs.failWritesOf("b");
  EXPECT_TRUE(prefs.getInt("a").failed());
  EXPECT_EQ(prefs.getInt("b").valueOr(0), 2);
  EXPECT_TRUE(prefs.setInt("a", 10));
  EXPECT_FALSE(prefs.setInt("b", 20));
  EXPECT_FALSE(prefs.remove("b"));
  // Reads and writes fail separately per key, with remove counted as a write. values() is used
  // because getInt on a would still fail.
  EXPECT_EQ(prefs.values().value("a").toLongLong(), 10);
  EXPECT_EQ(prefs.values().value("b").toLongLong(), 2);
}

// ---- HttpClient ----

class HttpClientTest : public ::testing::Test {
 protected:
  // Handlers are registered first, then the port is bound and the listening thread started. If an
  // ASSERT stops SetUp, gtest skips the test body but still calls TearDown.
  void SetUp() override {
    m_server.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 203;
      res.set_header("X-Custom-Name", "Value");
      res.set_header("X-Echo", req.get_header_value("X-Request-Id"));
      // The length is needed: the text is 2 + 1 + 5 = 8 bytes with its NUL, and without a length
      // the string would stop after 2.
      res.set_content(std::string("hi\0there", 8), "application/octet-stream");
    });
    m_server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such thing", "text/plain");
    });
    // Runs on a server thread, so what it records for the test is written under m_mutex.
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_mutex);
      m_method = req.method;
      m_body = req.body;
      m_contentType = req.get_header_value("Content-Type");
      res.set_content("got it", "text/plain");
    };
    m_server.Post("/echo", echo);
    m_server.Put("/echo", echo);
    m_server.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(m_mutex);
      // Holds the request open until TearDown sets m_release, or 5s at the longest, so the
      // client's own limit has to end the call. The predicate covers a release that came before
      // the wait.
      m_released.wait_for(lock, 5s, [this] { return m_release; });
      res.set_content("late", "text/plain");
    });
    // One request per connection: the client's idle keep-alive would hold stop() for seconds.
    m_server.set_keep_alive_max_count(1);
    m_port = m_server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(m_port, 0);
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    // stop() before the loop runs would be lost and leave the thread listening.
    for (int i = 0; i < 500 && !m_server.is_running(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(m_server.is_running());
  }

  void TearDown() override {
    {
      // Order matters: release a waiting /slow handler under the lock, wake it, stop the server,
      // then join. Without the release, stopping could last until the handler's 5s ran out.
      std::lock_guard lock(m_mutex);
      m_release = true;
    }
    m_released.notify_all();
    m_server.stop();
    // Not joinable if SetUp failed before starting the thread; destroying a joinable one would end
    // the program.
    if (m_thread.joinable()) m_thread.join();
  }

  QUrl url(const QString& path) const {
    return QUrl(QString("http://127.0.0.1:%1%2").arg(m_port).arg(path));
  }

  orvu::HttpClient m_client;
  httplib::Server m_server;
  std::thread m_thread;
  int m_port = 0;
  // Guards m_release and the three recorded strings.
  std::mutex m_mutex;
  std::condition_variable m_released;
  bool m_release = false;
  std::string m_method, m_body, m_contentType;
};

TEST_F(HttpClientTest, GetGivesStatusLowerCaseHeadersAndBodyBytes) {
  const HttpResult r =
      QCoro::waitFor(m_client.get(url("/hello"), {{"X-Request-Id", "r-17"}}, 5000ms));
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_EQ(r.status, 203);
  EXPECT_EQ(r.body, QByteArray("hi\0there", 8));
  EXPECT_EQ(r.headers.value("x-custom-name"), "Value");
  // Stored names are lower case, but header() also accepts the mixed-case spelling.
  EXPECT_EQ(r.header("X-Echo"), "r-17");
  EXPECT_EQ(r.headers.value("content-type"), "application/octet-stream");
  EXPECT_FALSE(r.headers.contains("X-Custom-Name"));
}

TEST_F(HttpClientTest, AnErrorStatusIsStillAResponse) {
  const HttpResult r = QCoro::waitFor(m_client.get(url("/missing")));
  // ok means that a response arrived; its status is judged apart.
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "no such thing");
}

TEST_F(HttpClientTest, PostAndPutBodiesReachTheServer) {
  struct Case {
    const char* method;
    orvu::HttpBody body;
    orvu::HttpHeaders headers;
    std::string expectedBody;
    std::string expectedType;
  };
  const std::string binary("\x00\xff{\n", 4);
  // With no Content-Type given, the body's type picks one: text gives text/plain, bytes give
  // application/octet-stream. A given header wins, and an empty text body is still typed.
  const Case cases[] = {
      {"POST", QString("ဗမာ text"), {}, "ဗမာ text", "text/plain; charset=utf-8"},
      {"POST",
       QByteArray(R"({"a":1})"),
       {{"Content-Type", "application/json"}},
       R"({"a":1})",
       "application/json"},
      {"PUT", QByteArray(binary.data(), 4), {}, binary, "application/octet-stream"},
      {"PUT", "", {}, "", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    const bool post = std::string(c.method) == "POST";
    const HttpResult r = QCoro::waitFor(post ? m_client.post(url("/echo"), c.headers, c.body, 5s)
                                             : m_client.put(url("/echo"), c.headers, c.body, 5s));
    ASSERT_TRUE(r.ok) << c.method << " " << r.error.toStdString();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "got it");
    // Taken only after the answer is in and dropped at the end of each pass; held across waitFor,
    // it would block the echo handler.
    std::lock_guard lock(m_mutex);
    EXPECT_EQ(m_method, c.method);
    EXPECT_EQ(m_body, c.expectedBody) << c.method;
    EXPECT_EQ(m_contentType, c.expectedType) << c.method;
  }
}

TEST_F(HttpClientTest, APassedTimeLimitAbortsTheRequest) {
  const auto start = std::chrono::steady_clock::now();
  const HttpResult r = QCoro::waitFor(m_client.get(url("/slow"), {}, 200ms));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.error.isEmpty());
  EXPECT_GE(took, 150ms);
  // Well under the handler's 5s hold, which shows that the 200ms limit ended the call.
  EXPECT_LT(took, 2s);
}

TEST_F(HttpClientTest, ARefusedConnectionIsNotOk) {
  quint16 closedPort = 0;
  {
    // Lets the system choose a free port, then closes it at the end of the block so that the
    // requests below find no listener.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    closedPort = probe.serverPort();
  }
  const QUrl target(QString("http://127.0.0.1:%1/").arg(closedPort));
  const HttpResult r = QCoro::waitFor(m_client.get(target, {}, 5s));
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.isEmpty());
  const HttpResult p = QCoro::waitFor(m_client.post(target, {}, "x"));
  EXPECT_FALSE(p.ok);
}

TEST_F(HttpClientTest, AnInvalidUrlIsNotOk) {
  // Parses as a relative path with no scheme or host, so there is nothing to connect to.
  const HttpResult r = QCoro::waitFor(m_client.get(QUrl("not a url"), {}, 1s));
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.isEmpty());
}

// ---- AppSettings ----

TEST(AppSettings, CompiledDefaults) {
  const orvu::AppSettings s = orvu::AppSettings::compiled();
  EXPECT_EQ(s.connectivityCheckBaseUrl, "https://www.gstatic.com");
  EXPECT_EQ(s.geoIpFallbackBaseUrl, "http://ip-api.com");
  EXPECT_EQ(s.flagImageBaseUrl, "https://flagcdn.com");
  EXPECT_EQ(s.warpApiBaseUrl, "https://api.cloudflareclient.com");
  EXPECT_EQ(s.warpDefaultEndpoint, "engage.cloudflareclient.com:2408");
  EXPECT_EQ(s.warpPeerPublicKey, "bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo=");
  // The provider's own values stay placeholders until the provider sets them.
  EXPECT_EQ(s.backendBaseUrl, "https://backend.invalid");
  EXPECT_EQ(s.productSiteBaseUrl, "https://product.invalid");
  // Only the length is fixed, so the letter itself may change.
  EXPECT_EQ(s.pairingCodeLetter.size(), 1);
}

TEST(AppSettings, EnvironmentNames) {
  const std::pair<const char16_t*, const char*> cases[] = {
      {u"backendBaseUrl", "ORVU_BACKEND_BASE_URL"},
      {u"warpApiBaseUrl", "ORVU_WARP_API_BASE_URL"},
      {u"geoIpPrimaryBaseUrl", "ORVU_GEO_IP_PRIMARY_BASE_URL"},
      {u"pairingCodeLetter", "ORVU_PAIRING_CODE_LETTER"},
  };
  // The rule is the prefix ORVU_, an underscore before each capital, then upper case throughout,
  // so geoIp becomes GEO_IP.
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(orvu::AppSettings::environmentName(QStringView(name)), expected);
  }
}

TEST(AppSettings, EnvironmentOverridesOnlyTheVariablesThatAreSet) {
  qputenv("ORVU_WARP_API_BASE_URL", "http://127.0.0.1:9");
  qputenv("ORVU_BACKEND_BASE_URL", "http://127.0.0.1:10");
  qputenv("ORVU_BOT_USER_NAME", "");
  const orvu::AppSettings s = orvu::AppSettings::load();
  // The environment belongs to the whole process, so the variables go right after load(), before
  // the checks, and do not reach later tests.
  qunsetenv("ORVU_WARP_API_BASE_URL");
  qunsetenv("ORVU_BACKEND_BASE_URL");
  qunsetenv("ORVU_BOT_USER_NAME");

  const orvu::AppSettings compiled = orvu::AppSettings::compiled();
  EXPECT_EQ(s.warpApiBaseUrl, "http://127.0.0.1:9");
  EXPECT_EQ(s.backendBaseUrl, "http://127.0.0.1:10");
  EXPECT_EQ(s.botUserName, compiled.botUserName);
  EXPECT_EQ(s.warpDefaultEndpoint, compiled.warpDefaultEndpoint);
  // load() reads the environment anew: once the variable is unset, the compiled value is back.
  EXPECT_EQ(orvu::AppSettings::load().warpApiBaseUrl, compiled.warpApiBaseUrl);
}

}  // namespace
