// What shapes a connect beyond the server: the block, its exception for the
// local network and the document's own options. Built by the settings side and
// handed to the engine with each start, so the engine never reads the store.
#pragma once

#include "core/tunnel_config.h"
#include "platform/preferences.h"

namespace orvu {

struct ConnectOptions {
  bool killSwitch = false;  // block all traffic outside the tunnel, even once it fails
  bool allowLan = false;    // with the block, the local network stays reachable
  TunnelOptions tunnel;     // DNS, routing and the TLS fragment in the document
};

// The options as stored: the kill switch, "bypass LAN" as the block's
// exception for the local network, and the advanced settings' document options.
ConnectOptions connectOptionsFrom(const Preferences& prefs);

}  // namespace orvu
