/*
 * Checks which firewall filters a blocking policy turns into, and what those filters do to a
 * connection. One set of tests renders the list from wfpFilters as text and compares it, order
 * included, with the expected lines. Another runs sample connections through a small model of the
 * engine, where the heaviest matching filter decides, so a change of weight shows up as a changed
 * verdict even where the list still looks plausible. The rest pin down the subnet parser that both
 * the filters and the model depend on, and the number form in which IPv4 addresses and masks are
 * handed over.
 */
#include "wfp_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "firewall_rules.h"

namespace orvusvc {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The two values need only differ, so that a filter bound to one interface misses traffic on the
// other. The expected lines print them in decimal: 0x1234 appears there as if=4660 or out=4660.
constexpr uint64_t kTunnel = 0x1234;
constexpr uint64_t kEthernet = 0x9999;

std::string layerText(WfpLayer layer) {
  switch (layer) {
    case WfpLayer::ConnectV4:
      return "connect-v4";
    case WfpLayer::ConnectV6:
      return "connect-v6";
    case WfpLayer::RecvAcceptV4:
      return "accept-v4";
    case WfpLayer::RecvAcceptV6:
      return "accept-v6";
    case WfpLayer::ForwardV4:
      return "forward-v4";
    case WfpLayer::ForwardV6:
      return "forward-v6";
  }
  // Reached only by a value outside the enumerators above. With no default label in the switch, a
  // compiler can still warn when a new layer is added without a text here.
  return "?";
}

// Plain groups, with one run of zero groups at the end written "::".
std::string subnetText(const WfpSubnet& s) {
  char buf[64];
  std::string out;
  if (!s.v6) {
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", s.address[0], s.address[1], s.address[2],
                  s.address[3]);
    out = buf;
  } else {
    // Counts back from the last of the eight groups while both bytes of a group are zero. For
    // fe80::/10 it stops at 1, so the loop prints "fe80" and "::" is added after it; an all-zero
    // address stops at 0 and prints just "::". A zero run in the middle is written out as plain
    // zeros, so this matches the usual short spelling only for addresses whose zeros are at the
    // end, as in the LAN ranges expected below.
    int used = 8;
    while (used > 0 && s.address[2 * used - 2] == 0 && s.address[2 * used - 1] == 0) --used;
    for (int i = 0; i < used; ++i) {
      std::snprintf(buf, sizeof buf, "%s%x", i ? ":" : "",
                    s.address[2 * i] << 8 | s.address[2 * i + 1]);
      out += buf;
    }
    if (used < 8) out += "::";
  }
  return out + "/" + std::to_string(s.prefix);
}

// One filter on one line: "name | layer action weight [persistent] conditions".
std::string line(const WfpFilter& f) {
  // The expected strings in the tests repeat this layout exactly, spaces and order of conditions
  // included, so a change here means changing them all. A condition that is not set prints
  // nothing, which makes a line without any conditions a filter for everything on its layer.
  std::string out = f.name + " | " + layerText(f.layer) + " " +
                    (f.action == WfpAction::Permit ? "permit " : "block ") +
                    std::to_string(f.weight);
  if (f.persistent) out += " persistent";
  if (f.loopback) out += " loopback";
  // Tests whether the value is present, not whether it is nonzero, so an interface condition of 0
  // would still be printed. On the forward layers this is the interface a packet came in by, and
  // "out=" below is the one it leaves by.
  if (f.interfaceLuid) out += " if=" + std::to_string(*f.interfaceLuid);
  if (f.forwardInterfaceLuid) out += " out=" + std::to_string(*f.forwardInterfaceLuid);
  if (f.remote) out += " remote=" + subnetText(*f.remote);
  if (f.protocol) out += f.protocol == IpProtocol::Udp ? " udp" : " tcp";
  if (f.remotePort) out += " rport=" + std::to_string(*f.remotePort);
  if (f.localPort) out += " lport=" + std::to_string(*f.localPort);
  return out;
}

std::vector<std::string> lines(const std::vector<WfpFilter>& filters) {
  std::vector<std::string> out;
  for (const WfpFilter& f : filters) out.push_back(line(f));
  return out;
}

