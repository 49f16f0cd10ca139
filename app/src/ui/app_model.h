// The controller as the screens see it: every value a screen binds to, with
// its own change signal, so a once-a-second tick of the session clock redraws
// the stats row and nothing else, and lists are rebuilt only when their rows
// really change.
#pragma once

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

 public:
  // Opens a URL; false when nothing could. Tests and the screenshot run put a
  // recorder here so nothing outside is launched.
  using UrlOpener = std::function<bool(const QString&)>;

  AppModel(VpnController& controller, InboxService& inbox, AppSettings settings,
           QObject* parent = nullptr);

  VpnController& controller() { return m_controller; }
  void setUrlOpener(UrlOpener opener) { m_openUrl = std::move(opener); }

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
    bool operator==(const Scalars&) const = default;
  };

  void refresh();
  QVariantMap serverMap(const VpnServer& server, bool selected) const;
  QVariantMap panelRow(const AppServer& server) const;
  // The offered server (of the current protocol) with this id.
  std::optional<VpnServer> findOffered(const QString& id) const;
  // Runs `done` with `args` unless `owner` is gone.
  static void callBack(const QPointer<QObject>& owner, QJSValue done, const QJSValueList& args = {});

  VpnController& m_controller;
  InboxService& m_inbox;
  AppSettings m_settings;
  UrlOpener m_openUrl;
  Scalars m_state;
  QVariant m_selectedServer;
  QString m_statsData, m_statsTime;
  int m_unread = 0;
  QVariantList m_keyRows, m_serverRows, m_freeServers, m_premiumGroups;
  Emitted m_emitted;
};

}  // namespace orvu
