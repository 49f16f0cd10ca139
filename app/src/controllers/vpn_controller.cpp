/*
 * Ties the parts together and runs the operations that involve several of them. The changed()
 * signals of the parts are forwarded as this object's own. The choice methods update the
 * responsible part first and reconnect only if the session is connected, so the new tunnel is made
 * with the new choice; setKillSwitch() disconnects instead. Coroutines that touch members after a
 * wait check a QPointer first, as the controller may be gone by then.
 */
#include "controllers/vpn_controller.h"

#include <QPointer>

namespace orvu {

namespace {
// Subscriptions change seldom; a connect every few minutes must not fetch each time.
constexpr qint64 kTunnelRefreshEverySecs = 30 * 60;
}  // namespace

// Members are built in the header's declaration order, whatever the order here. m_keys is given
// m_usage, and m_session is given the keys, WARP and the settings, so moving a declaration could
// hand a part something not yet built.
VpnController::VpnController(ConnectionEngine& engine, Preferences& prefs, HttpClient& http,
                             AppSettings settings, ControllerTimings timings, QObject* parent)
    : QObject(parent),
      m_engine(engine),
      m_appSettings(std::move(settings)),
      m_timings(std::move(timings)),
      m_usage(http, m_timings),
      m_keys(engine, prefs, http, m_usage, m_appSettings, m_timings),
      m_warp(prefs, http, m_appSettings),
      m_choices(prefs),
      m_session(engine, prefs, http, m_appSettings, m_timings, m_keys, m_warp, m_choices),
      m_provider(m_keys, http, m_appSettings, m_timings) {
  const auto forward = [this] { emit changed(); };
  QObject::connect(&m_keys, &KeysController::changed, this, forward);
  QObject::connect(&m_usage, &UsageController::changed, this, forward);
  QObject::connect(&m_warp, &WarpController::changed, this, forward);
  QObject::connect(&m_choices, &SettingsController::changed, this, forward);
  QObject::connect(&m_session, &SessionController::changed, this, forward);
  QObject::connect(&m_provider, &ProviderController::changed, this, forward);
  QObject::connect(&m_session, &SessionController::changed, this, [this] {
    const bool connected = m_session.status() == VpnStatus::connected;
    // The session may announce many changes while connected; only the step from not connected to
    // connected counts.
    const bool cameUp = connected && !m_wasConnected;
    m_wasConnected = connected;
    if (!cameUp) return;
    const QDateTime now = m_timings.now();
    // The interval is 1800 seconds from the last refresh, and a skipped one does not restart it.
    // After a refresh at 12:00, a tunnel coming up at 12:20 is skipped and one at 12:35 refreshes
    // again.
    if (m_lastTunnelRefresh && m_lastTunnelRefresh->secsTo(now) < kTunnelRefreshEverySecs) return;
    m_lastTunnelRefresh = now;
    m_keys.refreshSources();
  });
}

VpnController::~VpnController() = default;

QCoro::Task<> VpnController::loadPersisted() {
  QPointer<VpnController> self(this);
  // Each step may fail; what was restored before the failure stays.
  do {
    if (!m_warp.load()) break;
    if (!m_choices.load()) break;
    m_warp.service().load();
    const bool keysRead = co_await m_keys.loadPersisted();
    if (!self) co_return;
    if (!keysRead) break;
    co_await m_session.restoreConnection();
    if (!self) co_return;
    m_provider.fetchAppServers();
  } while (false);
  // Reached after success and after each break, so a failed step still ends the loading state. The
  // co_return exits above are for a destroyed controller, whose members must not be written.
  m_loading = false;
  emit changed();
}

QCoro::Task<> VpnController::selectKey(VpnKey key) {
  if (!m_keys.selectKey(key)) co_return;
  QPointer<VpnController> self(this);
  if (m_session.connected()) co_await m_session.connectTunnel();
  // Started without waiting, so this task ends before the server list has arrived.
  if (self) m_provider.fetchAppServers();
}

QCoro::Task<> VpnController::selectServer(VpnServer server) {
  m_keys.selectServer(std::move(server));
  if (m_session.connected()) co_await m_session.connectTunnel();
}

QCoro::Task<> VpnController::switchProtocol(VpnProtocol protocol) {
  if (!m_keys.switchProtocol(protocol)) co_return;
  // If the new protocol leaves no server selected, there is nothing to reconnect to and the
  // running tunnel is left alone.
  if (m_session.connected() && m_keys.selectedServer()) co_await m_session.connectTunnel();
}

QCoro::Task<SwitchResult> VpnController::switchAppServer(AppServer server) {
  QPointer<VpnController> self(this);
  const SwitchResult answer = co_await m_provider.requestSwitch(std::move(server));
  if (!self) co_return SwitchResult::error;
  // A refusal is passed on before the keys or the tunnel are touched.
  if (answer != SwitchResult::ok) co_return answer;
  // The provider now delivers that server under the same key: keep it chosen.
  m_keys.setAutoFastest(false);
  co_await m_keys.updateSubscriptions();
  if (!self) co_return SwitchResult::error;
  if (m_session.connected()) {
    // Must follow updateSubscriptions(), which brings in the servers the provider now delivers.
    // The outcome does not alter the answer, because the provider has already made the switch.
    StartResult moved = co_await m_session.connectTunnel();
    if (!self) co_return SwitchResult::error;
    Q_UNUSED(moved);
  }
  co_await m_provider.fetchAppServers();
  co_return SwitchResult::ok;
}

QCoro::Task<> VpnController::setWarpMode(WarpMode mode) {
  QPointer<VpnController> self(this);
  co_await m_warp.setMode(mode);
  if (!self) co_return;
  if (m_session.connected()) {
    StartResult rebuilt = co_await m_session.connectTunnel();
    Q_UNUSED(rebuilt);
  }
}

QCoro::Task<> VpnController::setWarpCleanIp(QString text) {
  m_warp.setCleanIp(std::move(text));
  // The text is handed over in either case, but with WARP off it is no reason to rebuild the
  // tunnel.
  if (m_session.connected() && m_warp.mode() != WarpMode::off) {
    StartResult rebuilt = co_await m_session.connectTunnel();
    Q_UNUSED(rebuilt);
  }
}

QCoro::Task<> VpnController::setKillSwitch(bool value) {
  m_choices.setKillSwitch(value);
  if (value || !m_engine.blockEngaged()) co_return;
  // Whatever state the tunnel is in, the user who turns blocking off is never
  // left blocked: the disconnect lifts it.
  co_await m_session.disconnectTunnel();
}

}  // namespace orvu