// The policies shared by the exact-list tests and the verdict table. The tests pass the tunnel's
// LUID along with those that have adapterUp set and std::nullopt with the early kill switch, which
// has no adapter yet. A field changed here alters both the expected lists and the verdicts.
const BlockPolicy kGuard{.endpoints = {}, .adapterUp = true};
const BlockPolicy kEarlyKillSwitch{.killSwitch = true, .endpoints = {"203.0.113.7"}};
const BlockPolicy kFullKillSwitch{.killSwitch = true,
                                  .endpoints = {"203.0.113.7", "198.51.100.20"},
                                  .allowLan = true,
                                  .adapterUp = true};

// Without the kill switch no filter is persistent and IPv4 has no catch-all block, so ordinary
// IPv4 traffic matches nothing and passes; that is why there are no accept-v4 lines and no DHCP
// permits for IPv4. IPv6 does get a catch-all at weight 0, so DHCPv6 needs its permit at 9. DNS is
// blocked at 12, below loopback at 15 and the adapter at 14, which keeps a local resolver and DNS
// inside the tunnel working.
TEST(WfpFilters, GuardBlocksDnsAndIPv6OutsideTheTunnelAndLeavesForwardingAlone) {
  EXPECT_THAT(lines(wfpFilters(kGuard, kTunnel)),
              ElementsAreArray({
                  "permit loopback | connect-v4 permit 15 loopback",
                  "permit loopback | connect-v6 permit 15 loopback",
                  "permit loopback | accept-v6 permit 15 loopback",
                  "permit the Orvu adapter | connect-v4 permit 14 if=4660",
                  "permit the Orvu adapter | connect-v6 permit 14 if=4660",
                  "permit the Orvu adapter | accept-v6 permit 14 if=4660",
                  "permit DHCPv6 out | connect-v6 permit 9 udp rport=547 lport=546",
                  "permit DHCPv6 in | accept-v6 permit 9 udp rport=547 lport=546",
                  "block DNS over UDP | connect-v4 block 12 udp rport=53",
                  "block DNS over TCP | connect-v4 block 12 tcp rport=53",
                  "block DNS over UDP | connect-v6 block 12 udp rport=53",
                  "block DNS over TCP | connect-v6 block 12 tcp rport=53",
                  "block IPv6 outside the tunnel | connect-v6 block 0",
                  "block IPv6 outside the tunnel | accept-v6 block 0",
              }));
}

// With no LUID there are no adapter permits, on the forward layers either, so forwarding is
// blocked outright. Each filter is persistent here. The endpoint permits weigh 10 and the DNS
// blocks 12, so even the server cannot be reached on remote port 53. The accept layers have a
// catch-all block too, so loopback, the endpoint and DHCP each need a permit on both the connect
// and the accept layer.
TEST(WfpFilters, KillSwitchBeforeTheAdapterLetsOnlyLoopbackEndpointsAndDhcpOut) {
  EXPECT_THAT(lines(wfpFilters(kEarlyKillSwitch, std::nullopt)),
              ElementsAreArray({
                  "permit loopback | connect-v4 permit 15 persistent loopback",
                  "permit loopback | accept-v4 permit 15 persistent loopback",
                  "permit loopback | connect-v6 permit 15 persistent loopback",
                  "permit loopback | accept-v6 permit 15 persistent loopback",
                  "permit endpoint 203.0.113.7 | connect-v4 permit 10 persistent "
                  "remote=203.0.113.7/32",
                  "permit endpoint 203.0.113.7 | accept-v4 permit 10 persistent "
                  "remote=203.0.113.7/32",
                  "permit DHCP out | connect-v4 permit 9 persistent udp rport=67 lport=68",
                  "permit DHCP in | accept-v4 permit 9 persistent udp rport=67 lport=68",
                  "permit DHCPv6 out | connect-v6 permit 9 persistent udp rport=547 lport=546",
                  "permit DHCPv6 in | accept-v6 permit 9 persistent udp rport=547 lport=546",
                  "block DNS over UDP | connect-v4 block 12 persistent udp rport=53",
                  "block DNS over TCP | connect-v4 block 12 persistent tcp rport=53",
                  "block DNS over UDP | connect-v6 block 12 persistent udp rport=53",
                  "block DNS over TCP | connect-v6 block 12 persistent tcp rport=53",
                  "block everything else | connect-v4 block 0 persistent",
                  "block everything else | accept-v4 block 0 persistent",
                  "block everything else | connect-v6 block 0 persistent",
                  "block everything else | accept-v6 block 0 persistent",
                  "block forwarding | forward-v4 block 0 persistent",
                  "block forwarding | forward-v6 block 0 persistent",
              }));
}

