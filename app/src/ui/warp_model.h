// WARP as its settings screen and the home screen's chip show it.
#pragma once

#include <QJSValue>
#include <QObject>
#include <QString>

#include "controllers/vpn_controller.h"
#include "ui/qml_enums.h"

namespace orvu {

class WarpModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(orvu::Vpn::Warp mode READ mode NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool registered READ registered NOTIFY changed)
  Q_PROPERTY(QString license READ license NOTIFY changed)
  Q_PROPERTY(QString cleanIp READ cleanIp NOTIFY changed)

 public:
  explicit WarpModel(VpnController& controller, QObject* parent = nullptr);

  Vpn::Warp mode() const { return m_state.mode; }
  bool busy() const { return m_state.busy; }
  bool registered() const { return m_state.registered; }
  QString license() const { return m_state.license; }
  QString cleanIp() const { return m_state.cleanIp; }

  Q_INVOKABLE void setMode(orvu::Vpn::Warp mode);
  Q_INVOKABLE void setCleanIp(const QString& text);
  // `done(ok)`.
  Q_INVOKABLE void generate(QObject* owner, QJSValue done);
  Q_INVOKABLE void applyLicense(const QString& license, QObject* owner, QJSValue done);

 signals:
  void changed();

 private:
  struct Scalars {
    Vpn::Warp mode = Vpn::Warp::Off;
    bool busy = false, registered = false;
    QString license, cleanIp;
    bool operator==(const Scalars&) const = default;
  };
  void refresh();

  VpnController& m_controller;
  Scalars m_state;
};

}  // namespace orvu
