// The connection settings the Settings screen changes: the TLS fragment,
// joining on Wi-Fi, and blocking traffic without the tunnel; and the options
// every connect is made with.
#pragma once

#include <QObject>

#include "platform/preferences.h"
#include "services/connect_options.h"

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
  // What the next connect asks for: the kill switch and the fragment as held
  // here, the LAN exception and the DNS and routing pages' values as stored.
  ConnectOptions connectOptions() const;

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
