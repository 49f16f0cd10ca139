/*
 * Turns a block policy into a list of plain filter descriptions, and parses the address texts that
 * go into them. wfpFilters chooses layers and rules from the policy's flags and appends each
 * filter through FilterList, which stamps one persistence setting on the whole list. Address text
 * passes through ipv4Bytes or wfpSubnet, and an entry that does not parse is left out of the list.
 * The order of appending carries no priority, since the weight decides between matching filters.
 * The code keeps no state between calls and does not talk to the filtering engine; wfpV4Address
 * and wfpV4Mask turn a parsed subnet into the integers it takes.
 */
#include "wfp_rules.h"

#include <charconv>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "firewall_rules.h"
#include "netconfig.h"

namespace orvusvc {

namespace {

constexpr uint8_t kWeightLoopback = 15;
constexpr uint8_t kWeightTunnel = 14;
constexpr uint8_t kWeightDnsBlock = 12;
constexpr uint8_t kWeightEndpoint = 10;
constexpr uint8_t kWeightDhcp = 9;
constexpr uint8_t kWeightLan = 8;
constexpr uint8_t kWeightBlockAll = 0;

constexpr uint16_t kDnsPort = 53;

// The twelve bytes not named here become zero, so two equal IPv4 subnets also compare equal as
// whole structs.
constexpr WfpSubnet v4(const std::array<uint8_t, 4>& a, uint8_t prefix) {
  return {false, {a[0], a[1], a[2], a[3]}, prefix};
}

// Hexadecimal groups parted by single colons, none empty.
bool hexGroups(std::string_view text, std::vector<uint16_t>& out) {
  // Empty text succeeds with no groups, which ipv6Bytes needs for the empty side of "::1" or
  // "fe80::". On failure `out` may already hold the groups before the bad one.
  while (!text.empty()) {
    size_t colon = text.find(':');
    std::string_view group = text.substr(0, colon);
    uint16_t value = 0;
    auto [end, ec] = std::from_chars(group.data(), group.data() + group.size(), value, 16);
    // The length test refuses "00001", which would parse as 1; the end test refuses "12g", where
    // parsing stops early.
    if (group.empty() || group.size() > 4 || ec != std::errc() ||
        end != group.data() + group.size()) {
      return false;
    }
    out.push_back(value);
    if (colon == std::string_view::npos) return true;
    text.remove_prefix(colon + 1);
    // A colon with nothing after it, as in "1:", would otherwise leave the loop as a success.
    if (text.empty()) return false;
  }
  return true;
}

// Splits at the first "::" and fills the bytes from both ends. For "fe80::1" the head is {fe80}
// and goes to bytes 0 and 1, the tail is {1} and goes to bytes 14 and 15, and the rest stays zero.
// A second "::" leaves an empty group in the tail and is refused, as is a dotted IPv4 ending.
std::optional<std::array<uint8_t, 16>> ipv6Bytes(std::string_view text) {
  std::vector<uint16_t> head;
  std::vector<uint16_t> tail;
  size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    // Without a gap all eight groups must be written out; with one at most seven may be, so "::"
    // stands for at least one zero group.
    if (!hexGroups(text, head) || head.size() != 8) return std::nullopt;
  } else if (!hexGroups(text.substr(0, gap), head) || !hexGroups(text.substr(gap + 2), tail) ||
             head.size() + tail.size() > 7) {
    return std::nullopt;
  }
  std::array<uint8_t, 16> bytes{};
  auto put = [&](size_t index, uint16_t group) {
    bytes[2 * index] = static_cast<uint8_t>(group >> 8);
    bytes[2 * index + 1] = static_cast<uint8_t>(group);
  };
  for (size_t i = 0; i < head.size(); ++i) put(i, head[i]);
  // The tail is aligned to the end: with two groups they land at indexes 6 and 7.
  for (size_t i = 0; i < tail.size(); ++i) put(8 - tail.size() + i, tail[i]);
  return bytes;
}

// The ports are seen from this machine, not as source and destination, so the rules for both
// directions carry the same pair.
struct Dhcp {
  const char* name;
  WfpLayer layer;
  uint16_t localPort;
  uint16_t remotePort;
};

// Out from the client port to the server port, and the answers back in.
constexpr Dhcp kDhcp[] = {
    {"permit DHCP out", WfpLayer::ConnectV4, 68, 67},
    {"permit DHCP in", WfpLayer::RecvAcceptV4, 68, 67},
    {"permit DHCPv6 out", WfpLayer::ConnectV6, 546, 547},
    {"permit DHCPv6 in", WfpLayer::RecvAcceptV6, 546, 547},
};

bool isV6(WfpLayer layer) {
  return layer == WfpLayer::ConnectV6 || layer == WfpLayer::RecvAcceptV6 ||
         layer == WfpLayer::ForwardV6;
}

// Collects the filters of one call. The reference from add() points into the vector and holds only
// until the next add(), so a caller sets its conditions at once.
class FilterList {
 public:
  explicit FilterList(bool persistent) : m_persistent(persistent) {}

