/*
 * Returns an empty list at once, ignoring both arguments.
 */
#include "platform/ipv4_resolver.h"

namespace orvu {
std::vector<std::string> resolveIpv4(const std::string&, std::chrono::milliseconds) { return {}; }
}  // namespace orvu
