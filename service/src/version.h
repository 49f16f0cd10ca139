#pragma once

namespace orvusvc {

// Printed by "version", logged at every start and carried in every response.
inline constexpr const char* kServiceVersion = "1.1.0";

}  // namespace orvusvc
