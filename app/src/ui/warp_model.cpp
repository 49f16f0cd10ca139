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

void WarpModel::generate(QObject* owner, QJSValue done) {
  [](WarpModel* self, QPointer<QObject> owner, QJSValue done) -> QCoro::Task<> {
    const bool ok = co_await self->m_controller.warp().generate();
    callBack(owner, done, {QJSValue(ok)});
  }(this, owner, std::move(done));
}

void WarpModel::applyLicense(const QString& license, QObject* owner, QJSValue done) {
  [](WarpModel* self, QString license, QPointer<QObject> owner, QJSValue done) -> QCoro::Task<> {
    const bool ok = co_await self->m_controller.warp().applyLicense(license);
    callBack(owner, done, {QJSValue(ok)});
  }(this, license, owner, std::move(done));
}

}  // namespace orvu
