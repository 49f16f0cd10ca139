#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orvusvc {

// An Xray release as "x.y.z".
struct CoreVersion {
  std::array<int, 3> parts{};
  std::string text() const;
  // NOLINTNEXTLINE(modernize-use-nullptr): clang-tidy 14 misreads a defaulted <=>.
  auto operator<=>(const CoreVersion&) const = default;
};

// The version in the first line of `xray version` ("Xray 26.7.28 (…) …");
// none for any other program's answer, or none at all.
std::optional<CoreVersion> coreVersionFromOutput(std::string_view output);

// What a core of `version` refuses to load in a sanitised document: a
// transport, a mKCP header or seed, or a Shadowsocks cipher it no longer
// reads, as the message that names it. None when it reads all of it.
std::optional<std::string> unsupportedByCore(const nlohmann::ordered_json& doc,
                                             const CoreVersion& version);

}  // namespace orvusvc
