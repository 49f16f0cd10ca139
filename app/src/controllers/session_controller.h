// The connection: starting and stopping the tunnel, turning the engine's
// events into the status shown, the one retry of a hanging attempt,
// reattaching after a restart or a wake, and the session's live values.
#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "controllers/controller_timings.h"
#include "controllers/health_watch.h"
#include "controllers/keys_controller.h"
#include "controllers/settings_controller.h"
#include "controllers/warp_controller.h"
#include "core/vpn_models.h"
#include "platform/app_settings.h"
#include "platform/http_client.h"
#include "platform/preferences.h"
#include "services/service_engine.h"

namespace orvu {

class SessionController : public QObject {
  Q_OBJECT

 public:
  // Connects to the selection `keys` holds, chained through `warp` when it is on.
  SessionController(ConnectionEngine& engine, Preferences& prefs, HttpClient& http,
                    const AppSettings& settings, const ControllerTimings& timings,
                    KeysController& keys, WarpController& warp, const SettingsController& choices,
                    QObject* parent = nullptr);
  ~SessionController() override;

  VpnStatus status() const { return m_status; }
  // Why the status is "error"; kind `none` in every other status.
  const ConnectFailure& failure() const { return m_failure; }
  bool connected() const { return m_status == VpnStatus::connected; }
  bool blockEngaged() const { return m_engine.blockEngaged(); }
  int livePingMs() const { return m_livePingMs; }
  qint64 sessionBytes() const { return m_sessionBytes; }
  qint64 baselineBytes() const { return m_baselineBytes; }
  bool stopRequested() const { return m_stopRequested; }
  bool retriedOnce() const { return m_retriedOnce; }
  const std::optional<QDateTime>& attemptStartedAt() const { return m_attemptStartedAt; }
  const std::optional<QDateTime>& sessionStart() const { return m_sessionStart; }
  // Whole seconds since the session started; none without a session.
  std::optional<qint64> sessionSeconds() const;
  const std::optional<QString>& countryCode() const { return m_countryCode; }
  const std::optional<QString>& countryName() const { return m_countryName; }
  bool watchdogArmed() const { return m_connectWatchdog != nullptr; }
  bool uptimeTickerRunning() const { return m_uptimeTicker != nullptr; }
  bool livePingRunning() const { return m_livePingTimer != nullptr; }
  bool healthWatchRunning() const { return m_health.running(); }
  // Found dark by the health check within the block time: failovers skip it.
  bool serverBlocked(const std::string& id) const { return m_health.isBlocked(id); }

  // The engine's failure, passed on; an empty result when nothing was started.
  // A connect of the user's own ends a failover under way.
  QCoro::Task<StartResult> connectTunnel(bool isRetry = false);
  QCoro::Task<> disconnectTunnel();
  QCoro::Task<StartResult> toggle();
  // Joining Wi-Fi connects when the user asked for that and nothing runs.
  QCoro::Task<> maybeAutoConnect();
  // At start: a tunnel the service still runs is shown again as this
  // session, from the stored connection record.
  QCoro::Task<> restoreConnection();
  // The machine woke from sleep: the service is asked at once, and a session
  // the user left running that died meanwhile is started again, once. A
  // user's own disconnect is never undone.
  QCoro::Task<> onResumed();

 signals:
  void changed();
  // The health check found `from` dark and the session connects `to` instead.
  void failedOver(const orvu::VpnServer& from, const orvu::VpnServer& to);

 private:
  friend struct SessionTestSeam;

  void notify() { emit changed(); }
  void persistConn(const VpnServer& server);
  void clearConn();
  void startUptimeTicker();
  void stopUptimeTicker();
  void startLivePing();
  void stopLivePing();
  void stampLivePing(int ms);
  QCoro::Task<> lookupFlag(QString host);
  QCoro::Task<> measureLatency();
  void onEngineStatus(VpnStatus status);
  // Ends the attempt under way and shows why.
  void showFailure(ConnectFailure failure);
  void onEngineLatency(int ms);
  void onEngineTraffic(qint64 total);
  QCoro::Task<> onWatchdog();
  QCoro::Task<> retryOnce();
  QCoro::Task<StartResult> connectTo(std::optional<VpnServer> server, bool isRetry);
  // The selected server stopped carrying traffic: the next of its key is connected.
  QCoro::Task<> failOver();
  void watchHealth();
  void endFailover();
  QDateTime now() const { return m_timings.now(); }

  ConnectionEngine& m_engine;
  Preferences& m_prefs;
  HttpClient& m_http;
  const AppSettings& m_settings;
  const ControllerTimings& m_timings;
  KeysController& m_keys;
  WarpController& m_warp;
  const SettingsController& m_choices;

  VpnStatus m_status = VpnStatus::disconnected;
  int m_livePingMs = 0;
  qint64 m_sessionBytes = 0;
  qint64 m_baselineBytes = 0;
  bool m_stopRequested = false;
  // A session reached "connected" and the user has not disconnected since.
  bool m_sessionWanted = false;
  std::unique_ptr<QTimer> m_connectWatchdog;
  bool m_retriedOnce = false;
  // Bumped by every connect and disconnect: an attempt taken over ends quietly.
  quint64 m_attempt = 0;
  ConnectFailure m_failure;
  // An early failure shown as connecting, for when the attempt is given up.
  std::optional<ConnectFailure> m_heldFailure;
  std::optional<QDateTime> m_attemptStartedAt;
  std::unique_ptr<HttpClient> m_pingClient;
  std::unique_ptr<QTimer> m_uptimeTicker;
  std::unique_ptr<QTimer> m_livePingTimer;
  std::optional<QDateTime> m_sessionStart;
  std::optional<QString> m_countryCode;
  std::optional<QString> m_countryName;
  HealthWatch m_health;
  // The server a failover connects, which its retry keeps to.
  std::optional<VpnServer> m_failoverTarget;
  // The servers found dark since traffic last flowed.
  std::set<std::string> m_failoverTried;
};

}  // namespace orvu
