// The controller as the screens see it: every value a screen binds to, with
// its own change signal, so a once-a-second tick of the session clock redraws
// the stats row and nothing else, and lists are rebuilt only when their rows
// really change.
#pragma once

#include <QDateTime>
#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <functional>
#include <vector>

#include "controllers/vpn_controller.h"
#include "services/inbox_service.h"
#include "services/provider_models.h"

namespace orvu {

// The provider's servers as the servers panel lays them out.
struct PanelGroup {
  QString country;
  std::vector<AppServer> servers;
  bool allLocked() const;
  bool hasCurrent(std::optional<qint64> current) const;
};
struct PanelLayout {
  std::vector<AppServer> free;
  std::vector<PanelGroup> groups;  // by country (by name when it has none), first seen first
};
PanelLayout layoutPanel(const std::vector<AppServer>& servers);

class AppModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
  Q_PROPERTY(bool hasKeys READ hasKeys NOTIFY stateChanged)
  Q_PROPERTY(bool keyExpired READ keyExpired NOTIFY stateChanged)
  Q_PROPERTY(bool showRenewBanner READ showRenewBanner NOTIFY stateChanged)
  Q_PROPERTY(QString renewText READ renewText NOTIFY stateChanged)
  Q_PROPERTY(QString protocol READ protocol NOTIFY stateChanged)
  Q_PROPERTY(QString protocolLabel READ protocolLabel NOTIFY stateChanged)
  Q_PROPERTY(bool hasServersForProtocol READ hasServersForProtocol NOTIFY stateChanged)
  Q_PROPERTY(QVariant selectedServer READ selectedServer NOTIFY selectedServerChanged)
  Q_PROPERTY(QString status READ status NOTIFY stateChanged)
  Q_PROPERTY(int livePingMs READ livePingMs NOTIFY stateChanged)
  Q_PROPERTY(bool fragment READ fragment NOTIFY stateChanged)
  Q_PROPERTY(QString warpMode READ warpMode NOTIFY stateChanged)
  Q_PROPERTY(QString connectedFlag READ connectedFlag NOTIFY stateChanged)
  Q_PROPERTY(QString connectedCountryLabel READ connectedCountryLabel NOTIFY stateChanged)
  Q_PROPERTY(QString statsData READ statsData NOTIFY statsChanged)
  Q_PROPERTY(QString statsTime READ statsTime NOTIFY statsChanged)
  Q_PROPERTY(int unreadCount READ unreadCount NOTIFY unreadChanged)
  Q_PROPERTY(QString unreadBadge READ unreadBadgeText NOTIFY unreadChanged)
  Q_PROPERTY(bool autoFastest READ autoFastest NOTIFY stateChanged)
  Q_PROPERTY(QVariantList keyRows READ keyRows NOTIFY keyRowsChanged)
  Q_PROPERTY(QVariantList serverRows READ serverRows NOTIFY serverRowsChanged)
  Q_PROPERTY(bool hasOrvuSub READ hasOrvuSub NOTIFY stateChanged)
  Q_PROPERTY(bool appServersLoading READ appServersLoading NOTIFY stateChanged)
  Q_PROPERTY(bool showPanel READ showPanel NOTIFY stateChanged)
  Q_PROPERTY(QVariantList freeServers READ freeServers NOTIFY panelChanged)
  Q_PROPERTY(QVariantList premiumGroups READ premiumGroups NOTIFY panelChanged)
  Q_PROPERTY(QString flagImageBaseUrl READ flagImageBaseUrl CONSTANT)
  Q_PROPERTY(bool autoConnectWifi READ autoConnectWifi NOTIFY stateChanged)
  Q_PROPERTY(bool killSwitch READ killSwitch NOTIFY stateChanged)
  // The service blocks all traffic outside the tunnel right now.
  Q_PROPERTY(bool blockEngaged READ blockEngaged NOTIFY stateChanged)
  Q_PROPERTY(bool warpBusy READ warpBusy NOTIFY stateChanged)
  Q_PROPERTY(bool warpRegistered READ warpRegistered NOTIFY stateChanged)
  Q_PROPERTY(QString warpLicense READ warpLicense NOTIFY stateChanged)
  Q_PROPERTY(QString warpCleanIp READ warpCleanIp NOTIFY stateChanged)
  // The identity line as shown, "Guest" (in the current language) included.
  Q_PROPERTY(QString accountName READ accountName NOTIFY stateChanged)
  Q_PROPERTY(QString accountPlanLine READ accountPlanLine NOTIFY stateChanged)
  Q_PROPERTY(bool hasSubInfo READ hasSubInfo NOTIFY stateChanged)
  Q_PROPERTY(QString subUsedGbLabel READ subUsedGbLabel NOTIFY stateChanged)
  Q_PROPERTY(QString subTotalGbLabel READ subTotalGbLabel NOTIFY stateChanged)
  Q_PROPERTY(double subFraction READ subFraction NOTIFY stateChanged)
  Q_PROPERTY(QString subExpiryText READ subExpiryText NOTIFY stateChanged)
  Q_PROPERTY(bool hasSubDaysLeft READ hasSubDaysLeft NOTIFY stateChanged)
  Q_PROPERTY(int subDaysLeft READ subDaysLeft NOTIFY stateChanged)
  Q_PROPERTY(int keyCount READ keyCount NOTIFY stateChanged)
  Q_PROPERTY(QString appVersion READ appVersion CONSTANT)
  Q_PROPERTY(QString coreName READ coreName CONSTANT)
  Q_PROPERTY(QString makerName READ makerName CONSTANT)

