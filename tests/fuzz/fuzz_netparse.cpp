// Parsers of command output the service reads while connecting: the default
// gateway and the adapter's byte counters from the Linux listings. Any text,
// including a truncated one, must read as an answer or as none.
#include "fuzz_support.h"
#include "netconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvusvc;
  const std::string_view text = orvufuzz::asText(data, size);

  // A gateway reaches a route command, so it must be a plain IPv4 address.
  if (const std::string gw = gatewayFromIpRoute(text); !gw.empty()) {
    ORVU_FUZZ_CHECK(ipv4Literal(gw) == gw, gw);
  }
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
