#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace orvusvc {

inline constexpr int kSocksPort = 10087;
inline constexpr size_t kMaxConfigBytes = 262144;

// Checks and rewrites a configuration that any local user may send before a
// process running as the system reads it: log level fixed, every inbound bound
// to 127.0.0.1, WireGuard kept in the core's own network stack, an inbound on
// 10087 required, nothing that would make the core
// touch files, open control planes or send traffic around the tunnel, and
// nothing outside the shapes the app produces (see checkConfigShape).
// The error's message is what follows "config rejected: ".
Result<std::string> sanitiseConfig(std::string_view config);

// A JSON number's integer part, or a text that is a decimal integer; none for
// anything else.
std::optional<long long> toInt(const nlohmann::ordered_json& value);

}  // namespace orvusvc
