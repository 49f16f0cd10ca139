/*
 * Drives the app's object graph and its QML window through a fixed series of scenes and saves each
 * as a PNG. The service addresses it overrides point to a loopback HTTP responder, whose answers
 * depend on a shared ProviderState, and a scripted engine takes the place of the tunnel.
 * runShowcase starts the event loop and Showcase::run does the rest: it builds the graph, then
 * changes the provider's state or the engine's outcome, acts through controllers or QML methods,
 * and takes the picture. Scenes build on what earlier ones left behind (keys, selection, open
 * pages), so their order matters. A failed step is remembered and turns the exit code to 1, but
 * the later scenes are still drawn.
 */
#include "showcase.h"

#include <QBuffer>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QDateTime>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <map>

#include "app_graph.h"
#include "platform/preferences.h"
#include "services/kill_switch_setting.h"
#include "services/lang.h"
#include "ui/app_window.h"

namespace orvu {

namespace {

// Starts as an empty 200 answer in JSON, so a route in provider() sets only what differs.
struct Reply {
  int status = 200;
  QByteArray contentType = "application/json";
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;
};

// A small HTTP/1.1 responder on 127.0.0.1: one request per connection.
class LoopbackServer : public QObject {
 public:
  using Handler = std::function<Reply(const QByteArray& path)>;

  explicit LoopbackServer(Handler handler) : m_handler(std::move(handler)) {
    // Port 0 lets the system pick a free port, so runs side by side do not collide; base() reads
    // the chosen port back.
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
      // One signal may stand for several waiting connections, so the queue is emptied each time.
      while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
      }
    });
  }
  // Has no trailing slash: callers append paths such as "/sub/alpha".
  QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

 private:
  void serve(QTcpSocket* socket) {
    // A request may arrive in pieces, so its bytes are gathered per socket until the blank line
    // that ends the headers. Only the request line is used; a request body is not looked at.
    QByteArray& buffer = m_pending[socket];
    buffer += socket->readAll();
    if (!buffer.contains("\r\n\r\n")) return;
    const QByteArray line = buffer.left(buffer.indexOf("\r\n"));
    // `buffer` refers into m_pending and is gone after this, which is why the request line was
    // copied out first.
    m_pending.remove(socket);
    // "GET /sub/alpha HTTP/1.1" splits into three parts and the second is the path; a line without
    // one is answered as "/".
    const QList<QByteArray> parts = line.split(' ');
    const Reply reply = m_handler(parts.size() > 1 ? parts[1] : QByteArray("/"));
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\nConnection: close\r\n";
    out += "Content-Type: " + reply.contentType + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    // The length counts bytes, not characters, which matters for the Burmese text and the flags in
    // the bodies.
    out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n" + reply.body;
    socket->write(out);
    // Closes only after the queued bytes have been written, so the answer is not cut short.
    socket->disconnectFromHost();
  }

  Handler m_handler;
  QTcpServer m_server;
  QHash<QTcpSocket*, QByteArray> m_pending;
};

// An engine whose starts succeed, fail or wait as the scene asks, with fixed
// latencies; nothing leaves the machine. Its block follows the kill switch the
// latest start asked for, as the service's does.
class ScriptedEngine : public ConnectionEngine {
 public:
  // connect finishes the start at once, fail ends it in an error, and hold leaves the status at
  // connecting until the scene calls release().
  enum class Outcome { connect, fail, hold };
  Outcome outcome = Outcome::connect;
  // Why a failing start fails.
  ConnectFailure failure{ConnectError::serviceFailed, QStringLiteral("the core did not start"), {}};

  // Completes a start, either from run() or from a scene that held it. The block is set before the
  // signal, so a slot called by statusChanged already finds the new value.
  void release() {
    setBlockEngaged(m_blockAsked);
    emit statusChanged(VpnStatus::connected);
  }

  // The server is ignored: `outcome` alone decides how the start ends, and startRaw shares the
  // same run().
  QCoro::Task<StartResult> start(VpnServer, ConnectOptions options) override {
    StartResult r = co_await run(options.killSwitch);
    co_return r;
  }
  QCoro::Task<StartResult> startRaw(std::string, std::string, ConnectOptions options) override {
    StartResult r = co_await run(options.killSwitch);
    co_return r;
  }
  QCoro::Task<> stop() override {
    setBlockEngaged(false);
    emit statusChanged(VpnStatus::disconnected);
    co_return;
  }
  QCoro::Task<bool> isTunnelActive() override { co_return false; }
  qint64 totalTrafficBytes() override { return 0; }
  QCoro::Task<int> ping(VpnServer server) override {
    // Stable figures that cover every signal level.
    static const int kLatencies[] = {48, 96, 162, 71, 118};
    // The index comes from the id's hash, so a server keeps its figure from one refresh to the
    // next. The 5 must match the table's length.
    co_return kLatencies[qHash(QString::fromStdString(server.id)) % 5];
  }

