// Share links into Xray documents: a link either fails with one of the two
// messages or gives a JSON document whose outbounds the core can read, and no
// link can switch certificate checks off.
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "core/share_link_converter.h"

namespace {

using Json = nlohmann::ordered_json;

bool mentionsAllowInsecure(const Json& value) {
  if (value.is_object()) {
    for (const auto& [key, inner] : value.items()) {
      if (key == "allowInsecure" || mentionsAllowInsecure(inner)) return true;
    }
  } else if (value.is_array()) {
    for (const Json& inner : value) {
      if (mentionsAllowInsecure(inner)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view link = orvufuzz::asText(data, size);
  const orvu::XrayConfigResult result = orvu::shareLinkToXrayConfig(link);
  if (!result.ok()) {
    ORVU_FUZZ_CHECK(result.config.empty(), link);
    ORVU_FUZZ_CHECK(result.error == "url is invalid" ||
                        result.error == "Xray streamSettings.network must not be empty" ||
                        result.error == "Shadowsocks plugins are not supported",
                    result.error);
    return 0;
  }
  const Json doc = Json::parse(result.config, nullptr, false);
  ORVU_FUZZ_CHECK(doc.is_object(), link);
  const auto outbounds = doc.find("outbounds");
  ORVU_FUZZ_CHECK(outbounds != doc.end() && outbounds->is_array() && !outbounds->empty(), link);
  const Json& proxy = outbounds->front();
  ORVU_FUZZ_CHECK(proxy.value("tag", Json()) == "proxy", link);
  const auto network = proxy.find("streamSettings");
  ORVU_FUZZ_CHECK(network != proxy.end() && network->is_object() &&
                      network->value("network", Json()).is_string(),
                  link);
  ORVU_FUZZ_CHECK(!mentionsAllowInsecure(doc), link);
  return 0;
}
