#include "services/kill_switch_setting.h"

#include "services/advanced_settings.h"

namespace orvu {

namespace {

const QString kKillSwitch = QStringLiteral("kill_switch");

}  // namespace

bool loadKillSwitch(const Preferences& prefs) { return prefs.getBool(kKillSwitch).valueOr(false); }

bool saveKillSwitch(Preferences& prefs, bool on) { return prefs.setBool(kKillSwitch, on); }

ServiceOptions serviceOptionsFrom(const Preferences& prefs) {
  return {loadKillSwitch(prefs), loadRoutingSettings(prefs).bypassLan};
}

}  // namespace orvu