// LAN permits weigh 8: above the catch-all at 0, but below the DNS block at 12, so a resolver on
// the LAN stays blocked while other LAN traffic passes. Forwarding needs permits in both
// directions through the adapter, one matching where a packet leaves and one where it came in, or
// a guest's requests would go out and the answers be dropped. The endpoints get no forward permit:
// they are for this machine's own connections.
TEST(WfpFilters, KillSwitchWithTheAdapterEndpointsAndLan) {
  EXPECT_THAT(
      lines(wfpFilters(kFullKillSwitch, kTunnel)),
      ElementsAreArray({
          "permit loopback | connect-v4 permit 15 persistent loopback",
          "permit loopback | accept-v4 permit 15 persistent loopback",
          "permit loopback | connect-v6 permit 15 persistent loopback",
          "permit loopback | accept-v6 permit 15 persistent loopback",
          "permit the Orvu adapter | connect-v4 permit 14 persistent if=4660",
          "permit the Orvu adapter | accept-v4 permit 14 persistent if=4660",
          "permit the Orvu adapter | connect-v6 permit 14 persistent if=4660",
          "permit the Orvu adapter | accept-v6 permit 14 persistent if=4660",
          "permit forwarding into the Orvu adapter | forward-v4 permit 14 persistent out=4660",
          "permit forwarding from the Orvu adapter | forward-v4 permit 14 persistent if=4660",
          "permit forwarding into the Orvu adapter | forward-v6 permit 14 persistent out=4660",
          "permit forwarding from the Orvu adapter | forward-v6 permit 14 persistent if=4660",
          "permit endpoint 203.0.113.7 | connect-v4 permit 10 persistent remote=203.0.113.7/32",
          "permit endpoint 203.0.113.7 | accept-v4 permit 10 persistent remote=203.0.113.7/32",
          "permit endpoint 198.51.100.20 | connect-v4 permit 10 persistent "
          "remote=198.51.100.20/32",
          "permit endpoint 198.51.100.20 | accept-v4 permit 10 persistent "
          "remote=198.51.100.20/32",
          "permit DHCP out | connect-v4 permit 9 persistent udp rport=67 lport=68",
          "permit DHCP in | accept-v4 permit 9 persistent udp rport=67 lport=68",
          "permit DHCPv6 out | connect-v6 permit 9 persistent udp rport=547 lport=546",
          "permit DHCPv6 in | accept-v6 permit 9 persistent udp rport=547 lport=546",
          "block DNS over UDP | connect-v4 block 12 persistent udp rport=53",
          "block DNS over TCP | connect-v4 block 12 persistent tcp rport=53",
          "block DNS over UDP | connect-v6 block 12 persistent udp rport=53",
          "block DNS over TCP | connect-v6 block 12 persistent tcp rport=53",
          "permit LAN 10.0.0.0/8 | connect-v4 permit 8 persistent remote=10.0.0.0/8",
          "permit LAN 10.0.0.0/8 | accept-v4 permit 8 persistent remote=10.0.0.0/8",
          "permit LAN 172.16.0.0/12 | connect-v4 permit 8 persistent remote=172.16.0.0/12",
          "permit LAN 172.16.0.0/12 | accept-v4 permit 8 persistent remote=172.16.0.0/12",
          "permit LAN 192.168.0.0/16 | connect-v4 permit 8 persistent remote=192.168.0.0/16",
          "permit LAN 192.168.0.0/16 | accept-v4 permit 8 persistent remote=192.168.0.0/16",
          "permit LAN 169.254.0.0/16 | connect-v4 permit 8 persistent remote=169.254.0.0/16",
          "permit LAN 169.254.0.0/16 | accept-v4 permit 8 persistent remote=169.254.0.0/16",
          "permit LAN 224.0.0.0/4 | connect-v4 permit 8 persistent remote=224.0.0.0/4",
          "permit LAN 224.0.0.0/4 | accept-v4 permit 8 persistent remote=224.0.0.0/4",
          "permit LAN 255.255.255.255/32 | connect-v4 permit 8 persistent "
          "remote=255.255.255.255/32",
          "permit LAN 255.255.255.255/32 | accept-v4 permit 8 persistent "
          "remote=255.255.255.255/32",
          "permit LAN fe80::/10 | connect-v6 permit 8 persistent remote=fe80::/10",
          "permit LAN fe80::/10 | accept-v6 permit 8 persistent remote=fe80::/10",
          "permit LAN ff00::/8 | connect-v6 permit 8 persistent remote=ff00::/8",
          "permit LAN ff00::/8 | accept-v6 permit 8 persistent remote=ff00::/8",
          "permit forwarding to LAN 10.0.0.0/8 | forward-v4 permit 8 persistent remote=10.0.0.0/8",
          "permit forwarding to LAN 172.16.0.0/12 | forward-v4 permit 8 persistent "
          "remote=172.16.0.0/12",
          "permit forwarding to LAN 192.168.0.0/16 | forward-v4 permit 8 persistent "
          "remote=192.168.0.0/16",
          "permit forwarding to LAN 169.254.0.0/16 | forward-v4 permit 8 persistent "
          "remote=169.254.0.0/16",
          "permit forwarding to LAN 224.0.0.0/4 | forward-v4 permit 8 persistent "
          "remote=224.0.0.0/4",
          "permit forwarding to LAN 255.255.255.255/32 | forward-v4 permit 8 persistent "
          "remote=255.255.255.255/32",
          "permit forwarding to LAN fe80::/10 | forward-v6 permit 8 persistent remote=fe80::/10",
          "permit forwarding to LAN ff00::/8 | forward-v6 permit 8 persistent remote=ff00::/8",
          "block everything else | connect-v4 block 0 persistent",
          "block everything else | accept-v4 block 0 persistent",
          "block everything else | connect-v6 block 0 persistent",
          "block everything else | accept-v6 block 0 persistent",
          "block forwarding | forward-v4 block 0 persistent",
          "block forwarding | forward-v6 block 0 persistent",
      }));
}

