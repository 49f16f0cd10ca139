/*
 * Hands each config back as it came: pinServerIp reports no address, and forceHttp11Alpn leaves
 * its JSON alone.
 */
#include "services/windows_xray_config.h"

namespace orvu {
PinnedConfig pinServerIp(std::string_view config, const Ipv4Resolver&) { return {std::string(config), std::nullopt}; }
std::string prepareWindowsConfig(std::string_view config, const std::optional<std::string>&) { return std::string(config); }
void forceHttp11Alpn(nlohmann::ordered_json&) {}
}  // namespace orvu
