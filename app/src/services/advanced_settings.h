// The DNS and routing preferences of the advanced settings pages, and what of
// them shapes the tunnel's configuration at the next connect.
#pragma once

#include <QString>

#include "platform/preferences.h"
#include "services/windows_xray_config.h"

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

}  // namespace orvu
