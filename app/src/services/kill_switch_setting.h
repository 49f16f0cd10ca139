// The stored kill switch: "Block traffic without VPN".
#pragma once

#include "platform/preferences.h"

namespace orvu {

// Off when missing or unreadable.
bool loadKillSwitch(const Preferences& prefs);
bool saveKillSwitch(Preferences& prefs, bool on);

}  // namespace orvu
