// What every platform's network layer shares: the parsing of addresses and
// listings, and which server addresses may have a host route of their own.
#include "netconfig.h"

#include <charconv>
#include <cstdint>
#include <sstream>

namespace orvusvc {

namespace {

uint32_t toNumber(const std::string& dotted) {
  uint32_t v = 0;
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    size_t dot = dotted.find('.', at);
    // For the last part `dot` is npos, so the length runs past the end and substr stops at the end
    // of the string.
    v = (v << 8) | static_cast<uint32_t>(std::stoul(dotted.substr(at, dot - at)));
    at = dot + 1;
  }
  return v;
}

bool within(uint32_t address, uint32_t network, int prefixLength) {
  // Shifting a 32-bit value by 32 is undefined, so prefix length 0 gets its own mask; 24 gives
  // 0xffffff00.
  const uint32_t mask = prefixLength == 0 ? 0 : ~uint32_t{0} << (32 - prefixLength);
  return (address & mask) == (network & mask);
}

}  // namespace

namespace netparse {

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// The views point into `text`, whose buffer must outlive them. Empty lines are kept, but a final
// "\n" adds none: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::optional<int64_t> decimal(std::string_view s) {
  // from_chars takes a "-" but no "+", so the plus is removed here; without the second check "+-5"
  // would pass as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Also refuses empty input, trailing characters and values beyond int64_t.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace netparse

std::optional<std::string> ipv4Literal(std::string_view text) {
  std::string out;
  int parts = 0;
  while (true) {
    size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    // The limit of three characters also keeps `v` at 999 or less. A trailing dot leaves an empty
    // part and fails here.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return std::nullopt;
    if (++parts > 4) return std::nullopt;
    out += (parts > 1 ? "." : "") + std::to_string(v);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (parts != 4) return std::nullopt;
  return out;
}

std::optional<std::string> serverAddressProblem(const std::string& server,
                                                const std::vector<std::string>& local,
                                                const std::string& gateway) {
  const auto dotted = ipv4Literal(server);
  if (!dotted) return quote(server) + " is not an IPv4 address";
  const uint32_t a = toNumber(*dotted);
  struct Range {
    uint32_t network;
    int prefixLength;
    const char* what;
  };
  static const Range kRefused[] = {
      {0x00000000, 8, "is unspecified (0.0.0.0/8)"},
      {0x7f000000, 8, "is a loopback address"},
      {0xa9fe0000, 16, "is a link-local address"},
      {0xe0000000, 4, "is a multicast address"},
      {0xffffffff, 32, "is the broadcast address"},
      {0xf0000000, 4, "is reserved (240.0.0.0/4)"},
      {0x0afd0000, 24, "is in the tunnel adapter's own network (10.253.0.0/24)"},
  };
  for (const Range& r : kRefused) {
    if (within(a, r.network, r.prefixLength)) return *dotted + " " + r.what;
  }
  for (const std::string& own : local) {
    // An entry that doesn't parse gives an empty optional, which never equals `dotted`; an empty
    // gateway below is passed over the same way.
    if (ipv4Literal(own) == dotted) return *dotted + " is this machine's own address";
  }
  if (ipv4Literal(gateway) == dotted) return *dotted + " is the default gateway";
  return std::nullopt;
}

}  // namespace orvusvc
