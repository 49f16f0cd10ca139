// Pasted keys and subscription bodies: any text must give none or well-formed
// servers, never a crash.
#include "fuzz_support.h"
#include "core/key_parser.h"

namespace {

void checkServer(const orvu::VpnServer& s) {
  ORVU_FUZZ_CHECK(!s.host.empty(), s.link);
  // An unwritten or zero port reads as 443; nothing else outside 1..65535.
  ORVU_FUZZ_CHECK(s.port >= 1 && s.port <= 65535, s.link);
  ORVU_FUZZ_CHECK(!s.id.empty() && !s.flag.empty(), s.link);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = orvufuzz::asText(data, size);
  using namespace orvu;

  if (const auto parsed = KeyParser::parse(text)) {
    ORVU_FUZZ_CHECK(parsed->kind == KeyParser::detect(text), text);
    if (parsed->kind == KeyKind::vless || parsed->kind == KeyKind::shadowsocks) {
      ORVU_FUZZ_CHECK(parsed->servers.size() == 1, text);
      checkServer(parsed->servers.front());
      // A single link reads the same whether pasted alone or as a line.
      const auto line = KeyParser::parseLine(text);
      ORVU_FUZZ_CHECK(line && *line == parsed->servers.front(), text);
    }
  }

  for (const VpnServer& s : KeyParser::parseSubscriptionBody(text)) checkServer(s);
  return 0;
}