  WfpFilter& add(std::string name, WfpLayer layer, WfpAction action, uint8_t weight) {
    WfpFilter& f = m_filters.emplace_back();
    f.name = std::move(name);
    f.layer = layer;
    f.action = action;
    f.weight = weight;
    f.persistent = m_persistent;
    return f;
  }

  // Moves the filters out, so it comes last.
  std::vector<WfpFilter> take() { return std::move(m_filters); }

 private:
  bool m_persistent;
  std::vector<WfpFilter> m_filters;
};

}  // namespace

// The loop checks no parse errors and relies on ipv4Literal having accepted the text. After the
// fourth number p equals end, so no step is made past it.
std::optional<std::array<uint8_t, 4>> ipv4Bytes(const std::string& text) {
  auto literal = ipv4Literal(text);
  if (!literal) return std::nullopt;
  std::array<uint8_t, 4> bytes{};
  const char* p = literal->data();
  const char* end = p + literal->size();
  for (uint8_t& b : bytes) {
    p = std::from_chars(p, end, b).ptr;
    if (p != end) ++p;  // the dot
  }
  return bytes;
}

std::optional<WfpSubnet> wfpSubnet(std::string_view cidr) {
  size_t slash = cidr.find('/');
  std::string_view address = cidr.substr(0, slash);
  WfpSubnet subnet;
  uint8_t longest = 32;
  if (address.find(':') == std::string_view::npos) {
    auto bytes = ipv4Bytes(std::string(address));
    if (!bytes) return std::nullopt;
    subnet = v4(*bytes, 32);
  } else {
    auto bytes = ipv6Bytes(address);
    if (!bytes) return std::nullopt;
    subnet = {true, *bytes, 128};
    longest = 128;
  }
  if (slash != std::string_view::npos) {
    std::string_view digits = cidr.substr(slash + 1);
    unsigned prefix = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        prefix > longest) {
      return std::nullopt;
    }
    subnet.prefix = static_cast<uint8_t>(prefix);
  }
  return subnet;
}

uint32_t wfpV4Address(const WfpSubnet& subnet) {
  const auto& a = subnet.address;
  return uint32_t{a[0]} << 24 | uint32_t{a[1]} << 16 | uint32_t{a[2]} << 8 | uint32_t{a[3]};
}

uint32_t wfpV4Mask(uint8_t prefix) {
  // Prefix 0 needs its own answer, because shifting a 32-bit value by 32 is undefined. Prefix 8
  // shifts by 24 and gives 0xff000000.
  if (prefix == 0) return 0;
  if (prefix >= 32) return 0xffffffffu;
  return ~uint32_t{0} << (32 - prefix);
}

