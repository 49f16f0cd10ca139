// The DNS and routing preferences of the advanced settings pages, and what of
// them shapes the next connect's document.
#pragma once

#include <QString>

#include "platform/preferences.h"
#include "core/tunnel_config.h"

namespace orvu {

struct DnsSettings {
  QString remote = QString::fromLatin1(kDefaultRemoteDns);
  QString direct = QStringLiteral("1.1.1.1");
  bool fake = false;
};

struct RoutingSettings {
  bool blockAds = false;
  bool bypassLan = false;
  bool resolveDest = false;
  QString ipv6 = QStringLiteral("disable");  // "disable", "enable" or "prefer"
};

// Missing or unreadable values read as their defaults.
DnsSettings loadDnsSettings(const Preferences& prefs);
// Trims both addresses; a blank one is stored as its default. Failed writes
// are not reported: the pages have no error path.
void saveDnsSettings(Preferences& prefs, const QString& remote, const QString& direct, bool fake);
RoutingSettings loadRoutingSettings(const Preferences& prefs);
void saveRoutingSettings(Preferences& prefs, const RoutingSettings& settings);

// The stored values that map onto the tunnel's document; the defaults change nothing.
TunnelOptions tunnelOptionsFrom(const Preferences& prefs);

// "TLS fragment"; on when missing or unreadable, as blocking is what our
// users meet first.
bool loadTlsFragment(const Preferences& prefs);
bool saveTlsFragment(Preferences& prefs, bool on);

}  // namespace orvu
