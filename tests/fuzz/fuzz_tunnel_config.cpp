// Pinning and the Windows preparation of a document from the app's store or a
// provider. The first input line is what the fake resolver answers for every
// host (comma-separated, possibly not addresses at all); the rest is the
// document. Nothing here resolves anything for real.
#include <nlohmann/json.hpp>
#include <vector>

#include "fuzz_support.h"
#include "core/tunnel_config.h"
#include "core/json_depth.h"
#include "core/uri.h"

namespace {

std::vector<std::string> splitAnswers(std::string_view line) {
  std::vector<std::string> out;
  while (!line.empty()) {
    const size_t comma = line.find(',');
    out.emplace_back(line.substr(0, comma));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = orvufuzz::asText(data, size);
  const std::vector<std::string> answers = splitAnswers(orvufuzz::takeLine(rest));
  const std::string_view config = rest;

  int lookups = 0;
  const orvu::Ipv4Resolver fake = [&](const std::string&, std::chrono::milliseconds) {
    ++lookups;
    return answers;
  };
  const orvu::PinnedConfig pinned = orvu::pinServerIp(config, fake);
  // One server is pinned, so at most one name is looked up.
  ORVU_FUZZ_CHECK(lookups <= 1, config);
  if (pinned.serverIp) {
    ORVU_FUZZ_CHECK(orvu::isIpv4Literal(*pinned.serverIp) || orvu::isIpv6Literal(*pinned.serverIp),
                    config);
  }

  const std::string prepared = orvu::prepareTunnelConfig(pinned.config, pinned.serverIp);
  if (orvu::nestsDeeperThan(pinned.config)) return 0;
  const auto before = nlohmann::ordered_json::parse(pinned.config, nullptr, false);
  if (!before.is_object()) {
    ORVU_FUZZ_CHECK(prepared == pinned.config, config);
    return 0;
  }
  // A readable document always comes out with the tunnel's SOCKS inbound.
  const auto after = nlohmann::ordered_json::parse(prepared, nullptr, false);
  ORVU_FUZZ_CHECK(after.is_object(), prepared);
  bool socks = false;
  for (const auto& in : after.at("inbounds")) {
    if (in.is_object() && in.value("protocol", nlohmann::ordered_json()) == "socks") {
      socks = in.value("port", 0) == orvu::kTunnelSocksPort &&
              in.value("listen", std::string()) == "127.0.0.1";
      if (!socks) break;
    }
  }
  ORVU_FUZZ_CHECK(socks, prepared);
  return 0;
}
