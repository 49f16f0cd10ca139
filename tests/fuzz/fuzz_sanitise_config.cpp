// The service's gate for configurations any local user may send. Whatever it
// lets through must keep the promises the privileged core relies on.
#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "sanitise_config.h"

namespace {

using Json = nlohmann::ordered_json;

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Every member name below `value` that the core might read as a forbidden one.
bool hasForbidden(const Json& value) {
  static constexpr std::array<std::string_view, 14> kForbidden = {
      "env",          "geodata",         "api",     "metrics", "reverse",
      "masterkeylog", "certificatefile", "keyfile", "webhook", "interface",
      "customsockopt", "sendthrough",    "mark",    "tproxy"};
  if (value.is_object()) {
    for (const auto& [key, inner] : value.items()) {
      const std::string name = lower(key);
      if (std::find(kForbidden.begin(), kForbidden.end(), name) != kForbidden.end()) return true;
      if (hasForbidden(inner)) return true;
    }
  } else if (value.is_array()) {
    for (const Json& inner : value) {
      if (hasForbidden(inner)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view config = orvufuzz::asText(data, size);
  const auto result = orvusvc::sanitiseConfig(config);
  if (!result) {
    ORVU_FUZZ_CHECK(!result.error().message().empty(), config);
    return 0;
  }
  const std::string& out = *result;
  const Json doc = Json::parse(out, nullptr, false);
  ORVU_FUZZ_CHECK(doc.is_object(), out);
  ORVU_FUZZ_CHECK(doc.at("log") == (Json{{"loglevel", "warning"}}), out);
  bool socksPort = false;
  for (const Json& in : doc.at("inbounds")) {
    if (!in.is_object()) continue;
    // The core matches member names in any case, so every spelling counts.
    bool named = false;
    for (const auto& [key, value] : in.items()) {
      if (lower(key) == "listen") ORVU_FUZZ_CHECK(key == "listen" && value == "127.0.0.1", out);
      if (lower(key) == "protocol") {
        ORVU_FUZZ_CHECK(value.is_string() && lower(value.get<std::string>()) == "socks", out);
        named = true;
      }
    }
    ORVU_FUZZ_CHECK(named, out);
    if (const auto port = in.find("port"); port != in.end()) {
      socksPort = socksPort || orvusvc::toInt(*port) == orvusvc::kSocksPort;
    }
  }
  ORVU_FUZZ_CHECK(socksPort, out);
  ORVU_FUZZ_CHECK(!hasForbidden(doc), out);
  // What passed once passes again unchanged.
  const auto again = orvusvc::sanitiseConfig(out);
  ORVU_FUZZ_CHECK(again && *again == out, out);
  return 0;
}
