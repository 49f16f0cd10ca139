// WARP as its settings screen and the home screen's chip show it.
#pragma once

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
  // generated() answers with the returned ticket.
  Q_INVOKABLE int generate();
  // licenseApplied() answers with the returned ticket.
  Q_INVOKABLE int applyLicense(const QString& license);

 signals:
  void changed();
  // Tickets tell apart the screens that asked; answers come on a later turn.
  void generated(int ticket, bool ok);
  void licenseApplied(int ticket, bool ok);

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
  int m_lastTicket = 0;
};

}  // namespace orvu