// Endpoints and LAN access are exceptions to a block, so by themselves they produce no filters.
// The LUID is passed on purpose: having one is not enough, the policy must ask for the kill switch
// or say that the adapter is up.
TEST(WfpFilters, NothingWithoutTheKillSwitchOrTheAdapter) {
  EXPECT_THAT(wfpFilters(BlockPolicy{.endpoints = {"203.0.113.7"}, .allowLan = true}, kTunnel),
              IsEmpty());
}

// An endpoint that is a host name, an IPv6 address, has a leading zero or starts with a space is
// skipped without failing the whole list. The kill switch's catch-all still covers it, so a bad
// entry leads to less access, not more, and the valid entry among them still gets its two permits.
TEST(WfpFilters, EndpointsThatAreNotDottedIPv4AreLeftOutAndSoBlocked) {
  BlockPolicy policy{
      .killSwitch = true,
      .endpoints = {"vpn.example.com", "2001:db8::1", "010.0.0.1", "203.0.113.7", " 203.0.113.8"}};
  std::vector<std::string> endpoints;
  for (const WfpFilter& f : wfpFilters(policy, std::nullopt)) {
    // rfind with position 0 can only match at the very start, so this is a starts-with test that
    // picks the endpoint permits out of the full list of kill switch filters.
    if (f.name.rfind("permit endpoint", 0) == 0) endpoints.push_back(line(f));
  }
  EXPECT_THAT(endpoints, ElementsAreArray({
                             "permit endpoint 203.0.113.7 | connect-v4 permit 10 persistent "
                             "remote=203.0.113.7/32",
                             "permit endpoint 203.0.113.7 | accept-v4 permit 10 persistent "
                             "remote=203.0.113.7/32",
                         }));
}

