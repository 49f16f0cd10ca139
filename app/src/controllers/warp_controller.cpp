/*
 * Keeps the user's WARP choices and turns a server's share link into a configuration chained
 * through WARP. The setters change the field, notify and then write the preference, and load()
 * reads the same two preferences back. Registering and licensing go through the WARP service, with
 * one busy flag raised around the await. chainFor() joins it all at connect time: mode, device,
 * converted link and clean IP go in, and a chain or a reason for its absence comes out.
 */
#include "controllers/warp_controller.h"

#include <QPointer>

#include "core/share_link_converter.h"

namespace orvu {

namespace {

// Setters and load() share these keys. Changing one orphans the value already stored under it.
const QString kWarpMode = QStringLiteral("warp_mode");
const QString kWarpCleanIp = QStringLiteral("warp_cleanip");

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

WarpController::WarpController(Preferences& prefs, HttpClient& http, const AppSettings& settings,
                               QObject* parent)
    : QObject(parent), m_prefs(prefs), m_warp(prefs, http, settings) {}

QString WarpController::license() const {
  const std::optional<WarpAccount>& account = m_warp.account();
  return account ? QString::fromStdString(account->license) : QString();
}

// The flag is lowered whatever the service returned, but not when the controller was destroyed
// during the await.
QCoro::Task<bool> WarpController::generate() {
  QPointer<WarpController> self(this);
  m_busy = true;
  notify();
  std::optional<WarpAccount> account = co_await m_warp.registerDevice();
  if (!self) co_return false;
  m_busy = false;
  notify();
  co_return account.has_value();
}

QCoro::Task<bool> WarpController::applyLicense(QString license) {
  QPointer<WarpController> self(this);
  m_busy = true;
  notify();
  const bool applied = co_await m_warp.applyLicense(std::move(license));
  if (!self) co_return false;
  m_busy = false;
  notify();
  co_return applied;
}

// A failed registration does not take the mode back; chainFor() registers again when a connect
// needs the device. No running tunnel is touched here.
QCoro::Task<> WarpController::setMode(WarpMode mode) {
  m_mode = mode;
  notify();
  m_prefs.setString(kWarpMode, QString::fromStdString(warpModeName(mode)));
  if (mode != WarpMode::off && !m_warp.account()) {
    const bool registered = co_await generate();
    Q_UNUSED(registered);
  }
}

void WarpController::setCleanIp(QString text) {
  // Text of spaces alone is stored as empty, which chainFor() takes as no endpoint.
  m_cleanIp = std::move(text).trimmed();
  notify();
  m_prefs.setString(kWarpCleanIp, m_cleanIp);
}

// With WARP off both members are empty, otherwise exactly one is set. A caller must therefore look
// at the failure before it reads a missing config as a direct connect.
QCoro::Task<WarpChain> WarpController::chainFor(VpnServer server) {
  if (m_mode == WarpMode::off) co_return WarpChain{};
  // Captures nothing, so it can still be called after the controller is gone.
  const auto failed = [](const char* why) {
    return WarpChain{std::nullopt, ConnectFailure{ConnectError::warpFailed,
                                                  QStringLiteral("WARP could not be set up: ") +
                                                      QLatin1String(why),
                                                  {}}};
  };
  QPointer<WarpController> self(this);
  std::optional<WarpAccount> account = m_warp.account();
  if (!account) account = m_warp.load();
  // A connect with WARP on and no device registers one first.
  if (!account) {
    std::optional<WarpAccount> registered = co_await m_warp.registerDevice();
    if (!self) co_return failed("the app is closing");
    account = std::move(registered);
  }
  if (!account) co_return failed("the device could not be registered with WARP");
  // A link that does not convert is the link's fault, told as without WARP.
  const XrayConfigResult base = shareLinkToXrayConfig(server.link);
  // Checked only after the device, so without a device the WARP failure is reported even for a bad
  // link.
  if (!base.ok()) {
    co_return WarpChain{
        std::nullopt,
        ConnectFailure{ConnectError::linkInvalid, QString::fromStdString(base.error), {}}};
  }
  // Trimmed again because load() takes the stored text as it is.
  const QString cleanIp = m_cleanIp.trimmed();
  const std::optional<std::string> endpoint =
      cleanIp.isEmpty() ? std::nullopt : std::optional<std::string>(cleanIp.toStdString());
  std::string chained = buildWarpXray(base.config, keysOf(*account), m_mode, endpoint);
  // Handed back unchanged, it would connect without WARP.
  if (chained == base.config) co_return failed("this server's configuration cannot be chained");
  co_return WarpChain{std::move(chained), std::nullopt};
}

bool WarpController::load() {
  const PrefRead<QString> mode = m_prefs.getString(kWarpMode);
  const PrefRead<QString> cleanIp = m_prefs.getString(kWarpCleanIp);
  // Both reads are checked before either field is assigned, so a failure leaves mode and address
  // as they were. A value that is merely absent counts as empty text and is no failure.
  if (mode.failed() || cleanIp.failed()) return false;
  m_mode = warpModeFromName(mode.valueOr(QString()).toStdString());
  m_cleanIp = cleanIp.valueOr(QString());
  return true;
}

}  // namespace orvu
