/*
 * Mirrors the connection state for the home screen. A change in the controller leads to refresh,
 * which builds fresh values, compares them with the stored ones and signals in three separate
 * groups: general state, session figures and the selected server. Actions go straight back to the
 * controllers without waiting, and the getters serve only the stored copy.
 */
#include "ui/session_model.h"

#include "core/display.h"
#include "ui/screen_support.h"

namespace orvu {

SessionModel::SessionModel(VpnController& controller, const AppSettings& settings, QObject* parent)
    : QObject(parent), m_controller(controller), m_flagImageBaseUrl(settings.flagImageBaseUrl) {
  connect(&m_controller, &VpnController::changed, this, &SessionModel::refresh);
  connect(&m_controller.session(), &SessionController::failedOver, this,
          [this](const VpnServer& from, const VpnServer& to) {
            emit failedOver(QString::fromStdString(from.name), QString::fromStdString(to.name));
          });
  // Fills the values at construction, so that QML reads real state without waiting for a first
  // change.
  refresh();
}

// A property added to Scalars must also be set here, because next starts from the defaults on
// every run and would otherwise overwrite the stored value with its default.
void SessionModel::refresh() {
  const KeysController& keys = m_controller.keys();
  const SessionController& c = m_controller.session();
  const ProviderController& provider = m_controller.provider();
  const VpnStatus status = c.status();

  Scalars next;
  next.loading = m_controller.loading();
  next.keyExpired = m_controller.usage().ended(keys.selectedKey());
  next.showRenewBanner = provider.showRenewBanner();
  // No reminder gives an empty text; otherwise the star marks are removed before it is shown.
  next.renewText =
      provider.remindText() ? qs(withoutStars(provider.remindText()->toStdString())) : QString();
  next.protocol = Vpn::toQml(keys.protocol());
  next.protocolLabel = qs(orvu::protocolLabel(keys.protocol()));
  next.hasServersForProtocol = !keys.serversForProtocol().empty();
  next.status = Vpn::toQml(status);
  // Joined with the status name to form a language key, so renaming a status also changes the key
  // that is looked up.
  next.statusKey = QStringLiteral("status.") + qs(std::string(name(status)));
  next.livePingMs = c.livePingMs();
  const std::optional<AppServer> providerServer = provider.currentAppServer();
  const QString providerFlag = providerServer ? providerServer->flag : QString();
  const QString providerCountry = providerServer ? providerServer->country : QString();
  // Both the country found for the session and the provider's own flag are passed on, as either
  // may be absent.
  next.connectedFlag = qs(orvu::connectedFlag(
      c.countryCode() ? std::optional(c.countryCode()->toStdString()) : std::nullopt,
      providerFlag.toStdString()));
  next.connectedCountryLabel = qs(orvu::connectedCountryLabel(
      c.countryName() ? std::optional(c.countryName()->toStdString()) : std::nullopt,
      providerCountry.toStdString()));
  const ConnectFailure& failure = c.failure();
  next.failureKind = Vpn::toQml(failure.kind);
  next.failureKey = qs(failureLineKey(failure.kind));
  next.failureMessage = failure.message;
  next.failureDetail = failure.detail;
  next.blockEngaged = c.blockEngaged();
  if (!(next == m_state)) {
    m_state = std::move(next);
    emit changed();
  }

  // Outside a connection both figures are a dash, so they stay equal from one run to the next and
  // raise no signal. While connected, a tick that only moves the clock leaves Scalars alone and
  // emits just statsChanged.
  const bool connected = status == VpnStatus::connected;
  QString data = connected ? qs(sessionDataLabel(c.sessionBytes())) : QStringLiteral("—");
  QString time =
      connected ? qs(sessionDuration(c.sessionSeconds().value_or(0))) : QStringLiteral("—");
  if (data != m_statsData || time != m_statsTime) {
    m_statsData = std::move(data);
    m_statsTime = std::move(time);
    emit statsChanged();
  }

  const std::optional<VpnServer>& sel = keys.selectedServer();
  // With no server selected the variant is invalid, which QML sees as undefined.
  QVariant selected = sel ? QVariant(serverRow(*sel, true)) : QVariant();
  if (selected != m_selectedServer) {
    m_selectedServer = std::move(selected);
    emit selectedServerChanged();
  }
}

void SessionModel::toggle() { detach(m_controller.session().toggle()); }

void SessionModel::switchProtocol(Vpn::Protocol protocol) {
  detach(m_controller.switchProtocol(Vpn::fromQml(protocol)));
}

// Text that is not a flag emoji gives an empty string.
QString SessionModel::countryCode(const QString& flag) const {
  return qs(countryCodeFromFlagEmoji(flag.toStdString()).value_or(std::string()));
}

double SessionModel::columnWidth(double windowWidth) const {
  return wideScreenColumnWidth(windowWidth);
}

}  // namespace orvu
