// The provider's side of a provider subscription: its servers and the one the
// subscription delivers now, plans and slip payments, pairing through the bot,
// and the reminder the home screen shows.
#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <optional>
#include <string_view>
#include <vector>

#include "controllers/controller_timings.h"
#include "controllers/keys_controller.h"
#include "platform/app_settings.h"
#include "platform/http_client.h"
#include "services/provider_replies.h"

namespace orvu {

// How asking the provider for another of its servers ended.
enum class SwitchResult { ok, premium, error };
// "ok", "premium" or "error", as the command line prints it.
std::string_view name(SwitchResult result);

class ProviderController : public QObject {
  Q_OBJECT

 public:
  // Follows `keys`: the list is fetched again whenever keys are reloaded.
  ProviderController(KeysController& keys, HttpClient& http, const AppSettings& settings,
                     const ControllerTimings& timings, QObject* parent = nullptr);

  // ---- the provider's servers ----
  const std::vector<AppServer>& appServers() const { return m_appServerList; }
  std::optional<qint64> currentAppServerId() const { return m_currentAppServerId; }
  std::optional<AppServer> currentAppServer() const;
  bool appServersLoading() const { return m_appServersLoading; }
  QCoro::Task<> fetchAppServers();
  // Asks the provider to deliver `server` from now on. The keys are not
  // refreshed here.
  QCoro::Task<SwitchResult> requestSwitch(AppServer server);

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
  const std::optional<QString>& remindText() const { return m_remindText; }
  bool showRenewBanner() const;

 signals:
  void changed();

 private:
  void notify() { emit changed(); }

  KeysController& m_keys;
  HttpClient& m_http;
  const AppSettings& m_settings;
  const ControllerTimings& m_timings;

  std::vector<AppServer> m_appServerList;
  std::optional<qint64> m_currentAppServerId;
  bool m_appServersLoading = false;
  std::optional<QString> m_remindText;
  std::optional<QString> m_pairingCode;
  std::optional<QDateTime> m_pairingStartedAt;
};

}  // namespace orvu