// A connection as the ALE layers see it.
struct Flow {
  // The verdict table fills these fields by position, so their order matters and a new one belongs
  // at the end. The defaults describe an outgoing HTTPS connection by ethernet, which lets a plain
  // row stop after the address. A row that needs forwardLuid has to spell out everything before
  // it, including loopback. For an incoming connection remotePort is the caller's port and
  // localPort the one it calls.
  std::string what;
  WfpLayer layer;
  std::string remote;  // an address without prefix
  IpProtocol protocol = IpProtocol::Tcp;
  uint16_t remotePort = 443;
  uint16_t localPort = 50000;
  uint64_t luid = kEthernet;  // on the forward layers: where it came in
  bool loopback = false;
  uint64_t forwardLuid = 0;  // on the forward layers: where it leaves
};

bool inSubnet(const WfpSubnet& subnet, const WfpSubnet& host) {
  // Must come before the bits: an IPv4 address sits in the first four bytes of the same array, so
  // without this check a prefix of 0 would match addresses of both families.
  if (subnet.v6 != host.v6) return false;
  for (int bit = 0; bit < subnet.prefix; ++bit) {
    int mask = 0x80 >> (bit % 8);
    if ((subnet.address[bit / 8] & mask) != (host.address[bit / 8] & mask)) return false;
  }
  return true;
}

// How the engine decides within our sublayer: the matching filter of highest
// weight; with none matching, nothing of ours stops the connection.
WfpAction verdict(const std::vector<WfpFilter>& filters, const Flow& flow) {
  const WfpFilter* best = nullptr;
  // Dereferenced without a check, so each address in the table must be one that wfpSubnet accepts.
  // Written without a prefix it parses as a single host, /32 or /128.
  WfpSubnet remote = *wfpSubnet(flow.remote);
  for (const WfpFilter& f : filters) {
    // A condition that is absent matches everything, and those present must all hold. The loopback
    // flag works one way: a filter that sets it needs loopback traffic, while a filter that does
    // not set it matches loopback traffic as well, which is why the loopback permit has to
    // outweigh the blocks.
    bool match = f.layer == flow.layer && (!f.loopback || flow.loopback) &&
                 (!f.interfaceLuid || *f.interfaceLuid == flow.luid) &&
                 (!f.forwardInterfaceLuid || *f.forwardInterfaceLuid == flow.forwardLuid) &&
                 (!f.remote || inSubnet(*f.remote, remote)) &&
                 (!f.protocol || *f.protocol == flow.protocol) &&
                 (!f.remotePort || *f.remotePort == flow.remotePort) &&
                 (!f.localPort || *f.localPort == flow.localPort);
    if (!match) continue;
    // Between matching filters of equal weight the winner would depend on their order in the list,
    // so equal weights are allowed only if the actions agree. The check reports and carries on. It
    // compares with the best filter so far, so a tie below a heavier filter already found is not
    // reported.
    EXPECT_TRUE(best == nullptr || best->weight != f.weight || best->action == f.action)
        << "two filters of one weight disagree on " << flow.what;
    // Strictly greater, so of several filters with equal weight the first one stays. The pointer
    // refers into the caller's vector, which outlives this call.
    if (best == nullptr || f.weight > best->weight) best = &f;
  }
  return best == nullptr ? WfpAction::Permit : best->action;
}

struct VerdictCase {
  const char* policyName;
  // Points at one of the constants above rather than holding a copy, so the policy has to live as
  // long as the table.
  const BlockPolicy* policy;
  Flow flow;
  WfpAction expected;
};

// Short names for the layers, so that the rows below stay readable: C for connecting out, A for
// accepting, F for forwarding, followed by the IP version.
constexpr auto C4 = WfpLayer::ConnectV4;
constexpr auto C6 = WfpLayer::ConnectV6;
constexpr auto A4 = WfpLayer::RecvAcceptV4;
constexpr auto A6 = WfpLayer::RecvAcceptV6;
constexpr auto F4 = WfpLayer::ForwardV4;
constexpr auto F6 = WfpLayer::ForwardV6;
// A guest's interface on the machine (a Hyper-V or WSL switch, a shared connection).
constexpr uint64_t kGuests = 0x7777;
constexpr auto kUdp = IpProtocol::Udp;
constexpr auto kTcp = IpProtocol::Tcp;
constexpr auto kPermit = WfpAction::Permit;
constexpr auto kBlock = WfpAction::Block;

