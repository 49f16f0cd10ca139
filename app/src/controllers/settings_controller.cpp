/*
 * Holds four connection switches in memory and mirrors them to the preference store. load() fills
 * the members, each setter changes its member, announces it and then writes it, and
 * connectOptions() builds the options from the store with two in-memory values laid over them.
 */
#include "controllers/settings_controller.h"

#include "services/advanced_settings.h"
#include "services/kill_switch_setting.h"

namespace orvu {

namespace {

const QString kAutoConnectWifi = QStringLiteral("auto_connect_wifi");
const QString kAutoFailover = QStringLiteral("auto_failover");

}  // namespace

SettingsController::SettingsController(Preferences& prefs, QObject* parent)
    : QObject(parent), m_prefs(prefs) {}

void SettingsController::setFragment(bool value) {
  m_fragment = value;
  emit changed();
  saveTlsFragment(m_prefs, value);
}

void SettingsController::setAutoConnectWifi(bool value) {
  m_autoConnectWifi = value;
  emit changed();
  m_prefs.setBool(kAutoConnectWifi, value);
}

void SettingsController::setKillSwitch(bool value) {
  m_killSwitch = value;
  emit changed();
  saveKillSwitch(m_prefs, value);
}

void SettingsController::setAutoFailover(bool value) {
  m_autoFailover = value;
  emit changed();
  m_prefs.setBool(kAutoFailover, value);
}

ConnectOptions SettingsController::connectOptions() const {
  ConnectOptions options = connectOptionsFrom(m_prefs);
  // The stored options come first and these members replace what was read, so a connect made from
  // a changed() handler, before the setter has written, still gets the new value.
  options.killSwitch = m_killSwitch;
  options.tunnel.tlsFragment = m_fragment;
  return options;
}

bool SettingsController::load() {
  const PrefRead<bool> wifi = m_prefs.getBool(kAutoConnectWifi);
  // This read comes before any member is assigned, so a false return leaves all four values as
  // they were.
  if (wifi.failed()) return false;
  m_autoConnectWifi = wifi.valueOr(false);
  m_killSwitch = loadKillSwitch(m_prefs);
  m_fragment = loadTlsFragment(m_prefs);
  m_autoFailover = m_prefs.getBool(kAutoFailover).valueOr(true);
  return true;
}

}  // namespace orvu
