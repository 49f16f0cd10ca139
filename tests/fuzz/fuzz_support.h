// Helpers shared by the fuzz targets: input as text, line splitting for inputs
// made of a few header lines and a body, and a check that makes a broken
// property a crash libFuzzer keeps.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace orvufuzz {

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text up to the first "\n" (without it); `rest` moves past it.
inline std::string_view takeLine(std::string_view& rest) {
  const size_t nl = rest.find('\n');
  const std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

[[noreturn]] inline void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "property broken: %s\n  %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace orvufuzz

#define ORVU_FUZZ_CHECK(cond, detail) \
  do {                                \
    if (!(cond)) ::orvufuzz::fail(#cond, (detail)); \
  } while (0)