const VerdictCase kVerdicts[] = {
    {"guard", &kGuard, {"DNS out the ethernet", C4, "8.8.8.8", kUdp, 53}, kBlock},
    {"guard", &kGuard, {"DNS over TCP out the ethernet", C4, "8.8.8.8", kTcp, 53}, kBlock},
    {"guard", &kGuard, {"IPv6 DNS out the ethernet", C6, "2001:4860::8888", kUdp, 53}, kBlock},
    {"guard", &kGuard, {"DNS into the tunnel", C4, "1.1.1.1", kUdp, 53, 50000, kTunnel}, kPermit},
    {"guard",
     &kGuard,
     {"DNS to a local resolver", C4, "127.0.0.1", kUdp, 53, 50000, 1, true},
     kPermit},
    {"guard", &kGuard, {"HTTPS out the ethernet", C4, "198.51.100.1"}, kPermit},
    {"guard", &kGuard, {"IPv6 out the ethernet", C6, "2001:db8::1"}, kBlock},
    {"guard",
     &kGuard,
     {"IPv6 calling in on the ethernet", A6, "2001:db8::1", kTcp, 50000, 22},
     kBlock},
    {"guard", &kGuard, {"link-local IPv6 out", C6, "fe80::1", kUdp, 5353}, kBlock},
    {"guard",
     &kGuard,
     {"IPv6 in the tunnel", C6, "2001:db8::1", kTcp, 443, 50000, kTunnel},
     kPermit},
    {"guard",
     &kGuard,
     {"IPv6 calling in by the tunnel", A6, "2001:db8::1", kTcp, 50000, 22, kTunnel},
     kPermit},
    {"guard", &kGuard, {"IPv6 loopback", C6, "::1", kTcp, 8080, 50000, 1, true}, kPermit},
    {"guard", &kGuard, {"a DHCPv6 request", C6, "ff02::1:2", kUdp, 547, 546}, kPermit},
    {"guard",
     &kGuard,
     {"IPv6 DNS into the tunnel", C6, "2001:db8::53", kUdp, 53, 50000, kTunnel},
     kPermit},
    {"guard",
     &kGuard,
     {"a guest's traffic, not the guard's business", F4, "198.51.100.1", kTcp, 443, 50000, kGuests,
      false, kEthernet},
     kPermit},
    {"early kill switch", &kEarlyKillSwitch, {"the server", C4, "203.0.113.7"}, kPermit},
    {"early kill switch", &kEarlyKillSwitch, {"another host", C4, "198.51.100.1"}, kBlock},
    {"early kill switch",
     &kEarlyKillSwitch,
     {"DNS to the server", C4, "203.0.113.7", kUdp, 53},
     kBlock},
    {"early kill switch",
     &kEarlyKillSwitch,
     {"a DHCP request", C4, "255.255.255.255", kUdp, 67, 68},
     kPermit},
    {"early kill switch",
     &kEarlyKillSwitch,
     {"a DHCP answer", A4, "192.168.1.1", kUdp, 67, 68},
     kPermit},
    {"early kill switch",
     &kEarlyKillSwitch,
     {"an inbound connection", A4, "198.51.100.1", kTcp, 50000, 22},
     kBlock},
    {"early kill switch", &kEarlyKillSwitch, {"IPv6 out", C6, "2001:db8::1"}, kBlock},
    {"early kill switch",
     &kEarlyKillSwitch,
     {"the LAN it does not allow", C4, "192.168.1.10"},
     kBlock},
    {"early kill switch",
     &kEarlyKillSwitch,
     {"a guest to the internet", F4, "198.51.100.1", kTcp, 443, 50000, kGuests, false, kEthernet},
     kBlock},
    {"early kill switch",
     &kEarlyKillSwitch,
     {"a guest to the server", F4, "203.0.113.7", kTcp, 443, 50000, kGuests, false, kEthernet},
     kBlock},
    {"early kill switch",
     &kEarlyKillSwitch,
     {"a guest to the LAN it does not allow", F4, "192.168.1.10", kTcp, 445, 50000, kGuests, false,
      kEthernet},
     kBlock},
    {"early kill switch",
     &kEarlyKillSwitch,
     {"a guest over IPv6", F6, "2001:db8::1", kTcp, 443, 50000, kGuests, false, kEthernet},
     kBlock},
    {"early kill switch",
     &kEarlyKillSwitch,
     {"loopback in", A6, "::1", kTcp, 50000, 8080, 1, true},
     kPermit},
    {"full kill switch",
     &kFullKillSwitch,
     {"a file share", C4, "192.168.1.10", kTcp, 445},
     kPermit},
    {"full kill switch",
     &kFullKillSwitch,
     {"the router's DNS", C4, "192.168.1.1", kUdp, 53},
     kBlock},
    {"full kill switch", &kFullKillSwitch, {"the top of 172.16/12", C4, "172.31.255.254"}, kPermit},
    {"full kill switch", &kFullKillSwitch, {"just past 172.16/12", C4, "172.32.0.1"}, kBlock},
    {"full kill switch", &kFullKillSwitch, {"mDNS", C4, "224.0.0.251", kUdp, 5353}, kPermit},
    {"full kill switch", &kFullKillSwitch, {"link-local IPv6", C6, "fe80::1", kUdp, 5353}, kPermit},
    {"full kill switch", &kFullKillSwitch, {"IPv6 multicast", C6, "ff02::fb", kUdp, 5353}, kPermit},
    {"full kill switch",
     &kFullKillSwitch,
     {"a LAN host calling in", A4, "10.0.0.5", kTcp, 50000},
     kPermit},
    {"full kill switch", &kFullKillSwitch, {"the second endpoint", C4, "198.51.100.20"}, kPermit},
    {"full kill switch",
     &kFullKillSwitch,
     {"anything into the tunnel", C4, "8.8.8.8", kUdp, 53, 50000, kTunnel},
     kPermit},
    {"full kill switch", &kFullKillSwitch, {"HTTPS out the ethernet", C4, "8.8.8.8"}, kBlock},
    {"full kill switch",
     &kFullKillSwitch,
     {"IPv6 in the tunnel", C6, "2001:db8::1", kTcp, 443, 50000, kTunnel},
     kPermit},
    {"full kill switch",
     &kFullKillSwitch,
     {"a guest into the tunnel", F4, "8.8.8.8", kTcp, 443, 50000, kGuests, false, kTunnel},
     kPermit},
    {"full kill switch",
     &kFullKillSwitch,
     {"the tunnel's answer to a guest", F4, "172.17.0.2", kTcp, 50000, 443, kTunnel, false,
      kGuests},
     kPermit},
    {"full kill switch",
     &kFullKillSwitch,
     {"a guest's IPv6 into the tunnel", F6, "2001:db8::1", kTcp, 443, 50000, kGuests, false,
      kTunnel},
     kPermit},
    {"full kill switch",
     &kFullKillSwitch,
     {"a guest to the internet", F4, "8.8.8.8", kTcp, 443, 50000, kGuests, false, kEthernet},
     kBlock},
    {"full kill switch",
     &kFullKillSwitch,
     {"a guest to a LAN file share", F4, "192.168.1.10", kTcp, 445, 50000, kGuests, false,
      kEthernet},
     kPermit},
    {"full kill switch",
     &kFullKillSwitch,
     {"a guest to link-local IPv6", F6, "fe80::1", kUdp, 5353, 5353, kGuests, false, kEthernet},
     kPermit},
    {"full kill switch",
     &kFullKillSwitch,
     {"a guest to global IPv6", F6, "2001:db8::1", kTcp, 443, 50000, kGuests, false, kEthernet},
     kBlock},
};