 private:
  // Plays one start. With hold it returns a default result while the status still says connecting,
  // so the end is told only by the later statusChanged.
  QCoro::Task<StartResult> run(bool killSwitch) {
    m_blockAsked = killSwitch;
    emit statusChanged(VpnStatus::connecting);
    if (outcome == Outcome::fail) {
      // A failed start applies the block too, which is what the blocked scene shows. Block and
      // failure are both set before the error status goes out, so its listeners can read them.
      setBlockEngaged(m_blockAsked);
      setFailure(failure);
      emit statusChanged(VpnStatus::error);
      co_return StartResult::failed(failure);
    }
    if (outcome == Outcome::connect) release();
    co_return StartResult{};
  }

  // The kill switch asked for by the latest start, kept so that release() can still apply it after
  // a hold.
  bool m_blockAsked = false;
};

// Builds a share link in which only the host and the name vary. The name is percent-encoded
// because it goes after the "#": "SG Singapore" becomes "SG%20Singapore".
QByteArray vless(const char* host, const char* name) {
  return QByteArray("vless://0b6f1f1e-6a40-4b4e-9d55-2f6a0c1d9e01@") + host +
         ":443?security=reality&type=tcp&sni=www.example.com&pbk="
         "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBLjQhRo&sid=6ba85179#" +
         QUrl::toPercentEncoding(name);
}

// Placeholder flags: three stripes in colours taken from the code, so flag
// boxes show without an outside image service.
QByteArray flagPng(const QByteArray& code) {
  QImage image(80, 60, QImage::Format_RGB32);
  // Each stripe takes its hue from the hash shifted by 0, 8 or 16 bits, modulo 360. A hash of 1000
  // would give the hues 280, 3 and 0. The same code gives the same flag within a run.
  const uint h = qHash(code);
  QPainter p(&image);
  for (int i = 0; i < 3; ++i)
    p.fillRect(0, i * 20, 80, 20, QColor::fromHsv(int((h >> (i * 8)) % 360), 150, 220));
  // Painting has to be over before the image is encoded.
  p.end();
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return png;
}

// What the provider answers; a scene may end the main plan.
struct ProviderState {
  // Only the reminder's text depends on it; the other answers are the same in both languages.
  QString lang;
  // While set, /sub/alpha is refused with 403, as /sub/ended is at all times.
  bool alphaEnded = false;
  bool remind = false;
  // While set, the package list answers 502, for the plans page's error scene.
  bool packagesFail = false;
  // While off, the list is empty but the unread count is 7; once on, inboxReply() gives four
  // messages, two of them unread.
  bool inboxItems = false;
};

// ISO time `minutesAgo` before now, as the provider writes it.
QByteArray isoAgo(qint64 minutesAgo) {
  // Counted back from now, so a message keeps its age whenever the run takes place: isoAgo(3 *
  // 1440) is three days ago, at 1440 minutes a day.
  return QDateTime::currentDateTimeUtc()
      .addSecs(-minutesAgo * 60)
      .toString(Qt::ISODateWithMs)
      .toUtf8();
}

// Covers the language cases: texts in both languages, English only with empty main fields, and
// Burmese only without the English fields. The two newest have no "readAt", which agrees with
// "unread": 2; keep the two in step.
QByteArray inboxReply() {
  return R"({"unread": 2, "items": [
    {"id": 41, "kind": "expiry", "lang": "both", "title": "သင့်အစီအစဉ် ၃ ရက်အတွင်း ကုန်ဆုံးမည်",
     "body": "သက်တမ်းတိုးရန် Packages သို့ သွားပါ။", "titleEn": "Your plan ends in 3 days",
     "bodyEn": "Renew from Packages to stay connected.", "createdAt": ")" +
         isoAgo(25) + R"("},
    {"id": 40, "kind": "data", "lang": "en", "title": "", "body": "",
     "titleEn": "Data low", "bodyEn": "You have 4.2 GB left of 50 GB.", "createdAt": ")" +
         isoAgo(190) + R"("},
    {"id": 39, "kind": "admin", "lang": "both", "title": "ဆာဗာအသစ်များ",
     "body": "ဂျပန်နှင့် စင်္ကာပူ ဆာဗာအသစ်များ ထည့်ပြီးပါပြီ။", "titleEn": "New servers",
     "bodyEn": "New servers in Japan and Singapore are live.",
     "link": "https://example.com/news", "linkLabel": "အသေးစိတ်", "linkLabelEn": "Read more",
     "createdAt": ")" +
         isoAgo(3 * 1440) + R"(", "readAt": ")" + isoAgo(1440) + R"("},
    {"id": 38, "kind": "admin", "lang": "my", "title": "", "body": "ကျေးဇူးတင်ပါသည်။",
     "createdAt": ")" +
         isoAgo(12 * 1440) + R"(", "readAt": ")" + isoAgo(11 * 1440) + R"("}
  ]})";
}

