#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvu {

// Strict base64: the standard and the URL-safe alphabet are both accepted, the
// length must be a multiple of four and "=" may only close the text.
std::optional<std::string> base64Decode(std::string_view text);

std::string base64Encode(std::string_view bytes, bool urlSafe = false, bool pad = true);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or
// code points above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

}  // namespace orvu
