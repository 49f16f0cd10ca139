/*
 * Converts between bytes and base64 text, and checks bytes for well-formed UTF-8. Decoding looks
 * each character up in a table built at compile time and gathers six-bit values until a byte is
 * full; encoding cuts three bytes into four such values. The UTF-8 check is separate: decoded
 * bytes may be anything, so a caller that needs text has to ask for it.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace orvu {
namespace {

// Maps a character to its six-bit value, with -1 for those outside both alphabets. "=" is left at
// -1, so padding anywhere but at the end is refused.
constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* std = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0; i < 62; ++i) t[static_cast<unsigned char>(std[i])] = static_cast<int8_t>(i);
  t['+'] = 62;
  t['/'] = 63;
  // Both alphabets share one table, so a text may even mix them.
  t['-'] = 62;
  t['_'] = 63;
  return t;
}

constexpr auto kDecode = makeDecodeTable();

}  // namespace

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  // At most two "=" are taken off. In "A===" the third stays in the body and fails the lookup.
  const size_t body = text.size() - pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    const int8_t v = kDecode[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    // For "TWE=" the values are 19, 22 and 4. After two, acc is 1238 with 12 bits, and 1238 >> 4
    // is 77, "M"; the third completes 97, "a", and the last two bits are dropped. Old bits pushed
    // off the top of acc were already written out.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // "xx=" closes a group of three sextets and "x==" one of two; a lone sextet
  // before padding carries no whole byte.
  if (body % 4 == 1) return std::nullopt;
  return out;
}

std::string base64Encode(std::string_view bytes, bool urlSafe, bool pad) {
  const char* alpha = urlSafe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                              : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alpha[(n >> 18) & 63]);
    out.push_back(alpha[(n >> 12) & 63]);
    out.push_back(alpha[(n >> 6) & 63]);
    out.push_back(alpha[n & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits. One byte gives two characters and two bytes give
    // three, so "Ma" becomes "TWE", plus "=" when padding is wanted.
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(alpha[(n >> 18) & 63]);
    out.push_back(alpha[(n >> 12) & 63]);
    if (rest == 2) out.push_back(alpha[(n >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    uint32_t cp;
    // The lead byte gives the length and the top bits of the code point. A stray continuation byte
    // such as 0x80 matches none of the patterns.
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // E2 82 AC builds 0x2, 0x82 and then 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point that needs each length, indexed by length. C0 80 decodes to 0, below
    // 0x80, and is refused as overlong.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace orvu
