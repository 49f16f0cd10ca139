// The DNS and routing pages' preferences: what a fresh store reads as, what a
// save stores, what a broken store gives, and the connect options they make.
#include "services/advanced_settings.h"

#include <gtest/gtest.h>

#include "platform/preferences.h"
#include "services/connect_options.h"
#include "services/kill_switch_setting.h"

namespace orvu {
namespace {

TEST(AdvancedSettings, FreshStoreReadsAsTheDefaults) {
  MemoryPreferences prefs;
  // The store was just created and nothing is written to it, so the values read here come from the
  // load functions and not from an earlier save.
  const DnsSettings dns = loadDnsSettings(prefs);
  EXPECT_EQ(dns.remote, "https://1.1.1.1/dns-query");
  EXPECT_EQ(dns.direct, "1.1.1.1");
  EXPECT_FALSE(dns.fake);
  const RoutingSettings routing = loadRoutingSettings(prefs);
  // The OR is false only when all three switches are off, so one check covers them, but a failure
  // does not say which one was on.
  EXPECT_FALSE(routing.blockAds || routing.bypassLan || routing.resolveDest);
  EXPECT_EQ(routing.ipv6, "disable");

  // An unreadable store is the same as an empty one, and shapes nothing.
  prefs.setString("dns_remote", "https://9.9.9.9/dns-query");
  prefs.setBool("route_block_ads", true);
  // Both values are stored before reads start to fail. Getting the defaults back therefore shows
  // that a failed read falls back to them, not that the store was empty.
  prefs.setFailReads(true);
  EXPECT_EQ(loadDnsSettings(prefs).remote, "https://1.1.1.1/dns-query");
  const TunnelOptions options = tunnelOptionsFrom(prefs);
  EXPECT_EQ(options.remoteDns, kDefaultRemoteDns);
  EXPECT_FALSE(options.blockAds);
}

TEST(AdvancedSettings, SavingTrimsAndFillsBlanksWithDefaults) {
  struct Case {
    const char* name;
    QString remote, direct;
    QString storedRemote, storedDirect;
  } cases[] = {
      {"as typed", "https://dns.example/q", "9.9.9.9", "https://dns.example/q", "9.9.9.9"},
      {"spaces around", "  tls://8.8.8.8 \t", " 8.8.4.4  ", "tls://8.8.8.8", "8.8.4.4"},
      {"cleared", "", "   ", "https://1.1.1.1/dns-query", "1.1.1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryPreferences prefs;
    saveDnsSettings(prefs, c.remote, c.direct, true);
    // Looks at the stored value itself. A load that filled in blanks could otherwise hide a save
    // that had stored an empty or untrimmed text.
    EXPECT_EQ(prefs.values().value("dns_remote").toString(), c.storedRemote);
    EXPECT_EQ(prefs.values().value("dns_direct").toString(), c.storedDirect);
    // Saved as true in each case because a fresh store reads false, so only a value that was
    // really stored can pass.
    EXPECT_TRUE(loadDnsSettings(prefs).fake);
  }
}

TEST(AdvancedSettings, RoutingRoundTripsAndUnknownIpv6ModesReadAsDisable) {
  MemoryPreferences prefs;
  // The fields are blockAds, bypassLan, resolveDest and ipv6, in that order. The middle switch
  // differs from its neighbours, so swapping it with either one would show.
  saveRoutingSettings(prefs, {true, false, true, "prefer"});
  const RoutingSettings read = loadRoutingSettings(prefs);
  EXPECT_TRUE(read.blockAds);
  EXPECT_FALSE(read.bypassLan);
  EXPECT_TRUE(read.resolveDest);
  EXPECT_EQ(read.ipv6, "prefer");
  const TunnelOptions options = tunnelOptionsFrom(prefs);
  EXPECT_TRUE(options.blockAds);
  EXPECT_TRUE(options.resolveDest);

  // Written straight into the store, past saveRoutingSettings, so the load has to turn down the
  // unknown mode itself. The save is then given the same word and must store "disable".
  prefs.setString("route_ipv6", "sometimes");
  EXPECT_EQ(loadRoutingSettings(prefs).ipv6, "disable");
  saveRoutingSettings(prefs, {false, false, false, "sometimes"});
  EXPECT_EQ(prefs.values().value("route_ipv6").toString(), "disable");
}

TEST(AdvancedSettings, ConnectOptionsAsStored) {
  struct Case {
    const char* name;
    bool store, unreadable;
    bool killSwitch, allowLan, fragment;
  } cases[] = {
      {"fresh store", false, false, false, false, true},
      {"all switched", true, false, true, true, false},
      {"unreadable store", true, true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryPreferences prefs;
    if (c.store) {
      saveKillSwitch(prefs, true);
      saveRoutingSettings(prefs, {true, true, false, "disable"});
      saveTlsFragment(prefs, false);
    }
    // Comes after the saves, so the unreadable case holds the opposite of each expected default
    // and still has to give the defaults.
    prefs.setFailReads(c.unreadable);
    const ConnectOptions options = connectOptionsFrom(prefs);
    EXPECT_EQ(options.killSwitch, c.killSwitch);
    EXPECT_EQ(options.allowLan, c.allowLan);
    EXPECT_EQ(options.tunnel.tlsFragment, c.fragment);
    // Worked out from the case: "all switched" gives true and not false, so true; "unreadable
    // store" gives true and not true, so false.
    EXPECT_EQ(options.tunnel.blockAds, c.store && !c.unreadable);
  }
}

}  // namespace
}  // namespace orvu
