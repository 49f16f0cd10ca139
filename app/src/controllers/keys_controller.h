// The user's keys: the list and where each came from, the chosen protocol and
// server, latency, importing and refreshing subscriptions. Their usage has an
// owner of its own (usage_controller.h), which the keys ask and cache.
#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "controllers/controller_timings.h"
#include "controllers/usage_controller.h"
#include "core/vpn_models.h"
#include "platform/app_settings.h"
#include "platform/http_client.h"
#include "platform/preferences.h"
#include "services/service_engine.h"

namespace orvu {

// When a key's servers were last fetched, and whether the latest try failed.
struct KeyFreshness {
  std::optional<QDateTime> updatedAt;
  bool lastRefreshFailed = false;
};

struct ImportOptions {
  bool keepIfEmpty = false;
  bool persist = true;
};

class KeysController : public QObject {
  Q_OBJECT

 public:
  // Fetches usage through `usage` and keeps it in the key cache.
  KeysController(ConnectionEngine& engine, Preferences& prefs, HttpClient& http,
                 UsageController& usage, const AppSettings& settings,
                 const ControllerTimings& timings, QObject* parent = nullptr);

  // ---- the list and the selection ----
  // The list itself: screens read it, nobody copies it.
  const std::vector<VpnKey>& keys() const { return m_keyList; }
  bool hasKeys() const { return !m_keyList.empty(); }
  const VpnKey* selectedKey() const;
  std::vector<VpnServer> serversForProtocol() const;
  VpnProtocol protocol() const { return m_protocol; }
  const std::optional<VpnServer>& selectedServer() const { return m_selectedServer; }
  bool autoFastest() const { return m_autoFastest; }

  // A choice of the user; false when the key offers no server.
  bool selectKey(const VpnKey& key);
  void selectServer(VpnServer server);
  // False when the protocol was already chosen.
  bool switchProtocol(VpnProtocol protocol);
  // On: every connect takes the fastest offered server. Off: the selection stays.
  void setAutoFastest(bool on);
  void removeKey(const std::string& id);
  void removeKeyContaining(const VpnServer& server);

  // The server a connect goes to, which becomes the selection: the fastest
  // offered when the automatic choice is on, the selected one otherwise.
  std::optional<VpnServer> takeConnectTarget();
  // The selection a running tunnel was started with, found again after a restart.
  void restoreSelection(std::optional<VpnProtocol> protocol,
                        const std::optional<std::string>& host);
  // A fresh measurement of a listed server, matched by id.
  void updateServer(const VpnServer& server);
  QCoro::Task<> refreshPings();

  // ---- import and subscriptions ----
  QCoro::Task<bool> importFromRaw(QString text, ImportOptions options = {});
  QCoro::Task<> updateSubscriptions();
  // The stored keys with the servers of their last good fetch, read without
  // the network, then each source refreshed in the background; false when the
  // store cannot be read.
  QCoro::Task<bool> loadPersisted();
  // Fetches every fetched key again, one request each at once; a failure or an
  // empty answer keeps what the key has, the selection stays where it was.
  QCoro::Task<> refreshSources();
  // Refreshes still under way.
  int refreshesRunning() const { return m_refreshesRunning; }
  KeyFreshness freshness(const std::string& source) const;
  bool lastImportExpired() const { return m_lastImportExpired; }
  // The id of the provider subscription behind the selected key.
  std::optional<QString> orvuSubId() const;
  bool hasOrvuSub() const { return orvuSubId().has_value(); }

 signals:
  void changed();
  // Keys were imported or refreshed: what hangs on the selected key's
  // subscription is out of date.
  void keysReloaded();

 private:
  void notify() { emit changed(); }
  void persist();
  void persistChoices();
  // The last good servers, usage and title of every fetched key.
  void persistCache();
  void readCache(const QHash<QString, VpnKey*>& fetchedKeys);
  // A fetch of `source` that ended with `servers`: empty keeps the key as it is.
  void takeFetched(const std::string& source, std::vector<VpnServer> servers);
  QCoro::Task<> refreshSource(std::string source);
  // False when a stored server is not offered (yet).
  bool restoreChoices();
  void replaceServer(const VpnServer& server);
  std::optional<VpnServer> fastest() const;
  QCoro::Task<std::optional<QString>> resolveOrvuSub(QString text);
  // The entries serversForProtocol() copies, for callers inside this class.
  std::vector<const VpnServer*> offeredServers() const;
  // The first of `servers`, or no selection when there is none.
  void selectFirstOf(const std::vector<const VpnServer*>& servers);

  ConnectionEngine& m_engine;
  Preferences& m_prefs;
  HttpClient& m_http;
  UsageController& m_usage;
  const AppSettings& m_settings;
  const ControllerTimings& m_timings;

  std::vector<VpnKey> m_keyList;
  VpnProtocol m_protocol = VpnProtocol::vless;
  std::optional<VpnServer> m_selectedServer;
  bool m_autoFastest = true;
  bool m_lastImportExpired = false;
  QHash<QString, KeyFreshness> m_fresh;
  int m_refreshesRunning = 0;
  // The stored choice names a server the start did not have; a refresh may bring it.
  bool m_choicePending = false;
};

}  // namespace orvu
