// The controller with 10,000 servers: a subscription import from the call to
// its notification (a local HTTP answer, pings that return at once), the
// server list of the current protocol, a ping refresh, and whether a
// notification copies the key list.
//
//   orvu_controller_bench [RUNS]   (default 15)
#include <httplib.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller_graph.h"
#include "core/key_parser.h"
#include "platform/http_client.h"
#include "platform/preferences.h"
#include "support/fake_engine.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kServers = 10000;

double msSince(Clock::time_point start, Clock::time_point end = Clock::now()) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// 10,000 distinct vless servers on documentation addresses: nothing connects
// to them, the pings above are not real.
std::string subscriptionBody() {
  std::string body;
  for (int i = 0; i < kServers; ++i) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "vless://%08x-1b2c-4d5e-8f90-123456789abc@203.0.113.%d:%d?type=ws&security=tls&"
                  "path=%%2Fws&host=cdn.example.com#Node%%20%d\n",
                  i, i % 250 + 1, 10000 + i % 50000, i);
    body += line;
  }
  return body;
}

class SubscriptionServer {
 public:
  SubscriptionServer() : m_body(subscriptionBody()) {
    m_server.Get("/feed", [this](const httplib::Request&, httplib::Response& res) {
      ++m_hits;
      res.set_header("Subscription-Userinfo", "upload=1; download=2; total=1073741824; expire=0");
      // Not text/*: cpp-httplib would brotli-compress it for Qt, whose
      // requests accept br, and that costs the server seconds per answer.
      res.set_content(m_body, "application/octet-stream");
    });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~SubscriptionServer() {
    m_server.stop();
    m_thread.join();
  }
  QString url() const { return QStringLiteral("http://127.0.0.1:%1/feed").arg(m_port); }
  int hits() const { return m_hits; }
  size_t bodySize() const { return m_body.size(); }

 private:
  std::string m_body;
  httplib::Server m_server;
  int m_port = 0;
  std::atomic<int> m_hits{0};
  std::thread m_thread;
};

orvu::AppSettings loopbackSettings() {
  orvu::AppSettings s;
  // No provider label: the import never asks the backend.
  for (QString* url :
       {&s.backendBaseUrl, &s.connectivityCheckBaseUrl, &s.geoIpPrimaryBaseUrl,
        &s.geoIpFallbackBaseUrl, &s.warpApiBaseUrl, &s.productSiteBaseUrl, &s.flagImageBaseUrl}) {
    *url = QStringLiteral("http://127.0.0.1:1");
  }
  return s;
}

// A controller with its store, counting its notifications.
struct Rig {
  explicit Rig(orvu::HttpClient& http)
      : graph({.prefs = prefs,
               .settings = loopbackSettings(),
               .engine = quietEngine(),
               .http = &http}),
        controller(graph.controller()) {
    QObject::connect(&controller, &orvu::VpnController::changed, [this] {
      ++notifications;
      if (onChanged) onChanged();
    });
  }

  // Pings answer at once and go unrecorded, so only the controller's own
  // work is measured; the subscription is fetched by the app's fetcher.
  static std::unique_ptr<FakeEngine> quietEngine() {
    auto engine = std::make_unique<FakeEngine>();
    engine->unlistedPing = 42;
    engine->recordCalls = false;
    return engine;
  }

