#pragma once

namespace orvusvc {

// Printed by "version", logged at every start and carried in every response.
inline constexpr const char* kServiceVersion = "1.2.0";

}  // namespace orvusvc
