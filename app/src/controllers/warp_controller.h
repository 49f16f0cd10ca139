// WARP as the user sets it up: the device and its licence, the mode and clean
// IP chosen, and the chained configuration a connect uses.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <optional>
#include <string>

#include "core/vpn_models.h"
#include "platform/app_settings.h"
#include "platform/http_client.h"
#include "platform/preferences.h"
#include "services/service_engine.h"
#include "services/warp_service.h"
#include "core/warp_xray.h"

namespace orvu {

// What a connect sends with WARP in mind.
struct WarpChain {
  std::optional<std::string> config;      // the chained document; none with WARP off
  std::optional<ConnectFailure> failure;  // WARP is on and no chain could be made
};

class WarpController : public QObject {
  Q_OBJECT

 public:
  WarpController(Preferences& prefs, HttpClient& http, const AppSettings& settings,
                 QObject* parent = nullptr);

  WarpService& service() { return m_warp; }
  WarpMode mode() const { return m_mode; }
  const QString& cleanIp() const { return m_cleanIp; }
  bool busy() const { return m_busy; }
  QString license() const;
  bool registered() const { return m_warp.account().has_value(); }

  QCoro::Task<bool> generate();
  QCoro::Task<bool> applyLicense(QString license);
  // Stored at once; a mode other than off registers a device when there is none.
  QCoro::Task<> setMode(WarpMode mode);
  void setCleanIp(QString text);
  // The chained configuration for `server`; nothing to connect directly
  // (WARP off); or, with WARP on, why there is none, never a direct connect.
  QCoro::Task<WarpChain> chainFor(VpnServer server);
  // False when the store cannot be read.
  bool load();

 signals:
  void changed();

 private:
  void notify() { emit changed(); }

  Preferences& m_prefs;
  WarpService m_warp;
  WarpMode m_mode = WarpMode::off;
  QString m_cleanIp;
  bool m_busy = false;
};

}  // namespace orvu
