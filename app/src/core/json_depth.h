// A guard for documents from outside: encoding and decoding recurse, so a text
// nested deeper than any real configuration is left alone rather than risking
// the stack. A plain scan is far cheaper than a parser callback on every token.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvu {

inline constexpr int kMaxJsonDepth = 256;

// Whether arrays and objects in a JSON text nest deeper than `limit`, strings skipped.
inline bool nestsDeeperThan(std::string_view text, int limit = kMaxJsonDepth) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace orvu
