/*
 * Keeps one boolean in the preferences, read by connectOptionsFrom and by localDiagnosticsFacts.
 */
#include "services/kill_switch_setting.h"

namespace orvu {

namespace {

const QString kKillSwitch = QStringLiteral("kill_switch");

}  // namespace

bool loadKillSwitch(const Preferences& prefs) { return prefs.getBool(kKillSwitch).valueOr(false); }

bool saveKillSwitch(Preferences& prefs, bool on) { return prefs.setBool(kKillSwitch, on); }

}  // namespace orvu
