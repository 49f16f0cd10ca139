// The Settings switches about starting: the app starting when the user signs
// in (the system's own entry, read back rather than remembered) and the app
// connecting once it has started.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <memory>

#include "controllers/vpn_controller.h"
#include "platform/gui_platform.h"
#include "platform/preferences.h"

namespace orvu {

class StartupModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool startAtSignIn READ startAtSignIn NOTIFY changed)
  Q_PROPERTY(bool connectAtStart READ connectAtStart NOTIFY changed)

 public:
  static constexpr const char* kConnectAtStartPref = "connect_at_start";

  StartupModel(VpnController& controller, Preferences& prefs, QObject* parent = nullptr);

  // The system entry; none leaves the sign-in switch off and inert.
  void setAutostart(std::unique_ptr<Autostart> autostart);

  bool startAtSignIn() const { return m_autostart && m_autostart->enabled(); }
  bool connectAtStart() const { return m_connectAtStart; }
  Q_INVOKABLE void setStartAtSignIn(bool on);
  Q_INVOKABLE void setConnectAtStart(bool on);

  // Once the stored keys are loaded: the selected server, when the user asked
  // for it and nothing runs already (a restored tunnel, say).
  QCoro::Task<> connectIfAsked();

 signals:
  void changed();

 private:
  VpnController& m_controller;
  Preferences& m_prefs;
  std::unique_ptr<Autostart> m_autostart;
  bool m_connectAtStart = false;
};

}  // namespace orvu
