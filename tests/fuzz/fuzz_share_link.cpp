// Share links into Xray documents: a link either fails with a message or
// gives a JSON document whose outbounds the core can read.
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "services/share_link_converter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view link = orvufuzz::asText(data, size);
  const orvu::XrayConfigResult result = orvu::shareLinkToXrayConfig(link);
  if (!result.ok()) {
    ORVU_FUZZ_CHECK(result.config.empty(), link);
    return 0;
  }
  const auto doc = nlohmann::ordered_json::parse(result.config, nullptr, false);
  ORVU_FUZZ_CHECK(doc.is_object(), link);
  const auto outbounds = doc.find("outbounds");
  ORVU_FUZZ_CHECK(outbounds != doc.end() && outbounds->is_array() && !outbounds->empty(), link);
  return 0;
}