TEST(WfpFilters, WeightsDecideEachConnection) {
  for (const VerdictCase& c : kVerdicts) {
    // Stays empty for the early kill switch, the state before the adapter exists. The filters are
    // built anew for each row, so no row depends on another, and the message names the policy and
    // the connection because a failure would otherwise not tell which row it was.
    std::optional<uint64_t> luid;
    if (c.policy->adapterUp) luid = kTunnel;
    EXPECT_EQ(verdict(wfpFilters(*c.policy, luid), c.flow), c.expected)
        << c.policyName << ": " << c.flow.what;
  }
}

TEST(WfpSubnet, ParsesWhatTheLanListsSpell) {
  struct Case {
    const char* text;
    bool v6;
    std::vector<uint8_t> leading;  // the first bytes; the rest are zero
    int prefix;
  };
  // Covers the default prefix, 32 or 128 when none is written, upper-case hex digits, and "::" at
  // the start, in the middle and at the end. In 2001:DB8::a:1/64 the "::" stands for four zero
  // groups, and the bits after the prefix are kept as written instead of being cleared, so the
  // expected bytes still end in a and 1.
  const Case cases[] = {
      {"10.0.0.0/8", false, {10, 0, 0, 0}, 8},
      {"255.255.255.255/32", false, {255, 255, 255, 255}, 32},
      {"203.0.113.7", false, {203, 0, 113, 7}, 32},
      {"0.0.0.0/0", false, {}, 0},
      {"fe80::/10", true, {0xfe, 0x80}, 10},
      {"::1", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},
      {"::/0", true, {}, 0},
      {"2001:DB8::a:1/64",
       true,
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0, 1},
       64},
      {"1:2:3:4:5:6:7:8/128", true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}, 128},
  };
  for (const Case& c : cases) {
    // The address bytes not copied from the case must be zero, which the equality below checks
    // along with the family and the prefix. Since wfpSubnet returns an optional, text it refuses
    // compares unequal instead of crashing the test.
    WfpSubnet expected{.v6 = c.v6, .prefix = static_cast<uint8_t>(c.prefix)};
    for (size_t i = 0; i < c.leading.size(); ++i) expected.address[i] = c.leading[i];
    EXPECT_EQ(wfpSubnet(c.text), expected) << c.text;
  }
  // Runs the real LAN lists through the parser as well, so that a range added there in a spelling
  // it does not accept fails here by name.
  std::vector<std::string> shared = lanRangesV4();
  for (const std::string& range : lanRangesV6()) shared.push_back(range);
  for (const std::string& range : shared) EXPECT_TRUE(wfpSubnet(range)) << range;
}

