// The Linux packet filter: the exact rule text of each policy, and the real
// nft loading, replacing and removing our table inside a namespace of the
// test's own (root only; the namespace has no link to the host).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "firewall.h"
#include "firewall_rules.h"
#include "netns_scenario.h"
#include "support/fakes.h"
#include "sysrun.h"

namespace orvusvc {
namespace {

namespace fs = std::filesystem;
using fakes::RecordingRunner;

// Checks the packet filter at three depths. The first two tests compare the text nftRuleset builds
// from a BlockPolicy, where rule order matters as much as content, since the first accept or drop
// a packet meets in a chain ends that chain for it. The next drives the firewall object through a
// RecordingRunner with scripted nft failures, to pin how results become a state or an error. The
// last walks one firewall through engage, engage again and lift against real nft, and each step
// there relies on the table the step before it left.
TEST(NftRuleset, TheGuardAloneRedirectsAndDropsStrayNameQueriesSentOrForwarded) {
  BlockPolicy guard;
  guard.adapterUp = true;
  guard.endpoints = {"203.0.113.7"};
  // Declaring the table before deleting it keeps the delete from failing when no table exists yet.
  // The nat chains run at priority -100, ahead of the filter chains at 0, so the output chain can
  // recognise a redirected query by its dnat status and accept it. The postrouting chain then
  // drops it if it would still leave by an interface other than Orvu. IPv6 queries are not
  // redirected, so they fall through to the port 53 drop. The endpoint set above appears nowhere,
  // because killSwitch is off.
  EXPECT_EQ(nftRuleset(guard),
            "table inet orvuvpn\n"
            "delete table inet orvuvpn\n"
            "table inet orvuvpn {\n"
            "  chain dns_redirect {\n"
            "    type nat hook output priority -100; policy accept;\n"
            "    oifname != { \"lo\", \"Orvu\" } meta nfproto ipv4 meta l4proto { udp, tcp } th "
            "dport 53 dnat ip to 1.1.1.1\n"
            "  }\n"
            "  chain dns_redirect_forwarded {\n"
            "    type nat hook prerouting priority -100; policy accept;\n"
            "    iifname != { \"lo\", \"Orvu\" } fib daddr type != local meta nfproto ipv4 meta "
            "l4proto { udp, tcp } th dport 53 dnat ip to 1.1.1.1\n"
            "  }\n"
            "  chain dns_redirected {\n"
            "    type filter hook postrouting priority 0; policy accept;\n"
            "    ct status dnat oifname != \"Orvu\" meta l4proto { udp, tcp } th dport 53 drop\n"
            "  }\n"
            "  chain output {\n"
            "    type filter hook output priority 0; policy accept;\n"
            "    oifname \"lo\" tcp dport 10087 meta skuid != 0 reject with tcp reset\n"
            "    oifname \"lo\" accept\n"
            "    oifname \"Orvu\" accept\n"
            "    ct status dnat meta l4proto { udp, tcp } th dport 53 accept\n"
            "    meta l4proto { udp, tcp } th dport 53 drop\n"
            "  }\n"
            "  chain forward {\n"
            "    type filter hook forward priority 0; policy accept;\n"
            "    iifname \"Orvu\" accept\n"
            "    oifname \"Orvu\" accept\n"
            "    meta l4proto { udp, tcp } th dport 53 drop\n"
            "  }\n"
            "}\n");
  // The text above expected 10087 without setting a port, so that is the default; this shows the
  // rule follows corePort. It has to stand before the general accept for lo, or every user would
  // get through.
  guard.corePort = 20087;
  EXPECT_NE(nftRuleset(guard).find("oifname \"lo\" tcp dport 20087 meta skuid != 0 reject"),
            std::string::npos);
}

TEST(NftRuleset, TheKillSwitchBlocksAllButItsPermits) {
  BlockPolicy block;
  block.killSwitch = true;
  block.endpoints = {"203.0.113.7", "162.159.192.1", "not-an-address; flush ruleset"};
  const std::string closed = nftRuleset(block);
  // Before the adapter exists: no redirect, which would send queries out in the clear.
  EXPECT_EQ(closed.find("dnat"), std::string::npos);
  // Matching these lines as one block pins their order: the endpoint and DHCP permits come
  // directly before the closing drop, with no LAN permit between them because allowLan is still
  // false.
  EXPECT_NE(closed.find("    ip daddr { 203.0.113.7, 162.159.192.1 } accept\n"
                        "    udp sport 68 udp dport 67 accept\n"
                        "    udp sport 546 udp dport 547 accept\n"
                        "    drop\n"),
            std::string::npos)
      << closed;
  // The chain policy is accept, so the last drop is what closes it. The permits mirror the output
  // chain: endpoints match as source, and the DHCP ports are swapped because these are the
  // replies.
  EXPECT_NE(closed.find("  chain input {\n"
                        "    type filter hook input priority 0; policy accept;\n"
                        "    iifname \"lo\" accept\n"
                        "    iifname \"Orvu\" accept\n"
                        "    ip saddr { 203.0.113.7, 162.159.192.1 } accept\n"
                        "    udp sport 67 udp dport 68 accept\n"
                        "    udp sport 547 udp dport 546 accept\n"
                        "    drop\n"
                        "  }\n"),
            std::string::npos)
      << closed;
  EXPECT_EQ(closed.find("flush"), std::string::npos) << "only addresses reach the rules";
  EXPECT_EQ(closed.find("192.168.0.0/16"), std::string::npos);
  // Forwarded traffic gets no endpoint or DHCP permits: only the tunnel.
  EXPECT_NE(closed.find("  chain forward {\n"
                        "    type filter hook forward priority 0; policy accept;\n"
                        "    iifname \"Orvu\" accept\n"
                        "    oifname \"Orvu\" accept\n"
                        "    meta l4proto { udp, tcp } th dport 53 drop\n"
                        "    drop\n"
                        "  }\n"),
            std::string::npos)
      << closed;
  EXPECT_NE(closed.find("tcp dport 10087 meta skuid != 0 reject"), std::string::npos);

  // The same policy now gains the LAN and an adapter, so whatever differs from the closed text
  // comes from these two flags.
  block.allowLan = true;
  block.adapterUp = true;
  const std::string open = nftRuleset(block);
  EXPECT_NE(open.find("dnat ip to 1.1.1.1"), std::string::npos);
  EXPECT_NE(open.find("    ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, "
                      "224.0.0.0/4, 255.255.255.255/32 } accept\n"
                      "    ip6 daddr { fe80::/10, ff00::/8 } accept\n"
                      "    drop\n"),
            std::string::npos)
      << open;
  // The name queries are dropped before any permit of the kill switch can pass them.
  EXPECT_LT(open.find("th dport 53 drop"), open.find("ip daddr { 203.0.113.7"));
  // The LAN is open to forwarded traffic too, after its name queries were dropped.
  const size_t forward = open.find("  chain forward {\n");
  // A missing chain must stop the test here, since substr with npos as its start would throw.
  ASSERT_NE(forward, std::string::npos);
  // The slice runs from the chain's header up to, but not including, its closing brace. Comparing
  // all of it also proves that no endpoint or DHCP permit slipped in beside the LAN ones.
  EXPECT_EQ(
      open.substr(forward, open.find("  }\n", forward) - forward),
      "  chain forward {\n"
      "    type filter hook forward priority 0; policy accept;\n"
      "    iifname \"Orvu\" accept\n"
      "    oifname \"Orvu\" accept\n"
      "    meta l4proto { udp, tcp } th dport 53 drop\n"
      "    ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, "
      "255.255.255.255/32 } accept\n"
      "    ip6 daddr { fe80::/10, ff00::/8 } accept\n"
      "    drop\n");
}

TEST(LinuxFirewall, AnNftThatCannotBeAskedLeavesTheStateUnknown) {
  const RecordingRunner::Line list = {"nft", "list", "table", "inet", "orvuvpn"};
  struct Case {
    const char* what;
    bool fails;
    std::string output;
    FilterState::Kind kind;
    std::string why;
  };
  // A listing that succeeds means On. A failure means Off only when nft says the table does not
  // exist; any other failure is Unknown, so a refusal is never mistaken for an open filter. The
  // reason carries nft's output after a colon, or stands alone when there was none.
  const Case cases[] = {
      {"our table", false, "table inet orvuvpn {\n}", FilterState::On, ""},
      {"no table", true, "Error: No such file or directory\nlist table inet orvuvpn",
       FilterState::Off, ""},
      {"no nft to run", true, "", FilterState::Unknown, "nft list table failed"},
      {"nft refused", true, "Error: Operation not permitted", FilterState::Unknown,
       "nft list table failed: Error: Operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingRunner runner;
    if (c.fails) runner.fail(list, c.output);
    auto fw = makeLinuxFirewall(runner, "/nonexistent");
    const FilterState state = fw->state();
    EXPECT_EQ(state.kind, c.kind);
    EXPECT_EQ(state.why, c.why);
    // Making the firewall and asking its state must run this one listing and nothing else, so a
    // status query cannot change the rules.
    EXPECT_EQ(runner.lines(), std::vector<RecordingRunner::Line>{list});
  }
  // What `orvusvc unblock` prints when nft refuses.
  RecordingRunner refused;
  refused.fail({"nft", "delete", "table", "inet", "orvuvpn"}, "Error: Operation not permitted");
  const auto err = makeLinuxFirewall(refused, "/nonexistent")->lift();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "nft delete table failed: Error: Operation not permitted");
}

// Takes one firewall through its whole life with real nft. Failed checks are gathered as text
// inside the isolated run and become gtest failures only after it returns.
TEST(LinuxFirewall, RealNftLoadsReplacesAndRemovesOnlyOurTable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  // The process id in the name keeps test runs going on at the same time out of each other's
  // directory.
  const fs::path dir = fs::temp_directory_path() / ("orvu-nft-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const auto failures = netns::runIsolated(
      [&](netns::Checks& c) {
        SystemRunner runner(std::chrono::seconds(10));
        // A new network namespace starts with its loopback down.
        runner.run("ip", {"link", "set", "lo", "up"});
        // Someone else's table, which we must never touch.
        c.check(runner.run("nft", {"add", "table", "inet", "someone"}).ok, "nft add table");
        auto fw = makeLinuxFirewall(runner, dir.string());
        // Here the real wording of nft's missing-table error has to be recognised, not a scripted
        // one.
        c.check(fw->state().kind == FilterState::Off, "engaged before anything was set");
        BlockPolicy block;
        block.killSwitch = true;
        block.endpoints = {"203.0.113.7"};
        auto err = fw->engage(block);
        c.check(!err, "engage: " + (err ? err->message() : ""));
        c.check(fw->state().kind == FilterState::On, "not engaged after engage");
        block.adapterUp = true;
        block.allowLan = true;
        // Engaging again without a lift must replace the table rather than fail or add to it.
        err = fw->engage(block);
        c.check(!err, "second engage: " + (err ? err->message() : ""));
        const std::string listed = runner.runOut("nft", {"list", "table", "inet", "orvuvpn"});
        // Both strings can come only from the second policy: the redirect needs adapterUp and the
        // LAN range needs allowLan, and the first engage had neither.
        c.check(listed.find("dnat ip to 1.1.1.1") != std::string::npos &&
                    listed.find("192.168.0.0/16") != std::string::npos,
                "the replacement is not what nft holds: " + listed);
        c.check(listed.find("chain input") != std::string::npos, "no input chain: " + listed);
        err = fw->lift();
        c.check(!err, "lift: " + (err ? err->message() : ""));
        c.check(fw->state().kind == FilterState::Off, "still engaged after lift");
        c.check(!runner.runOut("nft", {"list", "table", "inet", "someone"}).empty(),
                "another table was removed");
        // Lifting with no table left counts as success, so callers may lift without asking for the
        // state first.
        c.check(!fw->lift(), "a second lift fails");
      },
      std::chrono::seconds(60));
  fs::remove_all(dir);
  for (const std::string& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace orvusvc
