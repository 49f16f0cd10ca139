#include "services/service_engine.h"

#include <QCoroSignal>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <algorithm>

#include "core/share_link_converter.h"
#include "platform/app_log.h"
#include "platform/off_thread.h"
#include "resolver/ipv4_resolver.h"

namespace orvu {

using Json = nlohmann::ordered_json;

const QString ServiceEngine::kResolveFailed =
    QStringLiteral("could not resolve the server address \u2014 check your internet connection");
const QString ServiceEngine::kServiceNotRunning = QStringLiteral(
    "the Orvu VPN service is not running. Reinstall the app, or start \"Orvu VPN Service\" from "
    "Services.");
const QString ServiceEngine::kRefused = QStringLiteral("the service refused the connection");
const QString ServiceEngine::kAccessDenied =
    QStringLiteral("the Orvu VPN service refused to talk to this user");
const QString ServiceEngine::kNotOurService = QStringLiteral(
    "the service's pipe is held by a program that is not the Orvu VPN service; nothing was sent "
    "to it");
const QString ServiceEngine::kNoAnswer = QStringLiteral("the Orvu VPN service did not answer");
const QString ServiceEngine::kLeakFound =
    QStringLiteral("traffic left outside the tunnel, so the service took the tunnel down");
const QString ServiceEngine::kTunnelDied =
    QStringLiteral("a tunnel program exited while connected, so the service took the tunnel down");

namespace {

void diagnostic(const QString& line) { logInfo("engine", line); }

// A member that is a non-empty string, or none.
std::optional<QString> textMember(const Json& answer, const char* name) {
  auto it = answer.find(name);
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return QString::fromStdString(text);
}

// A byte count; 0 when missing (the service leaves zero counts out) or not a number.
qint64 countMember(const Json& answer, const char* name) {
  auto it = answer.find(name);
  if (it == answer.end() || !it->is_number()) return 0;
  if (it->is_number_float()) return static_cast<qint64>(it->get<double>());
  return it->get<qint64>();
}

// Why the pipe gave no answer, as the user is told of it.
ConnectFailure pipeFailure(ServicePipe::Failure failure) {
  using ServicePipe::Failure;
  switch (failure) {
    case Failure::accessDenied:
      return {ConnectError::accessDenied, ServiceEngine::kAccessDenied,
              QString::fromStdString(ServicePipe::accessHint())};
    case Failure::notOurService:
      return {ConnectError::notOurService, ServiceEngine::kNotOurService, {}};
    case Failure::noAnswer:
      return {ConnectError::timedOut, ServiceEngine::kNoAnswer, {}};
    case Failure::none:
    case Failure::notRunning:
      break;
  }
  return {ConnectError::serviceNotRunning, ServiceEngine::kServiceNotRunning, {}};
}

Json opRequest(const char* op) {
  Json request;
  request["op"] = op;
  return request;
}

std::optional<std::string> stringMember(const Json& answer, const char* name) {
  auto it = answer.find(name);
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string stateOf(const Json& answer) {
  auto it = answer.find("state");
  return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The service leaves "killSwitch" out unless its block is engaged.
bool blockOf(const Json& answer) {
  auto it = answer.find("killSwitch");
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

// Milliseconds a TCP connect took, or none when it failed within `limit`.
// Follows the socket's state rather than waiting for "connected" alone, so a
// refused connection fails at once instead of after the whole limit.
QCoro::Task<std::optional<qint64>> timeConnect(QString host, quint16 port,
                                               std::chrono::milliseconds limit) {
  QTcpSocket socket;
  QElapsedTimer clock;
  clock.start();
  QHostAddress literal;
  if (literal.setAddress(host)) {
    socket.connectToHost(literal, port);
  } else {
    socket.connectToHost(host, port);
  }
  while (socket.state() != QAbstractSocket::ConnectedState) {
    const qint64 left = limit.count() - clock.elapsed();
    if (socket.state() == QAbstractSocket::UnconnectedState || left <= 0) co_return std::nullopt;
    auto changed =
        co_await qCoro(&socket, &QAbstractSocket::stateChanged, std::chrono::milliseconds(left));
    if (!changed) co_return std::nullopt;
  }
  const qint64 elapsed = clock.elapsed();
  socket.abort();
  co_return elapsed;
}

}  // namespace

ServiceEngine::ServiceEngine(TrafficTotal total, EngineOptions options, QObject* parent)
    : ConnectionEngine(parent),
      m_total(total),
      m_options(std::move(options)),
      m_pipe(m_options.pipe) {
  qRegisterMetaType<orvu::VpnStatus>();
  if (!m_options.resolver) m_options.resolver = resolveIpv4;
}

ServiceEngine::~ServiceEngine() = default;

QCoro::Task<std::optional<Json>> ServiceEngine::ask(Json fields, std::chrono::milliseconds limit) {
  PipeAnswer answered = co_await exchange(std::move(fields), limit);
  co_return std::move(answered.answer);
}

QCoro::Task<PipeAnswer> ServiceEngine::exchange(Json fields, std::chrono::milliseconds limit) {
  QPointer<ServiceEngine> self(this);
  PipeAnswer answered = co_await m_pipe.exchange(std::move(fields), limit);
  if (!self) co_return answered;
  m_lastAnswer = answered.answer;
  if (answered.answer) setBlockEngaged(blockOf(*answered.answer));
  co_return answered;
}

QCoro::Task<StartResult> ServiceEngine::start(VpnServer server, ConnectOptions options) {
  XrayConfigResult converted = shareLinkToXrayConfig(server.link);
  if (!converted.ok()) {
    ConnectFailure failure{ConnectError::linkInvalid, QString::fromStdString(converted.error), {}};
    setFailure(failure);
    co_return StartResult::failed(std::move(failure));
  }
  StartResult started =
      co_await startRaw(std::move(converted.config), server.name, std::move(options));
  co_return started;
}

QCoro::Task<StartResult> ServiceEngine::startRaw(std::string config, std::string label,
                                                 ConnectOptions options) {
  QPointer<ServiceEngine> self(this);
  // A later start or a stop takes over: this one then ends without a word.
  const quint64 attempt = ++m_attempt;
  diagnostic(QStringLiteral("service engine starting"));
  setStatus(VpnStatus::connecting);

  // Resolving can take seconds: off the UI thread.
  // Named steps rather than one expression: GCC 12 destroys temporaries of a
  // co_await expression twice in some forms.
  m_blockAsked = options.killSwitch;
  // The block lets no name query out, only the last tunnel's addresses: that
  // server's name then stands for the address it had.
  auto asked = std::make_shared<std::string>();
  Ipv4Resolver resolve = [base = m_options.resolver, asked,
                          fallback = blockEngaged() ? m_lastPin : std::nullopt](
                             const std::string& host, std::chrono::milliseconds limit) {
    *asked = host;
    std::vector<std::string> found = base(host, limit);
    if (found.empty() && fallback && fallback->first == host) found.push_back(fallback->second);
    return found;
  };
  auto pin = [config = std::move(config), resolve = std::move(resolve), tunnel = options.tunnel] {
    return pinAndPrepareTunnelConfig(config, resolve, tunnel);
  };
  auto pinning = offThread(std::move(pin));
  std::optional<PinnedConfig> pinned = co_await pinning;
  const ConnectFailure unresolved{ConnectError::serverUnresolved, kResolveFailed, {}};
  if (!self) co_return StartResult::failed(unresolved);
  if (attempt != m_attempt) co_return StartResult::failed(unresolved);
  m_serverIp = pinned ? pinned->serverIp : std::nullopt;
  if (!m_serverIp) {
    StartResult failed = co_await fail(unresolved);
    co_return failed;
  }
  if (!asked->empty()) m_lastPin = std::make_pair(*asked, *m_serverIp);

  Json request;
  request["op"] = "connect";
  request["config"] = std::move(pinned->config);
  request["serverIp"] = *m_serverIp;
  request["label"] = label;
  request["killSwitch"] = options.killSwitch;
  request["allowLan"] = options.allowLan;
  PipeAnswer answered = co_await exchange(std::move(request), m_options.connectLimit);
  if (!self) co_return StartResult::failed(pipeFailure(answered.failure));
  const bool superseded = attempt != m_attempt;
  if (!answered.answer) {
    if (superseded) co_return StartResult::failed(pipeFailure(answered.failure));
    StartResult failed = co_await fail(pipeFailure(answered.failure));
    co_return failed;
  }
  const Json& answer = *answered.answer;

  auto ok = answer.find("ok");
  if (ok != answer.end() && ok->is_boolean() && ok->get<bool>()) {
    if (superseded) co_return StartResult{};
    startStats();
    setStatus(VpnStatus::connected);
    co_return StartResult{};
  }
  const std::optional<QString> error = textMember(answer, "error");
  const std::optional<std::string> code = stringMember(answer, "code");
  ConnectFailure failure{
      connectErrorFromAnswer(stringMember(answer, "version").value_or(std::string()), code,
                             error ? error->toStdString() : std::string()),
      error.value_or(kRefused), textMember(answer, "detail").value_or(QString())};
  if (superseded) co_return StartResult::failed(std::move(failure));
  StartResult failed = co_await fail(std::move(failure));
  co_return failed;
}

QCoro::Task<StartResult> ServiceEngine::fail(ConnectFailure failure) {
  QPointer<ServiceEngine> self(this);
  const quint64 attempt = m_attempt;
  diagnostic(QStringLiteral("start failed (%1): %2")
                 .arg(QString::fromUtf8(name(failure.kind)), failure.message));
  // The service may hold a half-built tunnel, or a connect it is still
  // finishing after we gave up: its disconnect waits for that and undoes it.
  // Under the kill switch a disconnect would lift the block the user asked
  // for: what is left stays blocked, and the next connect replaces it.
  if (!m_blockAsked) co_await ask(opRequest("disconnect"), m_options.disconnectLimit);
  if (self && attempt == m_attempt) {
    stopTimers();
    setFailure(failure);
    setStatus(VpnStatus::error);
  }
  co_return StartResult::failed(std::move(failure));
}

QCoro::Task<> ServiceEngine::stop() {
  QPointer<ServiceEngine> self(this);
  ++m_attempt;
  stopTimers();
  co_await ask(opRequest("disconnect"), m_options.disconnectLimit);
  if (!self) co_return;
  persistTotal();
  setStatus(VpnStatus::disconnected);
}

QCoro::Task<bool> ServiceEngine::isTunnelActive() {
  std::optional<Json> answer = co_await ask(opRequest("status"), m_options.statusLimit);
  co_return answer&& stateOf(*answer) == "connected";
}

qint64 ServiceEngine::totalTrafficBytes() {
  if (!m_storedTotalLoaded) {
    const PrefRead<qint64> stored = m_total.read();
    if (stored.present()) m_storedTotal = stored.value;
    if (stored.missing()) m_storedTotal = 0;
    m_storedTotalLoaded = true;
  }
  return m_storedTotal + m_sessionTraffic;
}

void ServiceEngine::persistTotal() {
  const PrefRead<qint64> stored = m_total.read();
  if (stored.failed()) return;
  const qint64 total = stored.valueOr(0) + m_sessionTraffic;
  // Held only once written, so a failed write never counts the session twice.
  if (!m_total.write(total)) return;
  m_storedTotal = total;
  m_sessionTraffic = 0;
}

QCoro::Task<int> ServiceEngine::ping(VpnServer server) {
  if (server.port <= 0 || server.port > 65535 || server.host.empty()) co_return 999;
  std::optional<qint64> elapsed =
      co_await timeConnect(QString::fromStdString(server.host), static_cast<quint16>(server.port),
                           m_options.pingTimeout);
  if (!elapsed) co_return 999;
  co_return static_cast<int>(std::max<qint64>(1, *elapsed));
}

void ServiceEngine::setStatus(VpnStatus status) {
  m_status = status;
  emit statusChanged(status);
}

void ServiceEngine::startStats() {
  stopTimers();
  m_sessionTraffic = 0;
  startDelayProbe();
  m_statsTimer = std::make_unique<QTimer>();
  connect(m_statsTimer.get(), &QTimer::timeout, this, [this] { pollTraffic(); });
  m_statsTimer->start(m_options.statsInterval);
}

void ServiceEngine::stopTimers() {
  ++m_session;
  m_statsTimer.reset();
  m_latencyTimer.reset();
}

void ServiceEngine::startDelayProbe() {
  m_latencyTimer = std::make_unique<QTimer>();
  connect(m_latencyTimer.get(), &QTimer::timeout, this, [this] { probeLatency(); });
  m_latencyTimer->start(m_options.latencyInterval);
  // The first probe on the next turn of the event loop: the start that
  // called this announces `connected` first, and the probe runs only then.
  QTimer::singleShot(0, m_latencyTimer.get(), [this] { probeLatency(); });
}

QCoro::Task<> ServiceEngine::pollTraffic() {
  QPointer<ServiceEngine> self(this);
  const quint64 session = m_session;
  PipeAnswer answered = co_await exchange(opRequest("stats"), m_options.statsLimit);
  if (!self || session != m_session) co_return;
  const std::optional<Json>& answer = answered.answer;

  const bool connected = m_status == VpnStatus::connected;
  if (!answer) {
    if (connected) {
      diagnostic(QStringLiteral("the service stopped answering"));
      stopTimers();
      ConnectFailure failure = pipeFailure(answered.failure);
      // Gone mid-session: a silent service is as good as a stopped one.
      if (failure.kind == ConnectError::timedOut) failure = pipeFailure({});
      setFailure(std::move(failure));
      setStatus(VpnStatus::error);
    }
    co_return;
  }
  const std::string state = stateOf(*answer);
  if (connected && state == "idle") {
    diagnostic(QStringLiteral("the tunnel was taken down outside the app"));
    stopTimers();
    setStatus(VpnStatus::disconnected);
    co_return;
  }
  // The service reports "error" only after it has torn the tunnel down (a
  // leak, or a tunnel program that died): the machine is no longer protected.
  if (connected && state == "error") {
    diagnostic(QStringLiteral("the service tore the tunnel down"));
    stopTimers();
    const quint64 ended = m_session;
    // Only the status answer carries the service's reason.
    std::optional<Json> status = co_await ask(opRequest("status"), m_options.statusLimit);
    if (!self || ended != m_session) co_return;
    const QString detail = status ? textMember(*status, "detail").value_or(QString()) : QString();
    const ConnectError kind =
        status ? teardownErrorFromStatus(stringMember(*status, "version").value_or(std::string()),
                                         stringMember(*status, "code"), detail.toStdString())
               : teardownErrorFromDetail(detail.toStdString());
    setFailure({kind, kind == ConnectError::leakFound ? kLeakFound : kTunnelDied, detail});
    setStatus(VpnStatus::error);
    co_return;
  }
  m_sessionTraffic = countMember(*answer, "rxBytes") + countMember(*answer, "txBytes");
  emit trafficChanged(m_storedTotal + m_sessionTraffic);
}

QCoro::Task<> ServiceEngine::probeLatency() {
  if (!m_serverIp || m_status != VpnStatus::connected) co_return;
  QPointer<ServiceEngine> self(this);
  const quint64 session = m_session;
  std::optional<qint64> elapsed = co_await timeConnect(
      QString::fromStdString(*m_serverIp), m_options.latencyPort, m_options.latencyTimeout);
  if (!self || session != m_session) co_return;
  emit latencyChanged(elapsed ? static_cast<int>(std::clamp<qint64>(*elapsed, 1, 9999)) : 999);
}

}  // namespace orvu
