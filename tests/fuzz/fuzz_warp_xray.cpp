// The WARP rewrite. Input: the mode, the account's fields and the clean IP one
// per line, then the base document:
//   mode / privateKey / peerPublicKey / addressV4 / addressV6 / "r0,r1,r2" /
//   cleanIp ("-" for none) / document...
#include <charconv>
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "core/warp_xray.h"

namespace {

int readByte(std::string_view text) {
  int v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using orvufuzz::takeLine;
  std::string_view rest = orvufuzz::asText(data, size);
  const orvu::WarpMode mode = orvu::warpModeFromName(takeLine(rest));
  orvu::WarpKeys keys;
  keys.privateKey = takeLine(rest);
  keys.peerPublicKey = takeLine(rest);
  keys.addressV4 = takeLine(rest);
  keys.addressV6 = takeLine(rest);
  std::string_view reserved = takeLine(rest);
  for (int& r : keys.reserved) {
    const size_t comma = reserved.find(',');
    r = readByte(reserved.substr(0, comma));
    reserved = comma == std::string_view::npos ? std::string_view() : reserved.substr(comma + 1);
  }
  const std::string_view cleanLine = takeLine(rest);
  const std::optional<std::string> cleanIp =
      cleanLine == "-" ? std::nullopt : std::optional<std::string>(cleanLine);
  const std::string_view base = rest;

  const std::string out = orvu::buildWarpXray(base, keys, mode, cleanIp);
  if (mode == orvu::WarpMode::off || out == base) return 0;

  // A rewrite is a document with one WireGuard outbound more (detour) or in
  // place of the proxy (full).
  const auto before = nlohmann::ordered_json::parse(base, nullptr, false);
  const auto after = nlohmann::ordered_json::parse(out, nullptr, false);
  ORVU_FUZZ_CHECK(before.is_object() && after.is_object(), out);
  const size_t added = mode == orvu::WarpMode::detour ? 1 : 0;
  ORVU_FUZZ_CHECK(after.at("outbounds").size() == before.at("outbounds").size() + added, out);
  size_t wireGuard = 0;
  for (const auto& o : after.at("outbounds")) {
    if (o.value("protocol", nlohmann::ordered_json()) == "wireguard") ++wireGuard;
  }
  ORVU_FUZZ_CHECK(wireGuard >= 1, out);
  return 0;
}
