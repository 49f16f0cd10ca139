/*
 * Moves the DNS, routing and TLS fragment choices between the preference store and plain values.
 * The DNS and routing loaders start from a default-built struct and replace a field only when the
 * store yields a value, so those defaults live in the struct initialisers. The savers tidy what
 * they write, and tunnelOptionsFrom goes back through the loaders to pick what a connect needs.
 */
#include "services/advanced_settings.h"

namespace orvu {

namespace {

const QString kDnsRemote = QStringLiteral("dns_remote");
const QString kDnsDirect = QStringLiteral("dns_direct");
const QString kDnsFake = QStringLiteral("dns_fake");
const QString kBlockAds = QStringLiteral("route_block_ads");
const QString kBypassLan = QStringLiteral("route_bypass_lan");
const QString kResolveDest = QStringLiteral("route_resolve_dest");
const QString kIpv6 = QStringLiteral("route_ipv6");
const QString kTlsFragment = QStringLiteral("tls_fragment");

QString trimmedOr(const QString& text, const QString& fallback) {
  const QString trimmed = text.trimmed();
  return trimmed.isEmpty() ? fallback : trimmed;
}

// The match is exact: "Enable" or " enable" is not a mode.
bool isIpv6Mode(const QString& mode) {
  return mode == u"disable" || mode == u"enable" || mode == u"prefer";
}

}  // namespace

DnsSettings loadDnsSettings(const Preferences& prefs) {
  DnsSettings s;
  s.remote = prefs.getString(kDnsRemote).valueOr(s.remote);
  s.direct = prefs.getString(kDnsDirect).valueOr(s.direct);
  s.fake = prefs.getBool(kDnsFake).valueOr(s.fake);
  return s;
}

void saveDnsSettings(Preferences& prefs, const QString& remote, const QString& direct, bool fake) {
  // Built only for its initial values: a remote of "   " is stored as defaults.remote, not as
  // empty text.
  const DnsSettings defaults;
  prefs.setString(kDnsRemote, trimmedOr(remote, defaults.remote));
  prefs.setString(kDnsDirect, trimmedOr(direct, defaults.direct));
  prefs.setBool(kDnsFake, fake);
}

RoutingSettings loadRoutingSettings(const Preferences& prefs) {
  RoutingSettings s;
  s.blockAds = prefs.getBool(kBlockAds).valueOr(s.blockAds);
  s.bypassLan = prefs.getBool(kBypassLan).valueOr(s.bypassLan);
  s.resolveDest = prefs.getBool(kResolveDest).valueOr(s.resolveDest);
  const QString ipv6 = prefs.getString(kIpv6).valueOr(s.ipv6);
  // A readable string may still be no known mode, so it is checked before it replaces the default:
  // a stored "auto" leaves "disable".
  if (isIpv6Mode(ipv6)) s.ipv6 = ipv6;
  return s;
}

void saveRoutingSettings(Preferences& prefs, const RoutingSettings& s) {
  prefs.setBool(kBlockAds, s.blockAds);
  prefs.setBool(kBypassLan, s.bypassLan);
  prefs.setBool(kResolveDest, s.resolveDest);
  // The same check on the way in, so an unknown mode is never written.
  prefs.setString(kIpv6, isIpv6Mode(s.ipv6) ? s.ipv6 : RoutingSettings().ipv6);
}

TunnelOptions tunnelOptionsFrom(const Preferences& prefs) {
  const DnsSettings dns = loadDnsSettings(prefs);
  const RoutingSettings routing = loadRoutingSettings(prefs);
  // bypassLan is not copied here: connectOptionsFrom passes it on as allowLan.
  TunnelOptions options;
  // Blank reads as the default when the document is prepared.
  options.remoteDns = dns.remote.trimmed().toStdString();
  options.blockAds = routing.blockAds;
  options.resolveDest = routing.resolveDest;
  options.tlsFragment = loadTlsFragment(prefs);
  return options;
}

bool loadTlsFragment(const Preferences& prefs) { return prefs.getBool(kTlsFragment).valueOr(true); }

bool saveTlsFragment(Preferences& prefs, bool on) { return prefs.setBool(kTlsFragment, on); }

}  // namespace orvu
