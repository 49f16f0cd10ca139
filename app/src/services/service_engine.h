// The app's one connection engine: builds the tunnel configuration, drives the
// service over its pipe, and reports status, traffic and latency. Fetching
// subscriptions is the SubscriptionFetcher's, converting links the converter's.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/connect_error.h"
#include "core/tunnel_config.h"
#include "core/vpn_models.h"
#include "pipe/service_pipe.h"
#include "services/connect_options.h"
#include "services/pipe_client.h"
#include "services/traffic_total.h"

namespace orvu {

// A failure as the user is told of it: its kind, and the message and detail
// that say more (the service's own where it gave them).
struct ConnectFailure {
  ConnectError kind = ConnectError::none;
  QString message;
  QString detail;
  // The message, then the detail on the lines below it.
  QString text() const { return detail.isEmpty() ? message : message + u'\n' + detail; }
};

// Why a start failed, or nothing when it succeeded.
struct StartResult {
  std::optional<QString> error;
  // Its kind, message and detail; kind `none` where the engine gave no kind.
  ConnectFailure failure;
  bool ok() const { return !error.has_value(); }
  static StartResult failed(ConnectFailure failure) {
    QString text = failure.text();
    return StartResult{std::move(text), std::move(failure)};
  }
};

struct EngineOptions {
  ServicePipe::ExchangeOptions pipe;
  Ipv4Resolver resolver;  // empty: the system's resolver
  std::chrono::milliseconds connectLimit{75000};
  std::chrono::milliseconds disconnectLimit{30000};
  std::chrono::milliseconds statsLimit{8000};
  std::chrono::milliseconds statusLimit{5000};
  std::chrono::milliseconds statsInterval{3000};
  std::chrono::milliseconds latencyInterval{10000};
  quint16 latencyPort = 443;
  std::chrono::milliseconds latencyTimeout{4000};
  std::chrono::milliseconds pingTimeout{5000};
};

// What the controller needs of a connection engine; tests put a scripted one
// in its place.
class ConnectionEngine : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // `options` shape this connect only: the settings side owns them.
  virtual QCoro::Task<StartResult> start(VpnServer server, ConnectOptions options) = 0;
  virtual QCoro::Task<StartResult> startRaw(std::string config, std::string label,
                                            ConnectOptions options) = 0;
  virtual QCoro::Task<> stop() = 0;
  virtual QCoro::Task<bool> isTunnelActive() = 0;
  virtual qint64 totalTrafficBytes() = 0;
  virtual QCoro::Task<int> ping(VpnServer server) = 0;

  // Whether the service's block of all traffic outside the tunnel is engaged,
  // as its latest answer said. Kept while it does not answer: the block
  // outlives the service.
  bool blockEngaged() const { return m_blockEngaged; }
  // Why the latest "error" status came; set before that status is sent.
  const ConnectFailure& lastFailure() const { return m_lastFailure; }

 signals:
  void statusChanged(orvu::VpnStatus status);
  void latencyChanged(int milliseconds);
  void trafficChanged(qint64 bytes);
  void blockEngagedChanged(bool engaged);

 protected:
  void setBlockEngaged(bool engaged) {
    if (engaged == m_blockEngaged) return;
    m_blockEngaged = engaged;
    emit blockEngagedChanged(engaged);
  }
  void setFailure(ConnectFailure failure) { m_lastFailure = std::move(failure); }

 private:
  bool m_blockEngaged = false;
  ConnectFailure m_lastFailure;
};

class ServiceEngine : public ConnectionEngine {
  Q_OBJECT

 public:
  static const QString kResolveFailed;
  static const QString kServiceNotRunning;
  static const QString kRefused;
  static const QString kAccessDenied;
  static const QString kNotOurService;
  static const QString kNoAnswer;
  static const QString kLeakFound;
  static const QString kTunnelDied;

  // `total` keeps the traffic of ended sessions across runs.
  explicit ServiceEngine(TrafficTotal total, EngineOptions options = {}, QObject* parent = nullptr);
  ~ServiceEngine() override;

  // Fails at once, before any status event, when the link does not convert.
  QCoro::Task<StartResult> start(VpnServer server, ConnectOptions options) override;
  // Completes when connected, or with the failure and its kind.
  QCoro::Task<StartResult> startRaw(std::string config, std::string label,
                                    ConnectOptions options) override;
  QCoro::Task<> stop() override;
  QCoro::Task<bool> isTunnelActive() override;
  qint64 totalTrafficBytes() override;
  QCoro::Task<int> ping(VpnServer server) override;

  VpnStatus status() const { return m_status; }
  qint64 sessionTraffic() const { return m_sessionTraffic; }
  std::optional<std::string> serverIp() const { return m_serverIp; }
  // The service's answer to the last request of each kind, for tools.
  const std::optional<nlohmann::ordered_json>& lastAnswer() const { return m_lastAnswer; }

 private:
  QCoro::Task<std::optional<nlohmann::ordered_json>> ask(nlohmann::ordered_json fields,
                                                         std::chrono::milliseconds limit);
  QCoro::Task<PipeAnswer> exchange(nlohmann::ordered_json fields, std::chrono::milliseconds limit);
  QCoro::Task<StartResult> fail(ConnectFailure failure);
  void setStatus(VpnStatus status);
  void startStats();
  void stopTimers();
  void startDelayProbe();
  void persistTotal();
  QCoro::Task<> pollTraffic();
  QCoro::Task<> probeLatency();

  TrafficTotal m_total;
  EngineOptions m_options;
  PipeClient m_pipe;

  VpnStatus m_status = VpnStatus::disconnected;
  qint64 m_sessionTraffic = 0;
  qint64 m_storedTotal = 0;
  bool m_storedTotalLoaded = false;
  std::unique_ptr<QTimer> m_statsTimer;
  std::unique_ptr<QTimer> m_latencyTimer;
  std::optional<std::string> m_serverIp;
  // Bumped whenever the timers stop, so a poll or probe still in flight from
  // an ended session cannot act on the next one.
  quint64 m_session = 0;
  std::optional<nlohmann::ordered_json> m_lastAnswer;
  // The last server name pinned and its address, for a reconnect under the block.
  std::optional<std::pair<std::string, std::string>> m_lastPin;
  // Bumped by every start and stop: only the latest acts on its outcome.
  quint64 m_attempt = 0;
  // The latest start asked for the kill switch: the engine then never sends
  // a disconnect of its own, which would lift the block.
  bool m_blockAsked = false;
};

}  // namespace orvu

Q_DECLARE_METATYPE(orvu::VpnStatus)
