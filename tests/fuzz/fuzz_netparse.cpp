// Parsers of command output the service reads while connecting: the default
// gateway and the adapter's byte counters, from Windows netsh listings and
// their Linux counterparts. Any text, including another language's netsh or a
// truncated one, must read as an answer or as none.
#include "fuzz_support.h"
#include "netconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvusvc;
  const std::string_view text = orvufuzz::asText(data, size);

  // A gateway reaches a route command, so it must be a plain IPv4 address.
  for (const std::string& gw : {gatewayFromNetsh(text), gatewayFromIpRoute(text)}) {
    if (gw.empty()) continue;
    ORVU_FUZZ_CHECK(ipv4Literal(gw) == gw, gw);
  }
  adapterBytesFromNetsh(text);
  adapterBytesFromProcNetDev(text);
  deviceFromRouteGet(text);

  for (std::string_view line : netparse::lines(text)) {
    ORVU_FUZZ_CHECK(line.find('\n') == std::string_view::npos, line);
    for (const std::string& field : netparse::fields(line)) netparse::decimal(field);
  }
  if (const auto literal = ipv4Literal(text)) {
    // The dotted form is its own literal.
    ORVU_FUZZ_CHECK(ipv4Literal(*literal) == literal, text);
  }
  return 0;
}
