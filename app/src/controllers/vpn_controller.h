// The app's one source of truth, made of one part per concern: the keys and
// selection, the connection's session, the provider, WARP and the connection
// settings. Each part announces its own changes, and changed() here announces
// all of them. A choice that moves a running connection (another key, server,
// protocol, provider server, WARP mode) goes through this class, which asks
// the part and then reconnects. Lives on the UI thread.
#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <optional>

#include "controllers/controller_timings.h"
#include "controllers/keys_controller.h"
#include "controllers/provider_controller.h"
#include "controllers/session_controller.h"
#include "controllers/settings_controller.h"
#include "controllers/usage_controller.h"
#include "controllers/warp_controller.h"
#include "platform/app_settings.h"
#include "platform/http_client.h"
#include "platform/preferences.h"
#include "services/service_engine.h"

namespace orvu {

class VpnController : public QObject {
  Q_OBJECT

 public:
  VpnController(ConnectionEngine& engine, Preferences& prefs, HttpClient& http,
                AppSettings settings, ControllerTimings timings = {}, QObject* parent = nullptr);
  ~VpnController() override;

  KeysController& keys() { return m_keys; }
  const KeysController& keys() const { return m_keys; }
  UsageController& usage() { return m_usage; }
  const UsageController& usage() const { return m_usage; }
  SessionController& session() { return m_session; }
  const SessionController& session() const { return m_session; }
  ProviderController& provider() { return m_provider; }
  const ProviderController& provider() const { return m_provider; }
  WarpController& warp() { return m_warp; }
  const WarpController& warp() const { return m_warp; }
  SettingsController& settings() { return m_choices; }
  const SettingsController& settings() const { return m_choices; }
  ConnectionEngine& engine() const { return m_engine; }

  // True until the stored state has been read at start.
  bool loading() const { return m_loading; }
  QCoro::Task<> loadPersisted();

  // ---- choices that move a running connection ----
  QCoro::Task<> selectKey(VpnKey key);
  QCoro::Task<> selectServer(VpnServer server);
  QCoro::Task<> switchProtocol(VpnProtocol protocol);
  QCoro::Task<SwitchResult> switchAppServer(AppServer server);
  QCoro::Task<> setWarpMode(WarpMode mode);
  QCoro::Task<> setWarpCleanIp(QString text);
  // Turned on, it applies from the next connect. Turned off while the block
  // is engaged, it lifts the block at once.
  QCoro::Task<> setKillSwitch(bool value);

 signals:
  void changed();

 private:
  ConnectionEngine& m_engine;
  // Declared before the parts, which keep references to them.
  AppSettings m_appSettings;
  ControllerTimings m_timings;
  UsageController m_usage;
  KeysController m_keys;
  WarpController m_warp;
  SettingsController m_choices;
  SessionController m_session;
  ProviderController m_provider;
  bool m_loading = true;
  // Once up, a tunnel carries the keys' refresh past hosts blocked outside it.
  bool m_wasConnected = false;
  std::optional<QDateTime> m_lastTunnelRefresh;
};

}  // namespace orvu
