// What the packet filter allows, as both platforms spell it.
#pragma once

#include <string>
#include <vector>

#include "firewall.h"

namespace orvusvc {

// The resolver the tunnel's adapter uses; stray name queries are sent there.
inline constexpr const char* kTunnelDns = "1.1.1.1";

// The local network when the user lets it bypass the block: private ranges,
// link-local, multicast and broadcast.
inline std::vector<std::string> lanRangesV4() {
  return {"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",
          "169.254.0.0/16", "224.0.0.0/4",   "255.255.255.255/32"};
}
inline std::vector<std::string> lanRangesV6() { return {"fe80::/10", "ff00::/8"}; }

// The Linux rule set: one `nft -f` file that replaces the table "inet orvuvpn".
std::string nftRuleset(const BlockPolicy& policy);

}  // namespace orvusvc
