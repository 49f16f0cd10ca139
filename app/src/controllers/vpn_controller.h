// The app's one source of truth: keys, selection, usage, the connection and
// its session. Lives on the UI thread; every change is announced by changed().
#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "models/vpn_models.h"
#include "platform/app_settings.h"
#include "platform/http_client.h"
#include "platform/preferences.h"
#include "services/provider_models.h"
#include "services/service_engine.h"
#include "services/warp_service.h"
#include "services/warp_xray.h"

namespace orvu {

// Usage of one subscription URL, read from its response headers.
struct SubscriptionUsage {
  std::optional<qint64> usedBytes;
  std::optional<qint64> totalBytes;
  std::optional<QDateTime> expiresAt;
  std::optional<QString> title;
  bool forbidden = false;
};

// A value with its own listeners, told only when it really changes.
class ObservableTab : public QObject {
  Q_OBJECT

 public:
  std::optional<int> value() const { return m_value; }
  void set(std::optional<int> value) {
    if (value == m_value) return;
    m_value = value;
    emit valueChanged();
  }

 signals:
  void valueChanged();

 private:
  std::optional<int> m_value;
};

// Durations and the clock, shortened or moved by tests.
struct ControllerTimings {
  std::chrono::milliseconds watchdog{40000};
  std::chrono::milliseconds retryPause{500};
  std::chrono::seconds grace{12};
  std::chrono::milliseconds uptimeTick{1000};
  std::chrono::milliseconds livePingInterval{5000};
  std::chrono::milliseconds livePingLimit{5000};
  std::chrono::milliseconds geoIpLimit{6000};
  std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
};

struct ImportOptions {
  bool keepIfEmpty = false;
  bool persist = true;
};

class VpnController : public QObject {
  Q_OBJECT

 public:
  static constexpr int kHomeTab = 0, kServersTab = 1, kKeysTab = 2, kAccountTab = 3;

  VpnController(ConnectionEngine& engine, Preferences& prefs, HttpClient& http,
                AppSettings settings, ControllerTimings timings = {}, QObject* parent = nullptr);
  ~VpnController() override;

  // ---- state and persistence ----
  ConnectionEngine& engine() const { return m_engine; }
  // The list itself: screens read it, nobody copies it.
  const std::vector<VpnKey>& keys() const { return m_keyList; }
  bool hasKeys() const { return !m_keyList.empty(); }
  const VpnKey* selectedKey() const;
  std::vector<VpnServer> serversForProtocol() const;
  VpnProtocol protocol() const { return m_protocol; }
  const std::optional<VpnServer>& selectedServer() const { return m_selectedServer; }
  bool fragment() const { return m_fragment; }
  bool autoFastest() const { return m_autoFastest; }
  bool autoConnectWifi() const { return m_autoConnectWifi; }
  // "Block traffic without VPN", sent with every connect.
  bool killSwitch() const { return m_killSwitch; }
  bool loading() const { return m_loading; }
  ObservableTab& tabRequest() { return m_tabRequest; }

  QCoro::Task<> loadPersisted();
  QCoro::Task<> selectKey(VpnKey key);
  QCoro::Task<> selectServer(VpnServer server);
  QCoro::Task<> switchProtocol(VpnProtocol protocol);
  void removeKey(const std::string& id);
  void removeKeyContaining(const VpnServer& server);
  bool keyIsExpired(const VpnKey& key) const;
  void setAutoFastest();
  void setAutoConnectWifi(bool value);
  void setFragment(bool value);
  // Turned on, it applies from the next connect. Turned off while the block
  // is engaged, it lifts the block at once.
  QCoro::Task<> setKillSwitch(bool value);
  QCoro::Task<> refreshPings();
  std::optional<VpnServer> fastest() const;
  void goToTab(int index);

  // ---- import, subscriptions and usage ----
  QCoro::Task<bool> importFromRaw(QString text, ImportOptions options = {});
  QCoro::Task<> updateSubscriptions();
  static QString orvuSubUrl(const QString& url, bool both = false);
  std::optional<QString> orvuSubId() const;
  bool hasOrvuSub() const { return orvuSubId().has_value(); }
  QCoro::Task<> fetchSubInfo(QString url);
  bool lastImportExpired() const { return m_lastImportExpired; }

  bool hasSubInfo() const;
  std::optional<qint64> subUsedBytes() const;
  std::optional<qint64> subTotalBytes() const;
  double subFraction() const;
  std::optional<QDateTime> subExpiry() const;
  std::optional<qint64> subDaysLeft() const;
  std::optional<QString> subName() const;
  bool keyExpired() const;
  bool showRenewBanner() const;
  const std::optional<QString>& remindText() const { return m_remindText; }

  // ---- connecting and the session ----
  VpnStatus status() const { return m_status; }
  bool blockEngaged() const { return m_engine.blockEngaged(); }
  int livePingMs() const { return m_livePingMs; }
  qint64 sessionBytes() const { return m_sessionBytes; }
  qint64 baselineBytes() const { return m_baselineBytes; }
  bool stopRequested() const { return m_stopRequested; }
  bool retriedOnce() const { return m_retriedOnce; }
  const std::optional<QDateTime>& attemptStartedAt() const { return m_attemptStartedAt; }
  const std::optional<QDateTime>& sessionStart() const { return m_sessionStart; }
  const std::optional<QString>& countryCode() const { return m_countryCode; }
  const std::optional<QString>& countryName() const { return m_countryName; }
  bool watchdogArmed() const { return m_connectWatchdog != nullptr; }
  bool uptimeTickerRunning() const { return m_uptimeTicker != nullptr; }
  bool livePingRunning() const { return m_livePingTimer != nullptr; }