 public:
  // Opens a URL; false when nothing could. Tests and the screenshot run put a
  // recorder here so nothing outside is launched.
  using UrlOpener = std::function<bool(const QString&)>;
  // The ways a link can be handed on, tried in this order by launchLink.
  enum class LaunchMode { externalApplication, platformDefault, inAppBrowserView };
  using LinkLauncher = std::function<bool(const QString&, LaunchMode)>;

  AppModel(VpnController& controller, InboxService& inbox, PushService& push, Preferences& prefs,
           AppSettings settings, QObject* parent = nullptr);

  VpnController& controller() { return m_controller; }
  void setUrlOpener(UrlOpener opener) { m_openUrl = std::move(opener); }
  // By default the desktop's one opener serves the first two modes; there is
  // no in-app browser.
  void setLinkLauncher(LinkLauncher launcher) { m_launch = std::move(launcher); }
  void setClock(std::function<QDateTime()> now) { m_now = std::move(now); }

  bool loading() const { return m_state.loading; }
  bool hasKeys() const { return m_state.hasKeys; }
  bool keyExpired() const { return m_state.keyExpired; }
  bool showRenewBanner() const { return m_state.showRenewBanner; }
  QString renewText() const { return m_state.renewText; }
  QString protocol() const { return m_state.protocol; }
  QString protocolLabel() const { return m_state.protocolLabel; }
  bool hasServersForProtocol() const { return m_state.hasServersForProtocol; }
  QVariant selectedServer() const { return m_selectedServer; }
  QString status() const { return m_state.status; }
  int livePingMs() const { return m_state.livePingMs; }
  bool fragment() const { return m_state.fragment; }
  QString warpMode() const { return m_state.warpMode; }
  QString connectedFlag() const { return m_state.connectedFlag; }
  QString connectedCountryLabel() const { return m_state.connectedCountryLabel; }
  QString statsData() const { return m_statsData; }
  QString statsTime() const { return m_statsTime; }
  int unreadCount() const { return m_unread; }
  QString unreadBadgeText() const;
  bool autoFastest() const { return m_state.autoFastest; }
  QVariantList keyRows() const { return m_keyRows; }
  QVariantList serverRows() const { return m_serverRows; }
  bool hasOrvuSub() const { return m_state.hasOrvuSub; }
  bool appServersLoading() const { return m_state.appServersLoading; }
  bool showPanel() const { return m_state.showPanel; }
  QVariantList freeServers() const { return m_freeServers; }
  QVariantList premiumGroups() const { return m_premiumGroups; }
  QString flagImageBaseUrl() const { return m_settings.flagImageBaseUrl; }
  bool autoConnectWifi() const { return m_state.autoConnectWifi; }
  bool killSwitch() const { return m_state.killSwitch; }
  bool blockEngaged() const { return m_state.blockEngaged; }
  bool warpBusy() const { return m_state.warpBusy; }
  bool warpRegistered() const { return m_state.warpRegistered; }
  QString warpLicense() const { return m_state.warpLicense; }
  QString warpCleanIp() const { return m_state.warpCleanIp; }
  QString accountName() const { return m_state.accountName; }
  QString accountPlanLine() const { return m_state.accountPlanLine; }
  bool hasSubInfo() const { return m_state.hasSubInfo; }
  QString subUsedGbLabel() const { return m_state.subUsedGbLabel; }
  QString subTotalGbLabel() const { return m_state.subTotalGbLabel; }
  double subFraction() const { return m_state.subFraction; }
  QString subExpiryText() const { return m_state.subExpiryText; }
  bool hasSubDaysLeft() const { return m_state.hasSubDaysLeft; }
  int subDaysLeft() const { return m_state.subDaysLeft; }
  int keyCount() const { return m_state.keyCount; }
  static QString appVersion() { return QStringLiteral(ORVU_APP_VERSION); }
  static QString coreName() { return QStringLiteral("Xray"); }
  QString makerName() const { return m_settings.makerName; }

