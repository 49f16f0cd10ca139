// The service's packet filter: the DNS leak guard while a tunnel is up, and
// the kill switch that blocks everything outside the tunnel. WFP on Windows,
// one nftables table on Linux; both replace their whole rule set at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "sysrun.h"

namespace orvusvc {

// What the filter lets through. Loopback and the tunnel adapter ("Orvu") are
// always allowed; outbound DNS (UDP and TCP port 53) anywhere else never is,
// whether the machine sends it or forwards it for a container, a VM or a
// shared connection. While the adapter is up, IPv6 outside it is blocked too
// (WFP; on Linux the NetConfig's unreachable routes do that).
struct BlockPolicy {
  // Block everything else too (the kill switch), and keep the block when the
  // service dies: persistent WFP filters, a table nobody deletes on Linux.
  bool killSwitch = false;
  // With the kill switch: the addresses the core itself dials (the pinned
  // server, a WARP endpoint), dotted IPv4.
  std::vector<std::string> endpoints;
  // With the kill switch: the private ranges, link-local and multicast.
  bool allowLan = false;
  // Whether the adapter exists yet: on Windows it is matched by its LUID, which
  // only exists once tun2socks made it. Before that only the kill switch's
  // block (with its endpoints, DHCP and the LAN) is put in.
  bool adapterUp = false;
  // The core's SOCKS port on loopback, which only root's sockets may reach
  // where the filter can tell a socket's owner (Linux).
  uint16_t corePort = 10087;

  bool operator==(const BlockPolicy&) const = default;
};

// What the filter holds of ours, as far as it can be asked.
struct FilterState {
  enum Kind { Off, On, Unknown };
  Kind kind = Off;
  // With Unknown: why it could not be told (a filtering engine that is not
  // running, an nft that cannot be run).
  std::string why;
};

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Replaces whatever of ours is in place with `policy`, as one change.
  virtual std::optional<Error> engage(const BlockPolicy& policy) = 0;
  // Removes every rule of ours, whichever run or session made it; nothing
  // else. Nothing to remove is no error.
  virtual std::optional<Error> lift() = 0;
  // Whether a rule set of ours is in place (after a crash, for the sweep).
  virtual FilterState state() = 0;
};

// WFP through fwpuclnt (Windows only).
std::unique_ptr<Firewall> makeWindowsFirewall();
// The "Orvu" adapter's LUID once it exists (Windows only).
std::optional<uint64_t> adapterLuid();
// `nft -f FILE` through the runner; the rule text is written into `dataDir`.
std::unique_ptr<Firewall> makeLinuxFirewall(CommandRunner& runner, std::string dataDir);

}  // namespace orvusvc