// With only the adapter up and its LUID known the list has 14 filters: three loopback and three
// tunnel permits, two for DHCPv6, four DNS blocks and two IPv6 blocks. RecvAcceptV4 gets none
// then, as nothing blocks there.
std::vector<WfpFilter> wfpFilters(const BlockPolicy& policy, std::optional<uint64_t> tunnelLuid) {
  const bool guard = policy.adapterUp || policy.killSwitch;
  if (!guard) return {};
  // Permits matter only where something blocks: the DNS block is on the
  // connect layers, the IPv6 block on both IPv6 layers, the kill switch on all
  // four.
  const std::initializer_list<WfpLayer> connect = {WfpLayer::ConnectV4, WfpLayer::ConnectV6};
  const std::initializer_list<WfpLayer> guarded = {WfpLayer::ConnectV4, WfpLayer::ConnectV6,
                                                   WfpLayer::RecvAcceptV6};
  const std::initializer_list<WfpLayer> all = {WfpLayer::ConnectV4, WfpLayer::RecvAcceptV4,
                                               WfpLayer::ConnectV6, WfpLayer::RecvAcceptV6};
  const std::initializer_list<WfpLayer> forward = {WfpLayer::ForwardV4, WfpLayer::ForwardV6};
  const auto& permitLayers = policy.killSwitch ? all : guarded;
  // Without the kill switch the IPv6 block is the only one on the IPv6 layers.
  const bool ipv6Block = !policy.killSwitch && policy.adapterUp;

  FilterList list(policy.killSwitch);
  for (WfpLayer layer : permitLayers) {
    list.add("permit loopback", layer, WfpAction::Permit, kWeightLoopback).loopback = true;
  }
  // Without a LUID the blocks below still go in, so traffic meant for the tunnel stays blocked
  // too.
  if (tunnelLuid) {
    for (WfpLayer layer : permitLayers) {
      list.add("permit the Orvu adapter", layer, WfpAction::Permit, kWeightTunnel).interfaceLuid =
          *tunnelLuid;
    }
    if (policy.killSwitch) {
      for (WfpLayer layer : forward) {
        // Into and out of the adapter are two filters because the conditions of one filter must
        // all hold: a single one would match only packets that both enter and leave by it.
        list.add("permit forwarding into the Orvu adapter", layer, WfpAction::Permit, kWeightTunnel)
            .forwardInterfaceLuid = *tunnelLuid;
        list.add("permit forwarding from the Orvu adapter", layer, WfpAction::Permit, kWeightTunnel)
            .interfaceLuid = *tunnelLuid;
      }
    }
  }
  if (policy.killSwitch) {
    for (const std::string& endpoint : policy.endpoints) {
      auto bytes = ipv4Bytes(endpoint);
      if (!bytes) continue;
      WfpSubnet host = v4(*bytes, 32);
      for (WfpLayer layer : {WfpLayer::ConnectV4, WfpLayer::RecvAcceptV4}) {
        list.add("permit endpoint " + *ipv4Literal(endpoint), layer, WfpAction::Permit,
                 kWeightEndpoint)
            .remote = host;
      }
    }
  }
  // The machine keeps its addresses: DHCPv6 passes the IPv6 block as DHCP
  // passes the kill switch.
  for (const Dhcp& d : kDhcp) {
    // With only the adapter up this keeps the two DHCPv6 rows; with the kill switch on it keeps
    // all four.
    if (!policy.killSwitch && !(ipv6Block && isV6(d.layer))) continue;
    WfpFilter& f = list.add(d.name, d.layer, WfpAction::Permit, kWeightDhcp);
    f.protocol = IpProtocol::Udp;
    f.localPort = d.localPort;
    f.remotePort = d.remotePort;
  }
  for (WfpLayer layer : connect) {
    for (auto [protocol, name] : {std::pair{IpProtocol::Udp, "block DNS over UDP"},
                                  std::pair{IpProtocol::Tcp, "block DNS over TCP"}}) {
      WfpFilter& f = list.add(name, layer, WfpAction::Block, kWeightDnsBlock);
      f.protocol = protocol;
      f.remotePort = kDnsPort;
    }
  }
  if (policy.killSwitch && policy.allowLan) {
    std::vector<std::string> ranges = lanRangesV4();
    for (const std::string& range : lanRangesV6()) ranges.push_back(range);
    for (const std::string& range : ranges) {
      auto subnet = wfpSubnet(range);
      if (!subnet) continue;
      for (WfpLayer layer : all) {
        if (isV6(layer) != subnet->v6) continue;
        list.add("permit LAN " + range, layer, WfpAction::Permit, kWeightLan).remote = subnet;
      }
    }
    // The forward layers have no ports: a guest's name queries to a resolver
    // on the LAN pass with the LAN.
    for (const std::string& range : ranges) {
      auto subnet = wfpSubnet(range);
      if (!subnet) continue;
      list.add("permit forwarding to LAN " + range,
               subnet->v6 ? WfpLayer::ForwardV6 : WfpLayer::ForwardV4, WfpAction::Permit,
               kWeightLan)
          .remote = subnet;
    }
  }
  if (policy.killSwitch) {
    for (WfpLayer layer : all) {
      // With no condition set the filter matches everything on its layer, and weight 0 lets any
      // permit overrule it.
      list.add("block everything else", layer, WfpAction::Block, kWeightBlockAll);
    }
    for (WfpLayer layer : forward) {
      list.add("block forwarding", layer, WfpAction::Block, kWeightBlockAll);
    }
  }
  if (ipv6Block) {
    for (WfpLayer layer : {WfpLayer::ConnectV6, WfpLayer::RecvAcceptV6}) {
      list.add("block IPv6 outside the tunnel", layer, WfpAction::Block, kWeightBlockAll);
    }
  }
  return list.take();
}

}  // namespace orvusvc