  Q_INVOKABLE QString countryCode(const QString& flag) const;
  // The width pages get in a window this wide.
  Q_INVOKABLE double columnWidth(double windowWidth) const;
  Q_INVOKABLE void toggle();
  Q_INVOKABLE void switchProtocol(const QString& protocol);
  Q_INVOKABLE void updateSubscriptions(QObject* owner, QJSValue done);
  Q_INVOKABLE void refreshServers(QObject* owner, QJSValue done);
  Q_INVOKABLE QString beginPairing();
  Q_INVOKABLE bool openUrl(const QString& url);
  Q_INVOKABLE void selectKey(const QString& id);
  Q_INVOKABLE void setAutoFastest();
  Q_INVOKABLE void removeKey(const QString& id);
  Q_INVOKABLE void selectServer(const QString& id);
  Q_INVOKABLE void removeKeyContaining(const QString& serverId);
  Q_INVOKABLE void importFromRaw(const QString& text, QObject* owner, QJSValue done);
  Q_INVOKABLE void fetchAppServers();
  Q_INVOKABLE void switchAppServer(qint64 id, QObject* owner, QJSValue done);
  Q_INVOKABLE void refreshInbox(QObject* owner, QJSValue done);
  // Haptic pulses: the desktop has none.
  Q_INVOKABLE void haptic() {}

  // ---- settings ----
  Q_INVOKABLE void setFragment(bool on) { m_controller.setFragment(on); }
  Q_INVOKABLE void setAutoConnectWifi(bool on) { m_controller.setAutoConnectWifi(on); }
  Q_INVOKABLE void setKillSwitch(bool on);
  Q_INVOKABLE void goToTab(int index) { m_controller.goToTab(index); }
  Q_INVOKABLE void pushOptIn(QObject* owner, QJSValue done);
  Q_INVOKABLE void setPushOptIn(bool on);
  // Links to the provider's bot (with "?start=" and `start`), its support
  // account, and the share link that invites a friend in the current language.
  Q_INVOKABLE QString botLink(const QString& start) const;
  Q_INVOKABLE QString supportLink() const;
  Q_INVOKABLE QString inviteLink() const;
  // Tries every launch mode in turn, on the next turn of the event loop so the
  // caller's busy state shows first; `done(ok)`.
  Q_INVOKABLE void launchLink(const QString& url, QObject* owner, QJSValue done);
  Q_INVOKABLE void copyText(const QString& text);
  Q_INVOKABLE void loadDnsSettings(QObject* owner, QJSValue done);
  Q_INVOKABLE void saveDnsSettings(const QString& remote, const QString& direct, bool fake);
  Q_INVOKABLE void loadRoutingSettings(QObject* owner, QJSValue done);
  Q_INVOKABLE void saveRoutingSettings(bool blockAds, bool bypassLan, bool resolveDest,
                                       const QString& ipv6);

  // ---- WARP ----
  Q_INVOKABLE void setWarpMode(const QString& mode);
  Q_INVOKABLE void setWarpCleanIp(const QString& text);
  Q_INVOKABLE void generateWarp(QObject* owner, QJSValue done);
  Q_INVOKABLE void applyWarpLicense(const QString& license, QObject* owner, QJSValue done);