// The parser takes the whole text or nothing: no signs, spaces or second prefix, and no leading
// zero in an IPv4 part. 1:2:3:4:5:6:7::8 fails because it already has eight groups and leaves none
// for "::" to stand for, while 1:2:3:4:5:6:7 is one short. An IPv6 address with a dotted IPv4 tail
// is refused too.
TEST(WfpSubnet, RefusesAnythingElse) {
  for (const char* text : {"",
                           "/8",
                           "10.0.0.0/",
                           "10.0.0.0/33",
                           "10.0.0.0/+8",
                           "10.0.0.0/-1",
                           "10.0.0.0/8/8",
                           "10.0.0/8",
                           "010.0.0.0/8",
                           "fe80::/129",
                           "fe80:::1",
                           "1::2::3",
                           ":1::",
                           "1:2:3:4:5:6:7:8:9",
                           "1:2:3:4:5:6:7::8",
                           "1:2:3:4:5:6:7",
                           "12345::",
                           "g::",
                           "fe80::/1 0",
                           "::ffff:10.0.0.1"}) {
    EXPECT_FALSE(wfpSubnet(text)) << text;
  }
}

// The first part of the address lands in the highest byte: 172 is 0xac and 16 is 0x10, giving
// 0xac100000. A prefix of 12 sets the top twelve bits, 0xfff00000.
TEST(WfpSubnet, IPv4GoesToTheEngineInHostOrder) {
  WfpSubnet lan = *wfpSubnet("172.16.0.0/12");
  EXPECT_EQ(wfpV4Address(lan), 0xac100000u);
  EXPECT_EQ(wfpV4Mask(lan.prefix), 0xfff00000u);
  EXPECT_EQ(wfpV4Address(*wfpSubnet("203.0.113.7")), 0xcb007107u);
  EXPECT_EQ(wfpV4Mask(32), 0xffffffffu);
  EXPECT_EQ(wfpV4Mask(1), 0x80000000u);
  // The edge case of the mask: shifting a 32-bit value by 32 is undefined in C++, so a prefix of 0
  // cannot come from a plain shift by 32 minus the prefix.
  EXPECT_EQ(wfpV4Mask(0), 0u);
}

}  // namespace
}  // namespace orvusvc
