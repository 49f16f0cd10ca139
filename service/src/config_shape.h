#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace orvusvc {

// Holds a configuration to the shapes the app produces: each kind of object
// may have only the members the app writes there, each of the type it writes;
// protocols, transports and securities come from short lists; addresses are
// host names or IP literals; ports are numbers. Member names match in any
// letter case, as the core reads them. The message names the path of the
// first thing out of shape, or none when everything fits.
std::optional<std::string> checkConfigShape(const nlohmann::ordered_json& doc);

}  // namespace orvusvc