  // The engine's failure, passed on; an empty result when nothing was started.
  QCoro::Task<StartResult> connect(bool isRetry = false);
  QCoro::Task<> disconnect();
  QCoro::Task<StartResult> toggle();
  QCoro::Task<> maybeAutoConnect();
  QCoro::Task<> restoreConnection();
  // The machine woke from sleep: the service is asked at once, and a session
  // the user left running that died meanwhile is started again, once. A
  // user's own disconnect is never undone.
  QCoro::Task<> onResumed();
  QCoro::Task<> lookupFlag(QString host);
  QCoro::Task<> measureLatency();

  // Whole seconds since the session started; none without a session.
  std::optional<qint64> sessionSeconds() const;
  QString connectedFlag() const;
  std::optional<QString> connectedCountryLabel() const;

  // ---- the provider's servers ----
  const std::vector<AppServer>& appServers() const { return m_appServerList; }
  std::optional<qint64> currentAppServerId() const { return m_currentAppServerId; }
  bool appServersLoading() const { return m_appServersLoading; }
  QCoro::Task<> fetchAppServers();
  // "ok", "premium" or "error".
  QCoro::Task<QString> switchAppServer(AppServer server);
  std::optional<AppServer> currentAppServer() const;

  // ---- WARP ----
  WarpService& warp() { return m_warp; }
  WarpMode warpMode() const { return m_warpMode; }
  const QString& warpCleanIp() const { return m_warpCleanIp; }
  bool warpBusy() const { return m_warpBusy; }
  QString warpLicense() const;
  bool warpRegistered() const { return m_warp.account().has_value(); }
  QCoro::Task<bool> generateWarp();
  QCoro::Task<bool> applyWarpLicense(QString license);
  QCoro::Task<> setWarpMode(WarpMode mode);
  QCoro::Task<> setWarpCleanIp(QString text);

  // ---- plans and payment ----
  // None on any failure of the request or of the reply.
  QCoro::Task<std::optional<PackageOffer>> fetchPackages();
  // `imageDataUrl` is sent whole, its "data:" prefix included.
  QCoro::Task<SlipResult> buySlip(QString imageDataUrl, QString method, qint64 packageId);

  // ---- pairing through the bot, and reminders ----
  // The bot link to open; a pairing begun earlier is replaced.
  QString beginPairing();
  // True when the bot delivered a key and it was imported.
  QCoro::Task<bool> pollPairing();
  const std::optional<QString>& pairingCode() const { return m_pairingCode; }
  const std::optional<QDateTime>& pairingStartedAt() const { return m_pairingStartedAt; }
  QCoro::Task<> fetchRemind();

 signals:
  void changed();

 private:
  void notify() { emit changed(); }
  void persist();
  void replaceServer(const VpnServer& server);
  QCoro::Task<std::optional<QString>> resolveOrvuSub(QString text);
  void persistConn(const VpnServer& server);
  void clearConn();
  void startUptimeTicker();
  void stopUptimeTicker();
  void startLivePing();
  void stopLivePing();
  void stampLivePing(int ms);
  // The chained WARP configuration for `server`, or none to connect directly.
  QCoro::Task<std::optional<std::string>> buildWarpIfEnabled(VpnServer server);
  // The entries serversForProtocol() copies, for callers inside the controller.
  std::vector<const VpnServer*> offeredServers() const;
  void onEngineStatus(VpnStatus status);
  void onEngineLatency(int ms);
  void onEngineTraffic(qint64 total);
  QCoro::Task<> onWatchdog();
  QDateTime now() const { return m_timings.now(); }
  const SubscriptionUsage* selectedSubInfo() const;

  ConnectionEngine& m_engine;
  Preferences& m_prefs;
  HttpClient& m_http;
  AppSettings m_settings;
  ControllerTimings m_timings;

  std::vector<VpnKey> m_keyList;
  VpnProtocol m_protocol = VpnProtocol::vless;
  std::optional<VpnServer> m_selectedServer;
  VpnStatus m_status = VpnStatus::disconnected;
  int m_livePingMs = 0;
  qint64 m_sessionBytes = 0;
  qint64 m_baselineBytes = 0;
  bool m_stopRequested = false;
  // A session reached "connected" and the user has not disconnected since.
  bool m_sessionWanted = false;
  std::unique_ptr<QTimer> m_connectWatchdog;
  bool m_retriedOnce = false;
  std::optional<QDateTime> m_attemptStartedAt;
  std::unique_ptr<HttpClient> m_pingClient;
  std::unique_ptr<QTimer> m_uptimeTicker;
  std::unique_ptr<QTimer> m_livePingTimer;
  std::optional<QDateTime> m_sessionStart;
  bool m_fragment = true;
  bool m_autoFastest = true;
  bool m_autoConnectWifi = false;
  bool m_killSwitch = false;
  ObservableTab m_tabRequest;
  std::vector<AppServer> m_appServerList;
  std::optional<qint64> m_currentAppServerId;
  bool m_appServersLoading = false;
  std::optional<QString> m_remindText;
  bool m_loading = true;
  WarpService m_warp;
  WarpMode m_warpMode = WarpMode::off;
  QString m_warpCleanIp;
  bool m_warpBusy = false;
  QHash<QString, SubscriptionUsage> m_subInfo;
  bool m_lastImportExpired = false;
  std::optional<QString> m_countryCode;
  std::optional<QString> m_countryName;
  std::optional<QString> m_pairingCode;
  std::optional<QDateTime> m_pairingStartedAt;
};

}  // namespace orvu
