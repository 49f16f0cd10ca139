#include "controllers/session_controller.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QPointer>
#include <QUrl>
#include <nlohmann/json.hpp>

#include "platform/app_log.h"

namespace orvu {

namespace {

const QString kConnRecord = QStringLiteral("orvu_conn");

// A failure with no kind from the engine is taken as one the service gave.
ConnectFailure withKind(ConnectFailure failure) {
  if (failure.kind == ConnectError::none) failure.kind = ConnectError::serviceFailed;
  return failure;
}

// Stops a timer and lets it go once the event loop is back; a timer may be
// cancelled from its own timeout handler, where deleting it at once is unsafe.
void retire(std::unique_ptr<QTimer>& timer) {
  if (!timer) return;
  timer->stop();
  timer.release()->deleteLater();
}

// The country code of a geo-IP answer: a JSON object whose "country_code", or
// "countryCode" when that is missing, is a string of two characters.
std::optional<std::pair<QString, std::optional<QString>>> countryOf(const HttpResult& answer) {
  if (!answer.ok || answer.status != 200) return std::nullopt;
  const auto body = nlohmann::json::parse(answer.body.begin(), answer.body.end(), nullptr, false);
  if (!body.is_object()) return std::nullopt;
  auto code = body.find("country_code");
  if (code == body.end()) code = body.find("countryCode");
  if (code == body.end() || !code->is_string()) return std::nullopt;
  const QString text = QString::fromStdString(code->get<std::string>());
  if (text.size() != 2) return std::nullopt;
  std::optional<QString> country;
  auto name = body.find("country");
  if (name != body.end() && name->is_string()) {
    country = QString::fromStdString(name->get<std::string>());
  }
  return std::make_pair(text, country);
}

// The stored connection record, decoded; none when any member has the wrong type.
struct ConnRecord {
  std::optional<std::string> host;
  std::optional<std::string> proto;
  std::optional<qint64> since;
  qint64 baseline = 0;
};

std::optional<ConnRecord> decodeConnRecord(const QString& text) {
  const auto json = nlohmann::json::parse(text.toStdString(), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  ConnRecord record;
  for (const auto& [key, value] : json.items()) {
    if (key == "host" || key == "proto") {
      if (!value.is_string()) return std::nullopt;
      (key == "host" ? record.host : record.proto) = value.get<std::string>();
    } else if (key == "since") {
      if (value.is_null()) continue;
      if (!value.is_number_integer()) return std::nullopt;
      record.since = value.get<qint64>();
    } else if (key == "baseline") {
      if (!value.is_number_integer()) return std::nullopt;
      record.baseline = value.get<qint64>();
    }
  }
  return record;
}

QString labelOf(const std::optional<VpnServer>& server) {
  if (!server || server->name.empty()) return QStringLiteral("an unnamed server");
  return QString::fromStdString(server->name);
}

QString kindName(ConnectError kind) {
  const std::string_view text = name(kind);
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// The core's last lines stay one event in the log.
QString oneLine(QString text) { return text.replace(u'\n', QStringLiteral(" | ")); }

void logConnect(const VpnServer& server, const StartResult& result, bool isRetry, bool stopped) {
  const QString what =
      (isRetry ? QStringLiteral("retried connect to ") : QStringLiteral("connect to ")) +
      labelOf(server);
  if (stopped) {
    logInfo("session", what + QStringLiteral(": ended by the user's disconnect"));
  } else if (result.ok()) {
    logInfo("session", what + QStringLiteral(": connected"));
  } else {
    const ConnectFailure failure = withKind(result.failure);
    logWarning("session", what + QStringLiteral(" failed (%1): ").arg(kindName(failure.kind)) +
                              oneLine(failure.message.isEmpty() ? *result.error : failure.text()));
  }
}

}  // namespace

SessionController::SessionController(ConnectionEngine& engine, Preferences& prefs, HttpClient& http,
                                     const AppSettings& settings, const ControllerTimings& timings,
                                     KeysController& keys, WarpController& warp,
                                     const SettingsController& choices, QObject* parent)
    : QObject(parent),
      m_engine(engine),
      m_prefs(prefs),
      m_http(http),
      m_settings(settings),
      m_timings(timings),
      m_keys(keys),
      m_warp(warp),
      m_choices(choices),
      m_health(settings, timings) {
  QObject::connect(&m_engine, &ConnectionEngine::statusChanged, this,
                   [this](VpnStatus s) { onEngineStatus(s); });
  QObject::connect(&m_engine, &ConnectionEngine::latencyChanged, this,
                   [this](int ms) { onEngineLatency(ms); });
  QObject::connect(&m_engine, &ConnectionEngine::trafficChanged, this,
                   [this](qint64 total) { onEngineTraffic(total); });
  QObject::connect(&m_engine, &ConnectionEngine::blockEngagedChanged, this, [this] { notify(); });
  QObject::connect(&m_health, &HealthWatch::dark, this, [this] { failOver(); });
  QObject::connect(&m_health, &HealthWatch::healthy, this, [this] {
    // Traffic flows again: every server of the key may be tried once more.
    m_failoverTried.clear();
    m_failoverTarget.reset();
  });
  // Switched off, the check ends at once; switched on, it starts on a live tunnel.
  QObject::connect(&m_choices, &SettingsController::changed, this, [this] { watchHealth(); });
}

SessionController::~SessionController() = default;

// ---- the engine's events ----

void SessionController::onEngineStatus(VpnStatus status) {
  if (status != VpnStatus::connected) m_health.stop();
  if (m_stopRequested) {
    // Until the engine confirms the user's disconnect, the old attempt is dead.
    if (status == VpnStatus::disconnected) {
      m_stopRequested = false;
      m_status = VpnStatus::disconnected;
      notify();
    }
    return;
  }
  const ConnectFailure failure =
      status == VpnStatus::error ? withKind(m_engine.lastFailure()) : ConnectFailure{};
  // Waiting cannot mend these: holding them as "connecting" would report a
  // failure as progress.
  if (status == VpnStatus::error && !mayPass(failure.kind)) {
    showFailure(failure);
    return;
  }
  const bool failed = status == VpnStatus::error || status == VpnStatus::disconnected;
  if (failed && m_attemptStartedAt && m_attemptStartedAt->secsTo(now()) < m_timings.grace.count()) {
    if (status == VpnStatus::error && m_retriedOnce) {
      // The one retry failed as well: nothing is left to wait for.
      showFailure(failure);
      return;
    }
    // An early failure of an attempt that may pass still shows as connecting,
    // and is tried again at once rather than when the watchdog fires.
    m_status = VpnStatus::connecting;
    if (status == VpnStatus::error) {
      m_heldFailure = failure;
      retryOnce();
    }
    notify();
    return;
  }
  if (status == VpnStatus::connected) {
    m_attemptStartedAt.reset();
    retire(m_connectWatchdog);
    m_retriedOnce = false;
    m_sessionWanted = true;
  }
  if (status == VpnStatus::error && !m_attemptStartedAt) {
    // No attempt is waiting to log it: the tunnel fell after it was up.
    logWarning("session", QStringLiteral("connection lost (%1): ").arg(kindName(failure.kind)) +
                              oneLine(failure.text()));
  }
  // A retry's "connecting" keeps what the first try met.
  if (status != VpnStatus::connecting) m_heldFailure.reset();
  m_failure = failure;
  m_status = status;
  watchHealth();
  const std::optional<VpnServer>& selected = m_keys.selectedServer();
  if (status == VpnStatus::connected && selected && !m_countryCode) {
    lookupFlag(QString::fromStdString(selected->host));
  }
  notify();
}

void SessionController::showFailure(ConnectFailure failure) {
  m_health.stop();
  m_attemptStartedAt.reset();
  retire(m_connectWatchdog);
  m_heldFailure.reset();
  m_failure = withKind(std::move(failure));
  m_status = VpnStatus::error;
  notify();
}

void SessionController::onEngineLatency(int ms) {
  m_livePingMs = ms;
  stampLivePing(ms);
  notify();
}

void SessionController::onEngineTraffic(qint64 total) {
  const qint64 session = total - m_baselineBytes;
  m_sessionBytes = session < 1 ? 0 : session;
  notify();
}

// ---- connecting ----

QCoro::Task<StartResult> SessionController::connectTunnel(bool isRetry) {
  if (isRetry && m_failoverTarget) {
    StartResult retried = co_await connectTo(m_failoverTarget, true);
    co_return retried;
  }
  if (!isRetry) endFailover();
  StartResult result = co_await connectTo(m_keys.takeConnectTarget(), isRetry);
  co_return result;
}

QCoro::Task<StartResult> SessionController::connectTo(std::optional<VpnServer> server,
                                                      bool isRetry) {
  if (!server) co_return StartResult{};
  if (!isRetry) m_retriedOnce = false;
  // A connect replaces whatever runs, under the block too: the service tears
  // the old tunnel down itself, so no disconnect ever opens a gap.
  const quint64 attempt = ++m_attempt;

  m_stopRequested = false;
  m_failure = {};
  // What the first try met is what a retry that hangs ends with.
  if (!isRetry) m_heldFailure.reset();
  m_attemptStartedAt = now();
  m_sessionStart = now();
  m_sessionBytes = 0;
  m_baselineBytes = m_engine.totalTrafficBytes();
  startUptimeTicker();
  // The flag is looked up once the tunnel is up: asked now, the look-up would
  // leave outside it and tell a third party the user's own address.
  m_countryCode.reset();
  m_countryName.reset();
  persistConn(*server);

  // Armed before the start is awaited: the start returns only once the attempt
  // has ended, and the watchdog is there for an attempt that never does.
  retire(m_connectWatchdog);
  m_connectWatchdog = std::make_unique<QTimer>();
  m_connectWatchdog->setSingleShot(true);
  QObject::connect(m_connectWatchdog.get(), &QTimer::timeout, this, [this] { onWatchdog(); });
  m_connectWatchdog->start(m_timings.watchdog);

  QPointer<SessionController> self(this);
  WarpChain warp = co_await m_warp.chainFor(*server);
  if (!self) co_return StartResult{};
  StartResult result;
  if (warp.failure) {
    // Nothing is started. A tunnel that runs without WARP (WARP just turned
    // on) is ended as any failed start ends it, except under the block, which
    // only the user lifts.
    result = StartResult::failed(std::move(*warp.failure));
    if (!m_choices.killSwitch()) co_await m_engine.stop();
    if (!self || attempt != m_attempt) co_return result;
  } else if (warp.config) {
    std::string label = server->name;
    StartResult started = co_await m_engine.startRaw(std::move(*warp.config), std::move(label),
                                                     m_choices.connectOptions());
    result = started;
  } else {
    VpnServer target = *server;
    StartResult started = co_await m_engine.start(std::move(target), m_choices.connectOptions());
    result = started;
  }
  // A retry or a disconnect took over; the engine ignored this start's end too.
  if (!self || attempt != m_attempt) co_return result;
  logConnect(*server, result, isRetry, m_stopRequested);
  if (m_stopRequested) co_return result;
  // A link that does not convert fails before the engine reports any status.
  if (!result.ok() && m_status != VpnStatus::error && !mayPass(withKind(result.failure).kind)) {
    showFailure(result.failure);
  }
  // A failover's server that fails at once is passed over like a dark one,
  // unless the fault lies with this machine, where every server would fail.
  if (!result.ok() && m_failoverTarget && m_status == VpnStatus::error &&
      !machineAtFault(m_failure.kind)) {
    failOver();
  }
  // A start that ends after the user's disconnect starts no measurements.
  if (!result.ok()) co_return result;
  startLivePing();
  co_return result;
}

QCoro::Task<> SessionController::onWatchdog() {
  retire(m_connectWatchdog);
  if (m_status != VpnStatus::connecting || m_stopRequested) co_return;
  if (m_retriedOnce) {
    // The retry hangs too: what held it, or the wait itself, is the failure.
    const ConnectFailure failure = withKind(m_heldFailure.value_or(ConnectFailure{
        ConnectError::timedOut,
        QStringLiteral("not connected after %1 seconds, twice")
            .arg(std::chrono::duration_cast<std::chrono::seconds>(m_timings.watchdog).count()),
        {}}));
    logWarning("session", QStringLiteral("connect gave up (%1): ").arg(kindName(failure.kind)) +
                              oneLine(failure.text()));
    showFailure(failure);
    co_return;
  }
  logWarning("session", QStringLiteral("connect to %1 still not done after %2 s: trying once more")
                            .arg(labelOf(m_keys.selectedServer()))
                            .arg(m_timings.watchdog.count() / 1000.0));
  co_await retryOnce();
}

// The new connect replaces the one under way; no disconnect comes between,
// which would lift the kill switch's block for the pause.
QCoro::Task<> SessionController::retryOnce() {
  if (m_retriedOnce) co_return;
  m_retriedOnce = true;
  retire(m_connectWatchdog);
  const quint64 attempt = m_attempt;
  QPointer<SessionController> self(this);
  co_await QCoro::sleepFor(m_timings.retryPause);
  if (!self || attempt != m_attempt) co_return;
  if (m_status == VpnStatus::connecting && !m_stopRequested) {
    StartResult retried = co_await connectTunnel(true);
    Q_UNUSED(retried);
  }
}

QCoro::Task<> SessionController::disconnectTunnel() {
  ++m_attempt;
  endFailover();
  m_health.stop();
  m_stopRequested = true;
  m_sessionWanted = false;
  m_attemptStartedAt.reset();
  retire(m_connectWatchdog);
  m_retriedOnce = false;
  m_failure = {};
  m_heldFailure.reset();
  m_status = VpnStatus::disconnected;
  m_sessionStart.reset();
  m_livePingMs = 0;
  stopUptimeTicker();
  stopLivePing();
  notify();
  clearConn();
  const QString label = labelOf(m_keys.selectedServer());
  co_await m_engine.stop();
  logInfo("session", QStringLiteral("disconnect from %1: disconnected").arg(label));
}

QCoro::Task<StartResult> SessionController::toggle() {
  if (m_status == VpnStatus::connected || m_status == VpnStatus::connecting) {
    co_await disconnectTunnel();
    co_return StartResult{};
  }
  StartResult result = co_await connectTunnel();
  co_return result;
}

QCoro::Task<> SessionController::maybeAutoConnect() {
  if (!m_choices.autoConnectWifi() || !m_keys.hasKeys()) co_return;
  if (m_status == VpnStatus::connected || m_status == VpnStatus::connecting) co_return;
  StartResult result = co_await connectTunnel();
  Q_UNUSED(result);
}

QCoro::Task<> SessionController::onResumed() {
  if (!m_sessionWanted) co_return;
  QPointer<SessionController> self(this);
  const bool active = co_await m_engine.isTunnelActive();
  // An attempt already under way has its own watchdog.
  if (!self || active || !m_sessionWanted || m_status == VpnStatus::connecting) co_return;
  StartResult result = co_await connectTunnel();
  Q_UNUSED(result);
}

// ---- failover ----

void SessionController::watchHealth() {
  const bool wanted = m_status == VpnStatus::connected && m_choices.autoFailover();
  if (!wanted) {
    m_health.stop();
  } else if (!m_health.running()) {
    m_health.start();
  }
}

void SessionController::endFailover() {
  m_failoverTarget.reset();
  m_failoverTried.clear();
}

// Connects under the block like any connect: the service replaces the dark
// tunnel, and no disconnect comes between.
QCoro::Task<> SessionController::failOver() {
  const std::optional<VpnServer> from = m_keys.selectedServer();
  if (!from || m_stopRequested || !m_choices.autoFailover()) co_return;
  m_health.stop();
  m_health.block(from->id);
  m_failoverTried.insert(from->id);
  const VpnKey* key = m_keys.selectedKey();
  const std::optional<VpnServer> next =
      key ? nextServer(*key, from->protocol,
                       [this](const std::string& id) {
                         return m_failoverTried.contains(id) || m_health.isBlocked(id);
                       })
          : std::nullopt;
  if (!next) {
    logWarning("session", QStringLiteral("%1 stopped answering, and no other server of its key "
                                         "answers: stopped switching")
                              .arg(labelOf(from)));
    endFailover();
    showFailure(ConnectFailure{
        ConnectError::noServerAnswers, QStringLiteral("No server of this key answers"), {}});
    co_return;
  }
  logWarning(
      "session",
      QStringLiteral("%1 stopped answering — switched to %2").arg(labelOf(from), labelOf(next)));
  m_failoverTarget = next;
  // The selection follows without becoming the user's own choice.
  const bool automatic = m_keys.autoFastest();
  m_keys.selectServer(*next);
  if (automatic) m_keys.setAutoFastest(true);
  emit failedOver(*from, *next);
  StartResult result = co_await connectTo(next, false);
  Q_UNUSED(result);
}

// ---- the connection record ----

QCoro::Task<> SessionController::restoreConnection() {
  QPointer<SessionController> self(this);
  const bool active = co_await m_engine.isTunnelActive();
  if (!self) co_return;
  if (!active && m_engine.blockEngaged()) {
    // The service holds the block after a failure while the app was away.
    m_status = VpnStatus::error;
    notify();
  }
  const PrefRead<QString> stored = m_prefs.getString(kConnRecord);
  if (stored.failed()) co_return;
  if (!active) {
    clearConn();
    co_return;
  }
  if (!stored.present()) co_return;
  const std::optional<ConnRecord> record = decodeConnRecord(stored.value);
  if (!record) co_return;

  m_keys.restoreSelection(record->proto ? vpnProtocolFromName(*record->proto) : std::nullopt,
                          record->host);
  if (record->since) m_sessionStart = QDateTime::fromMSecsSinceEpoch(*record->since);
  m_baselineBytes = record->baseline;

  m_status = VpnStatus::connected;
  m_sessionWanted = true;
  watchHealth();
  startUptimeTicker();
  startLivePing();
  if (const std::optional<VpnServer>& selected = m_keys.selectedServer())
    lookupFlag(QString::fromStdString(selected->host));
  notify();

  const qint64 session = m_engine.totalTrafficBytes() - m_baselineBytes;
  m_sessionBytes = session > 0 ? session : 0;
  notify();
}

void SessionController::persistConn(const VpnServer& server) {
  nlohmann::ordered_json record;
  record["host"] = server.host;
  record["proto"] = std::string(name(m_keys.protocol()));
  record["since"] = m_sessionStart ? nlohmann::ordered_json(m_sessionStart->toMSecsSinceEpoch())
                                   : nlohmann::ordered_json(nullptr);
  record["baseline"] = m_baselineBytes;
  m_prefs.setString(kConnRecord, QString::fromStdString(record.dump()));
}

void SessionController::clearConn() { m_prefs.remove(kConnRecord); }

// ---- country ----

QCoro::Task<> SessionController::lookupFlag(QString host) {
  m_countryCode.reset();
  m_countryName.reset();
  notify();
  const QUrl services[] = {
      QUrl(m_settings.geoIpPrimaryBaseUrl + QStringLiteral("/") + host),
      QUrl(m_settings.geoIpFallbackBaseUrl + QStringLiteral("/json/") + host +
           QStringLiteral("?fields=countryCode,country")),
  };
  QPointer<SessionController> self(this);
  for (const QUrl& url : services) {
    // Only through the tunnel, and only for the session that asked.
    if (m_status != VpnStatus::connected) co_return;
    const HttpResult answer = co_await m_http.get(url, {}, m_timings.geoIpLimit);
    if (!self || m_status != VpnStatus::connected) co_return;
    if (auto country = countryOf(answer)) {
      m_countryCode = country->first;
      m_countryName = country->second;
      notify();
      co_return;
    }
  }
}

// ---- the session clock ----

void SessionController::startUptimeTicker() {
  retire(m_uptimeTicker);
  m_uptimeTicker = std::make_unique<QTimer>();
  QObject::connect(m_uptimeTicker.get(), &QTimer::timeout, this, [this] {
    if (!m_sessionStart) {
      stopUptimeTicker();
      return;
    }
    notify();
  });
  m_uptimeTicker->start(m_timings.uptimeTick);
}

void SessionController::stopUptimeTicker() { retire(m_uptimeTicker); }

// ---- live latency ----

void SessionController::startLivePing() {
  retire(m_livePingTimer);
  m_livePingTimer = std::make_unique<QTimer>();
  QObject::connect(m_livePingTimer.get(), &QTimer::timeout, this, [this] { measureLatency(); });
  m_livePingTimer->start(m_timings.livePingInterval);
  measureLatency();
}

QCoro::Task<> SessionController::measureLatency() {
  if (m_status != VpnStatus::connected) co_return;
  if (!m_pingClient) m_pingClient = std::make_unique<HttpClient>();
  const QUrl url(m_settings.connectivityCheckBaseUrl + QStringLiteral("/generate_204"));
  QPointer<SessionController> self(this);
  QElapsedTimer clock;
  clock.start();
  const HttpResult answer = co_await m_pingClient->get(url, {}, m_timings.livePingLimit);
  const int elapsed = static_cast<int>(clock.elapsed());
  // A measurement that outlived its session says nothing about the next state.
  if (!self || m_status != VpnStatus::connected) co_return;
  if (!answer.ok || (answer.status != 204 && answer.status != 200)) co_return;
  m_livePingMs = elapsed;
  stampLivePing(elapsed);
  notify();
}

void SessionController::stampLivePing(int ms) {
  if (ms <= 0) return;
  const std::optional<VpnServer>& selected = m_keys.selectedServer();
  if (!selected || m_status != VpnStatus::connected) return;
  if (selected->latencyMs == ms) return;
  m_keys.updateServer(selected->copyWith(ms));
}

void SessionController::stopLivePing() {
  retire(m_livePingTimer);
  if (m_pingClient) {
    // A measurement may still be waiting on the client; it ends within its
    // limit, so the client goes only after that.
    std::shared_ptr<HttpClient> closing(std::move(m_pingClient));
    QTimer::singleShot(m_timings.livePingLimit + std::chrono::seconds(1), [closing] {});
  }
}

std::optional<qint64> SessionController::sessionSeconds() const {
  if (!m_sessionStart) return std::nullopt;
  return std::max<qint64>(0, m_sessionStart->secsTo(now()));
}

}  // namespace orvu
