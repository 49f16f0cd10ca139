/*
 * Mirrors the WARP controller's state into one comparable snapshot that changes only in refresh.
 * Setters pass the request on without touching the snapshot, and the two longer requests hand back
 * a ticket at once and answer by signal.
 */
#include "ui/warp_model.h"

#include "ui/screen_support.h"

namespace orvu {

WarpModel::WarpModel(VpnController& controller, QObject* parent)
    : QObject(parent), m_controller(controller) {
  connect(&m_controller.warp(), &WarpController::changed, this, &WarpModel::refresh);
  refresh();
}

void WarpModel::refresh() {
  const WarpController& c = m_controller.warp();
  Scalars next;
  next.mode = Vpn::toQml(c.mode());
  next.busy = c.busy();
  next.registered = c.registered();
  next.license = c.license();
  next.cleanIp = c.cleanIp();
  if (next == m_state) return;
  m_state = std::move(next);
  emit changed();
}

void WarpModel::setMode(Vpn::Warp mode) { detach(m_controller.setWarpMode(Vpn::fromQml(mode))); }

void WarpModel::setCleanIp(const QString& text) { detach(m_controller.setWarpCleanIp(text)); }

int WarpModel::generate() {
  const int ticket = ++m_lastTicket;
  // The lambda captures nothing because it is a temporary, gone once the call returns; its
  // parameters are copied into the coroutine and outlast the wait.
  [](WarpModel* self, int ticket) -> QCoro::Task<> {
    QPointer<WarpModel> alive(self);
    const bool ok = co_await self->m_controller.warp().generate();
    // The model may be destroyed during the wait, so the pointer is checked before it is used.
    if (alive) answerLater(self, [self, ticket, ok] { emit self->generated(ticket, ok); });
  }(this, ticket);
  return ticket;
}

int WarpModel::applyLicense(const QString& license) {
  const int ticket = ++m_lastTicket;
  // The license is taken by value, so it stays valid after the caller's string is gone.
  [](WarpModel* self, QString license, int ticket) -> QCoro::Task<> {
    QPointer<WarpModel> alive(self);
    const bool ok = co_await self->m_controller.warp().applyLicense(std::move(license));
    if (alive) answerLater(self, [self, ticket, ok] { emit self->licenseApplied(ticket, ok); });
  }(this, license, ticket);
  return ticket;
}

}  // namespace orvu