  orvu::MemoryPreferences prefs;
  orvu::ControllerGraph graph;
  orvu::VpnController& controller;
  int notifications = 0;
  std::function<void()> onChanged;
};

void spinUntil(const std::function<bool()>& done) {
  while (!done()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::usleep(100);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(const char* name, const std::vector<double>& ms, double targetMs) {
  const double m = median(ms);
  std::printf("%-46s median %9.3f ms  min %9.3f  max %9.3f  (%zu runs; target < %g ms: %s)\n", name,
              m, *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()),
              ms.size(), targetMs, m < targetMs ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QLoggingCategory::setFilterRules(QStringLiteral("default.info=false"));
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;

  SubscriptionServer server;
  orvu::HttpClient http;
  std::printf("subscription: %d servers, %zu bytes, served from 127.0.0.1\n", kServers,
              server.bodySize());

  // The two parts of the import outside the controller, for reference.
  std::vector<double> getMs;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const orvu::HttpResult r = QCoro::waitFor(http.get(QUrl(server.url())));
    getMs.push_back(msSince(start));
    if (!r.ok) return 1;
  }
  report("reference: the GET alone", getMs, 100);
  std::vector<double> parseMs;
  const std::string body = subscriptionBody();
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const std::vector<orvu::VpnServer> servers = orvu::KeyParser::parseSubscriptionBody(body);
    parseMs.push_back(msSince(start));
  }
  report("reference: parsing the body alone", parseMs, 100);

  std::vector<double> importMs, pingsMs, listMs, copyMs;
  size_t copies = 0, notificationsChecked = 0;
  for (int i = 0; i < runs; ++i) {
    Rig rig(http);
    const int hitsBefore = server.hits();

    // (a) From the call to the import's own notification; the pings, which
    // the import starts after that, are not part of it.
    Clock::time_point notified{};
    rig.onChanged = [&] {
      if (notified == Clock::time_point{}) notified = Clock::now();
    };
    const auto start = Clock::now();
    const bool imported = QCoro::waitFor(rig.controller.keys().importFromRaw(server.url()));
    if (!imported || rig.controller.keys().keys().size() != 1 ||
        rig.controller.keys().keys().front().servers.size() != kServers ||
        notified == Clock::time_point{}) {
      std::fprintf(stderr, "import failed\n");
      return 1;
    }
    importMs.push_back(msSince(start, notified));
    // The usage fetch the import started ends before the controller goes.
    spinUntil([&] {
      return server.hits() >= hitsBefore + 2 &&
             rig.controller.usage().hasQuota(rig.controller.keys().selectedKey());
    });

    // (c) A notification hands out the list itself: the same vector and the
    // same server storage before, during and after it.
    const std::vector<orvu::VpnKey>* list = &rig.controller.keys().keys();
    const orvu::VpnKey* keysData = list->data();
    const orvu::VpnServer* serversData = list->front().servers.data();
    rig.onChanged = [&] {
      const std::vector<orvu::VpnKey>& seen = rig.controller.keys().keys();
      ++notificationsChecked;
      if (&seen != list || seen.data() != keysData) ++copies;
    };
    rig.controller.settings().setFragment(!rig.controller.settings().fragment());

    // A ping refresh over every server, pings answering at once; it notifies
    // once at the end, again without copying.
    const auto pingStart = Clock::now();
    QCoro::waitFor(rig.controller.keys().refreshPings());
    pingsMs.push_back(msSince(pingStart));
    if (list->front().servers.data() != serversData) ++copies;
    rig.onChanged = nullptr;

    // (b) The servers offered under the current protocol.
    for (int k = 0; k < 20; ++k) {
      const auto listStart = Clock::now();
      const std::vector<orvu::VpnServer> offered = rig.controller.keys().serversForProtocol();
      listMs.push_back(msSince(listStart));
      if (offered.size() != kServers) {
        std::fprintf(stderr, "serversForProtocol gave %zu servers\n", offered.size());
        return 1;
      }
      // Baseline: a plain copy of the same servers.
      const auto copyStart = Clock::now();
      const std::vector<orvu::VpnServer> copied = rig.controller.keys().keys().front().servers;
      copyMs.push_back(msSince(copyStart));
      if (copied.size() != kServers) return 1;
    }
  }

  report("(a) importFromRaw(url) to its notification", importMs, 100);
  report("(b) serversForProtocol()", listMs, 1);
  report("reference: copying the server vector", copyMs, 1);
  std::printf("%-46s median %9.3f ms  (%d runs, after the notification)\n",
              "refreshPings() with instant pings", median(pingsMs), runs);
  std::printf("(c) notifications checked: %zu, key list copies seen: %zu (keys() is %s)\n",
              notificationsChecked, copies, copies == 0 ? "the list itself" : "COPIED");
  std::printf("RESULT import_10k %.3f ms\nRESULT parse_body_10k %.3f ms\n", median(importMs),
              median(parseMs));
  std::printf("RESULT servers_for_protocol_10k %.3f ms\nRESULT copy_servers_10k %.3f ms\n",
              median(listMs), median(copyMs));
  return 0;
}
