// The kill switch and the DNS guard as Windows Filtering Platform filters,
// described without Windows headers so the rule set is checked on every
// platform; firewall_windows.cpp hands the list to the engine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firewall.h"

namespace orvusvc {

// A GUID in Windows' layout.
struct WfpKey {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};

  bool operator==(const WfpKey&) const = default;
};

// Everything we add carries these, and the sweep removes only what carries
// them: never change them, or an older version's filters outlive it.
inline constexpr WfpKey kOrvuProviderKey{
    0x4fbcf163, 0xb0d6, 0x48c0, {0x98, 0x6c, 0xcc, 0x8e, 0xd4, 0x42, 0x14, 0x52}};
inline constexpr WfpKey kOrvuSublayerKey{
    0x93aa0cf3, 0xc40f, 0x46cb, {0xa9, 0x0a, 0x90, 0xff, 0x53, 0xe0, 0x83, 0xaf}};

// The ALE layers: a connection is authorised once, on connect (outbound) or
// on accept (inbound), and its packets follow. The forward layers see each
// packet the machine routes for others (connection sharing, Hyper-V and WSL
// guests), which never pass the ALE layers; they know no ports.
enum class WfpLayer { ConnectV4, ConnectV6, RecvAcceptV4, RecvAcceptV6, ForwardV4, ForwardV6 };
enum class WfpAction { Permit, Block };
enum class IpProtocol : uint8_t { Tcp = 6, Udp = 17 };

// A remote address and prefix. IPv4 uses the first four bytes.
struct WfpSubnet {
  bool v6 = false;
  std::array<uint8_t, 16> address{};  // network byte order
  uint8_t prefix = 0;

  bool operator==(const WfpSubnet&) const = default;
};

// Within our sublayer the matching filter of highest weight decides.
struct WfpFilter {
  std::string name;
  WfpLayer layer = WfpLayer::ConnectV4;
  WfpAction action = WfpAction::Block;
  uint8_t weight = 0;  // 0..15
  // Kept by the engine across reboots and crashes of the service.
  bool persistent = false;
  // Conditions, all of which must hold; an absent one matches anything.
  bool loopback = false;
  // The local interface; on the forward layers the one the packet came in by.
  std::optional<uint64_t> interfaceLuid;
  // On the forward layers: the interface the packet leaves by.
  std::optional<uint64_t> forwardInterfaceLuid;
  // The remote address; on the forward layers the packet's destination.
  std::optional<WfpSubnet> remote;
  std::optional<IpProtocol> protocol;
  std::optional<uint16_t> remotePort;
  std::optional<uint16_t> localPort;

  bool operator==(const WfpFilter&) const = default;
};

// The filters of `policy`, at weights where loopback and the tunnel beat the
// DNS block, and the DNS block beats the kill switch's permits (endpoints,
// DHCP, the LAN: a resolver there is still DNS outside the tunnel), which
// beat its block of everything else. The tunnel is permitted only with its
// LUID; the DNS block is in once the adapter is up or the kill switch is on.
// Once the adapter is up, IPv6 is blocked outside it (with the kill switch
// its block does that). The kill switch also blocks forwarded traffic that
// does not come from or go into the tunnel, the LAN aside when allowed.
// Endpoints that are not dotted IPv4 are left out, so blocked. Empty when
// neither the kill switch nor the adapter is up.
std::vector<WfpFilter> wfpFilters(const BlockPolicy& policy, std::optional<uint64_t> tunnelLuid);

// The four bytes of a dotted IPv4 address as `ipv4Literal` accepts it.
std::optional<std::array<uint8_t, 4>> ipv4Bytes(const std::string& text);

// "10.0.0.0/8", "fe80::/10", or a bare address (a host); none for anything
// else. The address bits past the prefix are kept as written.
std::optional<WfpSubnet> wfpSubnet(std::string_view cidr);

// An IPv4 subnet as the engine takes it: address and mask in host byte order.
uint32_t wfpV4Address(const WfpSubnet& subnet);
uint32_t wfpV4Mask(uint8_t prefix);

}  // namespace orvusvc