  // ---- plans and payment ----
  // `done(offer)`: null on failure, else {packages, payAccounts}.
  Q_INVOKABLE void fetchPackages(QObject* owner, QJSValue done);
  Q_INVOKABLE QVariantList durationChoices(const QVariantList& packages) const;
  Q_INVOKABLE QVariant initialDays(const QVariantList& packages) const;
  Q_INVOKABLE QVariant defaultPackageFor(const QVariantList& packages, const QVariant& days) const;
  Q_INVOKABLE QVariantList tierPackages(const QVariantList& packages, const QVariant& days) const;
  Q_INVOKABLE QVariantMap planLabel(qint64 days) const;
  Q_INVOKABLE QVariantList features(const QVariantMap& package) const;
  Q_INVOKABLE QString priceText(qint64 mmk) const;
  Q_INVOKABLE QString methodLabel(const QString& method) const;
  Q_INVOKABLE QString stripFirstWord(const QString& text) const;
  Q_INVOKABLE QString tierColor(const QString& tier) const;
  // {ok, dataUrl}: the file's bytes as they are, behind a JPEG data prefix.
  Q_INVOKABLE QVariantMap readSlip(const QVariant& fileUrl) const;
  // `done({ok, warn, message})`; message is "" when there is none.
  Q_INVOKABLE void buySlip(const QString& dataUrl, const QString& method, qint64 packageId,
                           QObject* owner, QJSValue done);

  // ---- inbox ----
  Q_INVOKABLE QVariantList inboxItems() const;
  Q_INVOKABLE bool inboxHasSubId() const { return m_inbox.subId().has_value(); }
  // {key, values, text}: a language key with its number, or a fixed text.
  Q_INVOKABLE QVariantMap when(double createdAtMs) const;
  // Refresh, then mark read: what opening the inbox does.
  Q_INVOKABLE void openInbox(QObject* owner, QJSValue done);

  // Slips larger than this are refused as unreadable: the whole file is held
  // in memory twice over while it is encoded and sent.
  static constexpr qint64 kMaxSlipBytes = 25 * 1024 * 1024;

  // Counts of signals sent, for tests that check a tick redraws nothing else.
  struct Emitted {
    int state = 0, stats = 0, keyRows = 0, serverRows = 0, panel = 0, selectedServer = 0;
  };
  const Emitted& emitted() const { return m_emitted; }

 signals:
  void stateChanged();
  void statsChanged();
  void unreadChanged();
  void keyRowsChanged();
  void serverRowsChanged();
  void panelChanged();
  void selectedServerChanged();

 private:
  struct Scalars {
    bool loading = true, hasKeys = false, keyExpired = false, showRenewBanner = false;
    QString renewText, protocol, protocolLabel;
    bool hasServersForProtocol = false;
    QString status;
    int livePingMs = 0;
    bool fragment = false;
    QString warpMode, connectedFlag, connectedCountryLabel;
    bool autoFastest = false, hasOrvuSub = false, appServersLoading = false, showPanel = false;
    bool autoConnectWifi = false, warpBusy = false, warpRegistered = false;
    bool killSwitch = false, blockEngaged = false;
    QString warpLicense, warpCleanIp;
    QString accountName, accountPlanLine;
    bool hasSubInfo = false;
    QString subUsedGbLabel, subTotalGbLabel;
    double subFraction = 0;
    QString subExpiryText;
    bool hasSubDaysLeft = false;
    int subDaysLeft = 0;
    int keyCount = 0;
    bool operator==(const Scalars&) const = default;
  };

  void refresh();
  QVariantMap serverMap(const VpnServer& server, bool selected) const;
  QVariantMap panelRow(const AppServer& server) const;
  // The offered server (of the current protocol) with this id.
  std::optional<VpnServer> findOffered(const QString& id) const;
  // Runs `done` with `args` unless `owner` is gone.
  static void callBack(const QPointer<QObject>& owner, QJSValue done, const QJSValueList& args = {});
  // The same with one value, converted by the owner's engine.
  static void callBackWith(const QPointer<QObject>& owner, QJSValue done, const QVariant& value);

  VpnController& m_controller;
  InboxService& m_inbox;
  PushService& m_push;
  Preferences& m_prefs;
  AppSettings m_settings;
  UrlOpener m_openUrl;
  LinkLauncher m_launch;
  std::function<QDateTime()> m_now = [] { return QDateTime::currentDateTime(); };
  Scalars m_state;
  QVariant m_selectedServer;
  QString m_statsData, m_statsTime;
  int m_unread = 0;
  QVariantList m_keyRows, m_serverRows, m_freeServers, m_premiumGroups;
  Emitted m_emitted;
};

}  // namespace orvu
