// The connection settings the Settings screen changes: the TLS fragment,
// joining on Wi-Fi, and blocking traffic without the tunnel.
#pragma once

#include <QObject>

#include "platform/preferences.h"

namespace orvu {

class SettingsController : public QObject {
  Q_OBJECT

 public:
  explicit SettingsController(Preferences& prefs, QObject* parent = nullptr);

  bool fragment() const { return m_fragment; }
  bool autoConnectWifi() const { return m_autoConnectWifi; }
  // "Block traffic without VPN", sent with every connect.
  bool killSwitch() const { return m_killSwitch; }
  // "Switch servers automatically": a server that stops carrying traffic is
  // left for the next one of its key.
  bool autoFailover() const { return m_autoFailover; }

  void setFragment(bool value);
  void setAutoConnectWifi(bool value);
  void setKillSwitch(bool value);
  void setAutoFailover(bool value);
  // False when the store cannot be read; the values read before stay.
  bool load();

 signals:
  void changed();

 private:
  Preferences& m_prefs;
  bool m_fragment = true;
  bool m_autoConnectWifi = false;
  bool m_killSwitch = false;
  bool m_autoFailover = true;
};

}  // namespace orvu
