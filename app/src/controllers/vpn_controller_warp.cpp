// WARP in the controller: the device, the licence, the mode and clean IP the
// user chose, and the chained configuration a connect uses.
#include <QPointer>

#include "controllers/vpn_controller.h"
#include "services/share_link_converter.h"

namespace orvu {

namespace {

// Copies what the chain needs from the account; the licence is not among it.
WarpKeys keysOf(const WarpAccount& account) {
  WarpKeys keys;
  keys.privateKey = account.privateKey;
  keys.peerPublicKey = account.peerPublicKey;
  keys.addressV4 = account.addressV4;
  keys.addressV6 = account.addressV6;
  keys.reserved = account.reserved;
  return keys;
}

}  // namespace

// Empty both without an account and with an account whose licence is empty.
QString VpnController::warpLicense() const {
  const std::optional<WarpAccount>& account = m_warp.account();
  return account ? QString::fromStdString(account->license) : QString();
}

// The busy flag spans the await, with a notification at each end so that listeners see it rise and
// fall. True means the registration returned an account.
QCoro::Task<bool> VpnController::generateWarp() {
  QPointer<VpnController> self(this);
  m_warpBusy = true;
  notify();
  std::optional<WarpAccount> account = co_await m_warp.registerDevice();
  if (!self) co_return false;
  // Lowered on success and failure alike, but only once the controller is known to exist.
  m_warpBusy = false;
  notify();
  co_return account.has_value();
}

// Runs like generateWarp() and shares its busy flag.
QCoro::Task<bool> VpnController::applyWarpLicense(QString license) {
  QPointer<VpnController> self(this);
  m_warpBusy = true;
  notify();
  const bool applied = co_await m_warp.applyLicense(std::move(license));
  if (!self) co_return false;
  m_warpBusy = false;
  notify();
  co_return applied;
}

// The mode is set and stored before any registration. If that fails the mode stays on, and
// buildWarpIfEnabled() tries again at the next connect.
QCoro::Task<> VpnController::setWarpMode(WarpMode mode) {
  QPointer<VpnController> self(this);
  m_warpMode = mode;
  notify();
  m_prefs.setString(QStringLiteral("warp_mode"), QString::fromStdString(warpModeName(mode)));
  if (mode != WarpMode::off && !m_warp.account()) {
    const bool registered = co_await generateWarp();
    Q_UNUSED(registered);
    if (!self) co_return;
  }
  // Switching to off reconnects too, because the running tunnel was built for the earlier mode.
  if (m_status == VpnStatus::connected) {
    StartResult rebuilt = co_await connect();
    Q_UNUSED(rebuilt);
  }
}

QCoro::Task<> VpnController::setWarpCleanIp(QString text) {
  m_warpCleanIp = text.trimmed();
  notify();
  m_prefs.setString(QStringLiteral("warp_cleanip"), m_warpCleanIp);
  // With WARP off the address is in no configuration, so a running tunnel need not be rebuilt.
  if (m_status == VpnStatus::connected && m_warpMode != WarpMode::off) {
    StartResult rebuilt = co_await connect();
    Q_UNUSED(rebuilt);
  }
}

// An empty result stands for WARP off, no device, or a link without a base configuration. The
// device is sought in memory, then through load(), and registered last, so the network is used
// only when both have none.
QCoro::Task<std::optional<std::string>> VpnController::buildWarpIfEnabled(VpnServer server) {
  if (m_warpMode == WarpMode::off) co_return std::nullopt;
  QPointer<VpnController> self(this);
  std::optional<WarpAccount> account = m_warp.account();
  if (!account) account = m_warp.load();
  // A connect with WARP on and no device registers one first.
  if (!account) {
    std::optional<WarpAccount> registered = co_await m_warp.registerDevice();
    if (!self) co_return std::nullopt;
    account = std::move(registered);
  }
  if (!account) co_return std::nullopt;
  const std::optional<std::string> base = baseXrayConfig(server.link);
  if (!base) co_return std::nullopt;
  const QString cleanIp = m_warpCleanIp.trimmed();
  // Blank text becomes no endpoint at all instead of an empty string handed on as an address.
  const std::optional<std::string> endpoint =
      cleanIp.isEmpty() ? std::nullopt : std::optional<std::string>(cleanIp.toStdString());
  co_return buildWarpXray(*base, keysOf(*account), m_warpMode, endpoint);
}

}  // namespace orvu
