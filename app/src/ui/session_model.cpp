#include "ui/session_model.h"

#include "ui/display.h"
#include "ui/screen_support.h"

namespace orvu {

SessionModel::SessionModel(VpnController& controller, const AppSettings& settings, QObject* parent)
    : QObject(parent), m_controller(controller), m_flagImageBaseUrl(settings.flagImageBaseUrl) {
  connect(&m_controller, &VpnController::changed, this, &SessionModel::refresh);
  refresh();
}

void SessionModel::refresh() {
  const VpnController& c = m_controller;
  const VpnStatus status = c.status();

  Scalars next;
  next.loading = c.loading();
  next.keyExpired = c.keyExpired();
  next.showRenewBanner = c.showRenewBanner();
  next.renewText = c.remindText() ? qs(withoutStars(c.remindText()->toStdString())) : QString();
  next.protocol = Vpn::toQml(c.protocol());
  next.protocolLabel = qs(orvu::protocolLabel(c.protocol()));
  next.hasServersForProtocol = !c.serversForProtocol().empty();
  next.status = Vpn::toQml(status);
  next.statusKey = QStringLiteral("status.") + qs(std::string(name(status)));
  next.livePingMs = c.livePingMs();
  next.connectedFlag = c.connectedFlag();
  next.connectedCountryLabel = c.connectedCountryLabel().value_or(QString());
  next.blockEngaged = c.blockEngaged();
  if (!(next == m_state)) {
    m_state = std::move(next);
    emit changed();
  }

  const bool connected = status == VpnStatus::connected;
  QString data = connected ? qs(sessionDataLabel(c.sessionBytes())) : QStringLiteral("—");
  QString time =
      connected ? qs(sessionDuration(c.sessionSeconds().value_or(0))) : QStringLiteral("—");
  if (data != m_statsData || time != m_statsTime) {
    m_statsData = std::move(data);
    m_statsTime = std::move(time);
    emit statsChanged();
  }

  const std::optional<VpnServer>& sel = c.selectedServer();
  QVariant selected = sel ? QVariant(serverRow(*sel, true)) : QVariant();
  if (selected != m_selectedServer) {
    m_selectedServer = std::move(selected);
    emit selectedServerChanged();
  }
}

void SessionModel::toggle() { detach(m_controller.toggle()); }

void SessionModel::switchProtocol(Vpn::Protocol protocol) {
  detach(m_controller.switchProtocol(Vpn::fromQml(protocol)));
}

QString SessionModel::countryCode(const QString& flag) const {
  return qs(countryCodeFromFlagEmoji(flag.toStdString()).value_or(std::string()));
}

double SessionModel::columnWidth(double windowWidth) const {
  return wideScreenColumnWidth(windowWidth);
}

}  // namespace orvu