// Routes by path prefix, and the first match wins. All the overridden service addresses share one
// base, so the path is the only thing that tells the services apart. An unknown path falls through
// to the geo-IP answer with status 200.
Reply provider(const QByteArray& path, const ProviderState& state) {
  Reply r;
  const QString& lang = state.lang;
  // A plan that has ended: the subscription is refused.
  if (path.startsWith("/sub/ended") || (path.startsWith("/sub/alpha") && state.alphaEnded)) {
    r.status = 403;
    r.contentType = "text/plain";
    return r;
  }
  if (path.startsWith("/sub/alpha")) {
    // Expiry is 21 days from now, and the sizes in the header are bytes: 1.2 GiB up plus 12 GiB
    // down, so 13.2 GiB used of 50 GiB.
    const qint64 expire = QDateTime::currentSecsSinceEpoch() + 21 * 86400;
    r.contentType = "text/plain";
    r.headers = {{"subscription-userinfo",
                  "upload=1288490188; download=12884901888; total=53687091200; expire=" +
                      QByteArray::number(expire)},
                 {"profile-title", "base64:T3J2dSBHb2xk"}};  // "Orvu Gold"
    // The links are joined by newlines and the whole list is encoded as Base64, a common form for
    // a subscription body.
    r.body = (vless("203.0.113.21", "SG Singapore") + "\n" + vless("203.0.113.22", "JP Tokyo") +
              "\n" + vless("203.0.113.23", "DE Frankfurt"))
                 .toBase64();
    return r;
  }
  if (path.startsWith("/app/servers/")) {
    // Mixes free, open and locked servers. Japan has two entries, so the scene that expands that
    // country has more than one row to show.
    r.body = R"({"current": 2, "servers": [
      {"id": 1, "name": "Free · Singapore", "country": "Singapore", "flag": "🇸🇬", "free": true, "locked": false},
      {"id": 2, "name": "Free · Thailand", "country": "Thailand", "flag": "🇹🇭", "free": true, "locked": false},
      {"id": 3, "name": "Tokyo 1", "country": "Japan", "flag": "🇯🇵", "free": false, "locked": false},
      {"id": 4, "name": "Osaka", "country": "Japan", "flag": "🇯🇵", "free": false, "locked": false},
      {"id": 5, "name": "Frankfurt", "country": "Germany", "flag": "🇩🇪", "free": false, "locked": true},
      {"id": 6, "name": "Los Angeles", "country": "United States", "flag": "🇺🇸", "free": false, "locked": true},
      {"id": 7, "name": "New York", "country": "United States", "flag": "🇺🇸", "free": false, "locked": true}
    ]})";
    return r;
  }
  if (path.startsWith("/app/remind/")) {
    if (!state.remind) {
      r.body = R"({"show": false})";
      return r;
    }
    r.body =
        lang == u"my"
            ? R"({"show": true, "text": "သင့်အစီအစဉ် *၃ ရက်* အတွင်း ကုန်ဆုံးပါမည်"})"
            : R"({"show": true, "text": "Your plan ends in *3 days* — renew to stay connected"})";
    return r;
  }
  if (path.startsWith("/app/inbox/")) {
    r.body = state.inboxItems ? inboxReply() : QByteArray(R"({"items": [], "unread": 7})");
    return r;
  }
  if (path.startsWith("/app/packages/")) {
    if (state.packagesFail) {
      r.status = 502;
      r.body = "{}";
      return r;
    }
    // Showcase::run writes the same payment accounts out again for the pay page, so a change here
    // belongs there too.
    r.body = R"({"packages": [
      {"id": 11, "name": "Silver 30", "category": "vpn", "priceMmk": 5000, "gb": 50, "days": 30},
      {"id": 12, "name": "Gold 30", "category": "vpn", "priceMmk": 9000, "gb": 150, "days": 30},
      {"id": 13, "name": "Diamond 30", "category": "vpn", "priceMmk": 15000, "gb": 400, "days": 30},
      {"id": 21, "name": "Silver 90", "category": "vpn", "priceMmk": 13500, "gb": 150, "days": 90},
      {"id": 22, "name": "Gold 90", "category": "vpn", "priceMmk": 24000, "gb": 450, "days": 90},
      {"id": 31, "name": "Diamond 365", "category": "vpn", "priceMmk": 150000, "gb": 5000, "days": 365}
    ], "payAccounts": {
      "KBZPay": {"phone": "09 7700 12345", "name": "Orvu Co., Ltd.", "note": "Write your key name in the note"},
      "WavePay": {"phone": "", "name": "", "note": ""}
    }})";
    return r;
  }
  if (path.startsWith("/v0a1922/reg")) {
    // A WARP registration, with documentation addresses only.
    r.body = R"({"id": "device-1", "token": "token-1", "account": {"license": ""},
      "config": {"client_id": "AQID", "peers": [{"public_key": "bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo=",
        "endpoint": {"host": "192.0.2.10:2408"}}],
        "interface": {"addresses": {"v4": "172.16.0.2", "v6": "2001:db8::2"}}}})";
    return r;
  }
  if (path.startsWith("/w80/")) {
    r.contentType = "image/png";
    // "/w80/" is five characters long, so "/w80/sg.png" gives "sg".
    r.body = flagPng(path.mid(5, 2));
    return r;
  }
  if (path.startsWith("/generate_204")) {
    r.status = 204;
    return r;
  }
  // The geo-IP lookup of the connected server.
  r.body = R"({"country_code": "SG", "country": "Singapore"})";
  return r;
}

