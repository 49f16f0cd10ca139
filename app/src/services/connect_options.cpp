/*
 * Gathers the stored settings into one ConnectOptions through their loaders, with the routing
 * setting bypassLan becoming allowLan.
 */
#include "services/connect_options.h"

#include "services/advanced_settings.h"
#include "services/kill_switch_setting.h"

namespace orvu {

ConnectOptions connectOptionsFrom(const Preferences& prefs) {
  ConnectOptions options;
  options.killSwitch = loadKillSwitch(prefs);
  options.allowLan = loadRoutingSettings(prefs).bypassLan;
  options.tunnel = tunnelOptionsFrom(prefs);
  return options;
}

}  // namespace orvu
