#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace orvu {

// The system resolver, IPv4 only. Returns the addresses in the resolver's
// order, or an empty list on failure or when `limit` passes first.
std::vector<std::string> resolveIpv4(const std::string& host, std::chrono::milliseconds limit);

}  // namespace orvu
