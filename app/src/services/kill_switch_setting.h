// The stored kill switch, and what a connect asks of the service beyond the document.
#pragma once

#include "platform/preferences.h"

namespace orvu {

// What a connect asks of the service beyond the document.
struct ServiceOptions {
  bool killSwitch = false;  // block all traffic outside the tunnel, even once it fails
  bool allowLan = false;    // with the block, the local network stays reachable
};

// "Block traffic without VPN"; off when missing or unreadable.
bool loadKillSwitch(const Preferences& prefs);
bool saveKillSwitch(Preferences& prefs, bool on);
// The kill switch, and "bypass LAN" as the block's exception for the local network.
ServiceOptions serviceOptionsFrom(const Preferences& prefs);

}  // namespace orvu