// One run of the scenes. shot() waits with settle() and then saves with capture(); find() and
// call() reach into the QML objects. These helpers, settle() aside, need m_window, which is null
// until run() has loaded it.
class Showcase {
 public:
  Showcase(QString dir, QString lang) : m_dir(std::move(dir)), m_lang(std::move(lang)) {}

  QCoro::Task<int> run();

 private:
  // Waits without blocking: the event loop keeps turning, so animations, timers and the loopback
  // server go on meanwhile.
  QCoro::Task<> settle(int ms = 450) {
    QTimer t;
    t.setSingleShot(true);
    t.start(ms);
    co_await t;
  }
  // The screen at rest: grabbed again until two grabs agree, so a fade caught
  // part-way does not make two runs differ. A scene that never rests (the
  // spinner, the pulse) is taken as its last grab.
  QCoro::Task<> capture(QString name) {
    QImage image = m_window->grabWindow();
    // At most eight further grabs 80 ms apart, so an unresting scene costs about 640 ms plus the
    // grabbing. A null grab skips the loop and is counted as a failure below.
    for (int i = 0; i < 8 && !image.isNull(); ++i) {
      co_await settle(80);
      QImage again = m_window->grabWindow();
      const bool resting = again == image;
      image = std::move(again);
      if (resting) break;
    }
    const QString path = QDir(m_dir).filePath(name + QStringLiteral(".png"));
    const bool ok = !image.isNull() && image.save(path);
    std::fprintf(stderr, "%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    // Noted rather than thrown, so the remaining scenes are still drawn and only the exit code
    // tells.
    if (!ok) m_failed = true;
  }
  // The screen once the last step has had its time to show.
  QCoro::Task<> shot(QString name, int ms = 450) {
    co_await settle(ms);
    co_await capture(std::move(name));
  }
  // Pushes a page on the root stack, as a button would.
  void pushPage(const QString& screen, const QVariantMap& props = {}) {
    // An empty map still makes a valid QVariant, so call() passes two arguments to pushScreen with
    // or without `props`.
    call(m_window, "pushScreen", screen, props);
  }
  // Looks the object up by its QML objectName and returns null when there is none, which call()
  // reports. Renaming one in QML therefore fails the run.
  QObject* find(const char* objectName) const {
    return m_window->findChild<QObject*>(QString::fromLatin1(objectName));
  }
  // Invokes a QML method or signal by name. The last valid QVariant decides how many arguments are
  // passed, because invokeMethod needs a matching parameter list: "close" gets none, while
  // askRemove with an id and a name gets two.
  void call(QObject* target, const char* method, QVariant arg = {}, QVariant arg2 = {},
            QVariant arg3 = {}) {
    if (!target) {
      std::fprintf(stderr, "showcase: no object for %s\n", method);
      m_failed = true;
      return;
    }
    const bool ok =
        arg3.isValid() ? QMetaObject::invokeMethod(target, method, Q_ARG(QVariant, arg),
                                                   Q_ARG(QVariant, arg2), Q_ARG(QVariant, arg3))
        : arg2.isValid()
            ? QMetaObject::invokeMethod(target, method, Q_ARG(QVariant, arg), Q_ARG(QVariant, arg2))
        : arg.isValid() ? QMetaObject::invokeMethod(target, method, Q_ARG(QVariant, arg))
                        : QMetaObject::invokeMethod(target, method);
    if (!ok) {
      std::fprintf(stderr, "showcase: %s could not be called\n", method);
      m_failed = true;
    }
  }

  QString m_dir, m_lang;
  QQuickWindow* m_window = nullptr;
  // Never cleared once set; run() turns it into the exit code.
  bool m_failed = false;
};

QCoro::Task<int> Showcase::run() {
  if (!QDir().mkpath(m_dir)) {
    std::fprintf(stderr, "showcase: cannot create %s\n", qPrintable(m_dir));
    co_return 1;
  }
  // Declared ahead of the server, whose handler refers to it, so it outlives the server. The four
  // switches start off.
  ProviderState state{m_lang};
  // The handler reads `state` afresh for each request, so a scene that changes a switch affects
  // the next request on.
  LoopbackServer server([&state](const QByteArray& path) { return provider(path, state); });
  AppSettings settings = AppSettings::load();
  for (QString* url :
       {&settings.backendBaseUrl, &settings.connectivityCheckBaseUrl, &settings.geoIpPrimaryBaseUrl,
        &settings.geoIpFallbackBaseUrl, &settings.warpApiBaseUrl, &settings.flagImageBaseUrl})
    *url = server.base();

  MemoryPreferences prefs;
  // Stored before Lang loads its choice from the same preferences below.
  prefs.setString(QStringLiteral("app_lang"), m_lang);
  // So the connected home and the settings show the block.
  saveKillSwitch(prefs, true);
  Lang::I().setBotUserName(settings.botUserName);
  Lang::I().load(prefs);

  auto scripted = std::make_unique<ScriptedEngine>();
  // Ownership moves into the graph below; this reference lets the scenes go on steering the engine
  // while the graph lives.
  ScriptedEngine& engine = *scripted;
  // Never Wi-Fi: nothing connects by itself.
  struct NoConnectivity : ConnectivitySource {
    std::optional<bool> wifiNow() override { return false; }
  };
  // No grace for early failures: the failed connect shows as one at once.
  ControllerTimings timings;
  timings.grace = std::chrono::seconds(0);
  AppGraph graph({.prefs = prefs,
                  .settings = settings,
                  .engine = std::move(scripted),
                  .connectivity = std::make_unique<NoConnectivity>(),
                  .timings = timings});
  VpnController& controller = graph.controller();
  InboxService& inbox = graph.inbox();
  AppModel& model = graph.model();
  RootShell& shell = graph.shell();
  // Nothing is launched from a screenshot run.
  model.setUrlOpener([](const QString&) { return false; });
  // Done before the window is loaded, so its QML can find these objects from the start.
  graph.provideToQml();

  QQmlApplicationEngine qml;
  QStringList messages;
  // Without a window there is nothing to draw, so this failure ends the run at once, after
  // printing what QML reported.
  m_window = loadAppWindow(qml, &messages);
  if (!m_window) {
    for (const QString& m : messages) std::fprintf(stderr, "%s\n", qPrintable(m));
    co_return 1;
  }
  QObject* root = m_window;

  // Before the stored keys are read.
  co_await shot(QStringLiteral("home_loading"));

  // Nothing has been imported yet, so the next scenes show the pages without a key.
  co_await controller.loadPersisted();
  co_await shot(QStringLiteral("home_no_key"));
  shell.chooseTab(RootShell::KeysTab);
  co_await shot(QStringLiteral("keys_empty"));
  shell.chooseTab(RootShell::AccountTab);
  co_await shot(QStringLiteral("account_guest"));
  pushPage(QStringLiteral("InboxScreen"));
  co_await shot(QStringLiteral("inbox_need_key"));
  call(root, "popScreen");
  shell.chooseTab(RootShell::HomeTab);

  // The subscription goes in first because it is picked up as front() below. The single links that
  // follow give the lists a second protocol and keys that are not subscriptions.
  co_await controller.keys().importFromRaw(server.base() + QStringLiteral("/sub/alpha"));
  co_await controller.keys().importFromRaw(QString::fromUtf8(vless("203.0.113.31", "TH Bangkok")));
  co_await controller.keys().importFromRaw(
      QString::fromUtf8(vless("203.0.113.32", "HK Hong Kong")));
  co_await controller.keys().importFromRaw(QStringLiteral(
      "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzZWNyZXQ@203.0.113.41:8388#MY%20Kuala%20Lumpur"));
  co_await controller.keys().refreshPings();
  // A copy, since it is selected again later, after keys have been added, refreshed and removed.
  const VpnKey subscriptionKey = controller.keys().keys().front();
  co_await controller.selectKey(subscriptionKey);
  co_await shot(QStringLiteral("home_disconnected"));

  // With the start held, the status stays at connecting for as long as the picture takes.
  engine.outcome = ScriptedEngine::Outcome::hold;
  model.session().toggle();
  co_await shot(QStringLiteral("home_connecting"));

  // The connect measures the latency itself once the start returns.
  engine.release();
  // The scripted engine counts no traffic itself, so the scene reports 48 MiB by hand.
  emit engine.trafficChanged(48 * 1024 * 1024);
  // Waits longer than the usual 450 ms, as the measured latency has to arrive too.
  co_await shot(QStringLiteral("home_connected"), 1600);

  co_await controller.session().disconnectTunnel();
  engine.outcome = ScriptedEngine::Outcome::fail;
  // A failure without the kill switch, then one that leaves the block engaged.
  for (bool killSwitch : {false, true}) {
    // The switch was stored as on at the start, so the first pass has to turn it off explicitly.
    co_await controller.setKillSwitch(killSwitch);
    // The controller tries once more before it reports the failure.
    co_await controller.session().connectTunnel();
    // Polls for up to about two seconds (100 times 20 ms). If the error never comes, the picture
    // is taken anyway with whatever the window shows.
    for (int i = 0; i < 100 && controller.session().status() != VpnStatus::error; ++i)
      co_await settle(20);
    co_await shot(killSwitch ? QStringLiteral("home_blocked") : QStringLiteral("home_error"));
    co_await controller.session().disconnectTunnel();
  }
  // Off again, so the scenes below show the failure itself and not the block.
  co_await controller.setKillSwitch(false);
  // The main kinds, each with the service's own words behind "Details".
  const std::pair<const char*, ConnectFailure> kinds[] = {
      {"home_error_service",
       {ConnectError::serviceNotRunning, ServiceEngine::kServiceNotRunning, {}}},
      {"home_error_core_missing",
       {ConnectError::coreMissing,
        QStringLiteral("xray.exe not found \u2014 expected it in C:\\Program Files\\Orvu "
                       "VPN\\xray"),
        {}}},
      {"home_error_core_exited",
       {ConnectError::coreExited, QStringLiteral("xray exited during startup"),
        QStringLiteral("Failed to start: main: failed to load config files: "
                       "[C:\\ProgramData\\OrvuVPN\\xray-config.json] > infra/conf: unknown "
                       "transport protocol: splithttp")}},
      {"home_error_config",
       {ConnectError::configRefused,
        QStringLiteral("config rejected: outbound 0: protocol \"freedom\" is not allowed"),
        {}}},
  };
  for (const auto& [scene, failure] : kinds) {
    // The outcome is still fail from the scenes above; only the reason changes, and it has to be
    // set before the connect that reports it.
    engine.failure = failure;
    co_await controller.session().connectTunnel();
    for (int i = 0; i < 100 && controller.session().status() != VpnStatus::error; ++i)
      co_await settle(20);
    co_await shot(QString::fromLatin1(scene));
    // Only this failure carries a separate detail text, so its sheet is the one worth opening.
    if (failure.kind == ConnectError::coreExited) {
      // Emits the button's own signal by name, which runs its handler without a mouse event.
      call(find("failureDetailsButton"), "clicked");
      co_await shot(QStringLiteral("home_error_details"), 400);
      call(find("failureSheet"), "close");
      co_await settle(300);
    }
    co_await controller.session().disconnectTunnel();
  }
  // Puts the engine's initial script back, so a start from here on would succeed.
  engine.failure =
      ConnectFailure{ConnectError::serviceFailed, QStringLiteral("the core did not start"), {}};
  engine.outcome = ScriptedEngine::Outcome::connect;

  // Switched on before the fetch, so the answer carries the banner's text.
  state.remind = true;
  co_await controller.provider().fetchRemind();
  co_await inbox.refresh();
  co_await shot(QStringLiteral("home_renew_banner"));

  // The selected plan ends: its subscription is refused at the next refresh.
  state.alphaEnded = true;
  co_await controller.keys().updateSubscriptions();
  co_await shot(QStringLiteral("home_plan_ended"));

  // A key whose plan had ended when it was added, next to the others.
  co_await controller.keys().importFromRaw(server.base() + QStringLiteral("/sub/ended"));
  shell.chooseTab(RootShell::KeysTab);
  co_await shot(QStringLiteral("keys_list"));
  controller.keys().setAutoFastest(true);
  co_await shot(QStringLiteral("keys_auto"));
  {
    // The second row, as value(1) counts from zero. With a shorter list the map is empty and
    // askRemove would be called without arguments.
    const QVariantMap first = model.keys().keyRows().value(1).toMap();
    call(find("keysScreen"), "askRemove", first.value("id"), first.value("displayName"));
    co_await shot(QStringLiteral("keys_remove_dialog"));
    // Closed without confirming, so the key stays for the scenes that follow.
    call(find("removeKeyDialog"), "close");
  }
  for (const VpnKey& key : controller.keys().keys())
    if (key.source.find("/sub/ended") != std::string::npos) controller.keys().removeKey(key.id);
  // The plan is valid again before the refresh, so /sub/alpha answers with its three servers and
  // the later server scenes have them.
  state.alphaEnded = false;
  co_await controller.keys().updateSubscriptions();

  pushPage(QStringLiteral("ImportScreen"));
  co_await shot(QStringLiteral("import"));
  if (QObject* import = find("importScreen")) call(import, "openPasteDialog");
  co_await shot(QStringLiteral("import_paste_dialog"));
  call(root, "popScreen");
  co_await settle(100);
  call(root, "popScreen");

  // A key of plain links: the servers of the current protocol.
  for (const VpnKey& key : controller.keys().keys())
    if (key.source.find("/sub/") == std::string::npos) {
      co_await controller.selectKey(key);
      break;
    }
  shell.chooseTab(RootShell::ServersTab);
  co_await shot(QStringLiteral("servers_list"));
  // This page takes the whole row as one argument, where the keys page takes an id and a name.
  call(find("serversScreen"), "askRemove", model.keys().serverRows().value(0));
  co_await shot(QStringLiteral("servers_remove_dialog"));
  call(find("removeServerKeyDialog"), "close");

  // Back to the subscription before the provider's list is fetched for the panel scenes.
  co_await controller.selectKey(subscriptionKey);
  co_await controller.provider().fetchAppServers();
  co_await shot(QStringLiteral("servers_panel"));
  call(find("serversScreen"), "toggleCountry", QStringLiteral("Japan"));
  co_await shot(QStringLiteral("servers_panel_expanded"));
  call(find("serversScreen"), "showPremiumSheet");
  co_await shot(QStringLiteral("servers_premium_sheet"));

  if (QObject* sheet = find("premiumSheet")) call(sheet, "close");
  co_await settle(100);

  shell.chooseTab(RootShell::AccountTab);
  co_await shot(QStringLiteral("account"));

  // Stays on the stack beneath the DNS, routing and WARP pages; its own pop comes after theirs.
  pushPage(QStringLiteral("SettingsScreen"));
  co_await shot(QStringLiteral("settings"));
  call(find("settingsScreen"), "openLanguageSheet");
  co_await shot(QStringLiteral("settings_language_sheet"));
  call(find("languageSheet"), "close");
  co_await settle(100);
  // Pairs a page with its picture's name; each page is popped again, so the next one opens on top
  // of the settings.
  for (const auto& [screen, name] :
       {std::pair{"DnsSettingsScreen", "dns"}, std::pair{"RoutingSettingsScreen", "routing"}}) {
    pushPage(QString::fromLatin1(screen));
    co_await shot(QString::fromLatin1(name));
    call(root, "popScreen");
  }
  pushPage(QStringLiteral("WarpSettingsScreen"));
  co_await shot(QStringLiteral("warp_off"));
  // Turning WARP on registers a device first (with the loopback provider).
  co_await controller.setWarpMode(WarpMode::detour);
  co_await shot(QStringLiteral("warp_on"));
  call(find("warpSettingsScreen"), "openCleanIpPrompt");
  co_await shot(QStringLiteral("warp_prompt"));
  call(find("textPrompt"), "close");
  co_await settle(100);
  // Turned off again, so WARP does not colour the scenes that follow.
  co_await controller.setWarpMode(WarpMode::off);
  call(root, "popScreen");
  co_await settle(100);
  call(root, "popScreen");

  pushPage(QStringLiteral("PlansScreen"));
  // Waits longer, as the page has to receive its packages before it is worth drawing.
  co_await shot(QStringLiteral("plans"), 900);
  {
    QObject* plans = find("plansScreen");
    QVariantMap chosen;
    // The pay page gets the package that the plans page chose itself: its id is matched against
    // the page's own list. These property names are plain strings, so a rename in QML ends in the
    // "chose no package" message below.
    const QVariant selectedId = plans ? plans->property("selectedPackageId") : QVariant();
    const QVariantList packages = plans ? plans->property("packages").toList() : QVariantList();
    for (const QVariant& p : packages)
      if (p.toMap().value("id") == selectedId) chosen = p.toMap();
    const QVariantMap accounts{{"KBZPay", QVariantMap{{"phone", "09 7700 12345"},
                                                      {"name", "Orvu Co., Ltd."},
                                                      {"note", "Write your key name in the note"}}},
                               {"WavePay", QVariantMap{{"phone", ""}, {"name", ""}, {"note", ""}}}};
    if (chosen.isEmpty()) {
      std::fprintf(stderr, "showcase: the plans page chose no package\n");
      m_failed = true;
    }
    pushPage(QStringLiteral("PayScreen"), QVariantMap{{"pkg", chosen}, {"payAccounts", accounts}});
  }
  co_await shot(QStringLiteral("pay"));
  {
    // The folder is deleted at the end of this block, so the slip has to be taken and drawn inside
    // it.
    QTemporaryDir slipDir;
    const QString slip = slipDir.filePath(QStringLiteral("slip.png"));
    // Draws a picture to serve as the payment slip: a blue band on top and two grey bars below.
    QImage image(360, 640, QImage::Format_RGB32);
    image.fill(QColor(0xF4, 0xF6, 0xFA));
    QPainter painter(&image);
    painter.fillRect(0, 0, 360, 120, QColor(0x1E, 0x5B, 0xC6));
    painter.fillRect(40, 200, 280, 24, QColor(0xC8, 0xCE, 0xD8));
    painter.fillRect(40, 250, 200, 24, QColor(0xC8, 0xCE, 0xD8));
    painter.end();
    image.save(slip);
    QObject* pay = find("payScreen");
    call(pay, "takeSlip", QUrl::fromLocalFile(slip));
    // Opens the method whose phone, name and note are all blank.
    call(pay, "openMethod", QStringLiteral("WavePay"));
    co_await shot(QStringLiteral("pay_slip"));
  }
  // Two pages were pushed, plans and pay, so two pops lead back; the pause lets the first one
  // finish.
  call(root, "popScreen");
  co_await settle(100);
  call(root, "popScreen");
  // Set before the page is pushed anew, so its own request meets the 502.
  state.packagesFail = true;
  pushPage(QStringLiteral("PlansScreen"));
  co_await shot(QStringLiteral("plans_error"), 900);
  call(root, "popScreen");
  co_await settle(100);

  pushPage(QStringLiteral("InboxScreen"));
  co_await shot(QStringLiteral("inbox_empty"), 900);
  call(root, "popScreen");
  co_await settle(100);
  // Switched while the page is closed; the page pushed next then receives the four messages.
  state.inboxItems = true;
  pushPage(QStringLiteral("InboxScreen"));
  co_await shot(QStringLiteral("inbox"), 900);
  call(root, "popScreen");

  // Messages gathered from QML fail the run even when all pictures were written.
  for (const QString& m : messages) std::fprintf(stderr, "%s\n", qPrintable(m));
  co_return m_failed || !messages.isEmpty() ? 1 : 0;
}

}  // namespace

int runShowcase(const QString& dir, const QString& lang) {
  if (lang != u"en" && lang != u"my") {
    std::fprintf(stderr, "--lang must be en or my\n");
    return 1;
  }
  Showcase showcase(dir, lang);
  // Stays at failure unless run() finishes, so a loop that ends early is not taken for success.
  int code = 1;
  // Started from the loop, so its quit always finds the loop running.
  QTimer::singleShot(0, [&] {
    // The pointers are parameters and not captures: a coroutine copies its parameters into its own
    // frame, while captures live in this temporary lambda, which is gone after the first
    // suspension. `showcase` and `code` outlast it because exec() below blocks until the quit.
    [](Showcase* s, int* code) -> QCoro::Task<> {
      *code = co_await s->run();
      QCoreApplication::quit();
    }(&showcase, &code);
  });
  QCoreApplication::exec();
  return code;
}

}  // namespace orvu
