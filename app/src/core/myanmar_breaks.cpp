/*
 * Decodes UTF-8 into code points, walks them once and writes them back with a zero-width space
 * before each Myanmar syllable that follows other Myanmar text. decode gives nothing when it meets
 * a malformed sequence, and withMyanmarBreaks then returns the input as it came. startsSyllable
 * makes the choice from the neighbouring code points, so it works on the decoded vector and not on
 * bytes.
 */
#include "core/myanmar_breaks.h"

#include <optional>
#include <vector>

namespace orvu {
namespace {

constexpr char32_t kAsat = 0x103A;
constexpr char32_t kVirama = 0x1039;  // the stacking sign
constexpr char32_t kZwsp = 0x200B;

bool isMyanmar(char32_t c) { return c >= 0x1000 && c <= 0x109F; }
bool isConsonant(char32_t c) { return c >= 0x1000 && c <= 0x1021; }
bool isDigit(char32_t c) { return c >= 0x1040 && c <= 0x1049; }
// Independent vowels, great sa and the symbols that stand as syllables.
bool isIndependent(char32_t c) {
  return (c >= 0x1023 && c <= 0x102A) || c == 0x103F || (c >= 0x104C && c <= 0x104F);
}

std::optional<std::vector<char32_t>> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
    // The lead byte and its continuation bytes must all fit in what is left, so the reads below
    // stay inside the string.
    if (extra < 0 || s.size() - i <= static_cast<size_t>(extra)) return std::nullopt;
    // The mask keeps 5, 4 or 3 payload bits of the lead byte for sequences of 2, 3 or 4 bytes.
    char32_t c = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      const auto cont = static_cast<unsigned char>(s[i + k]);
      if ((cont & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (cont & 0x3F);
    }
    out.push_back(c);
    i += extra + 1;
  }
  return out;
}

void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Whether a syllable begins at `i`. A letter followed (past tone marks) by
// asat or the stacking sign closes the syllable before it instead.
bool startsSyllable(const std::vector<char32_t>& cps, size_t i) {
  const char32_t c = cps[i];
  const char32_t prev = cps[i - 1];
  // A number stays in one piece: a break may come before its first digit, not between two digits.
  if (isDigit(c)) return !isDigit(prev);
  if (!isConsonant(c) && !isIndependent(c)) return false;
  if (prev == kVirama) return false;
  size_t j = i + 1;
  while (j < cps.size() && (cps[j] == 0x1036 || cps[j] == 0x1037)) ++j;
  // In U+1019 U+103C U+1014 U+103A U+1019 U+102C the U+1014 has asat after it and closes the first
  // syllable, so the one break falls before the second U+1019.
  return j >= cps.size() || (cps[j] != kAsat && cps[j] != kVirama);
}

}  // namespace

std::string withMyanmarBreaks(std::string_view utf8) {
  const auto cps = decode(utf8);
  if (!cps) return std::string(utf8);
  std::string out;
  out.reserve(utf8.size() + utf8.size() / 4);
  for (size_t i = 0; i < cps->size(); ++i) {
    const char32_t c = (*cps)[i];
    // The test of i comes first because startsSyllable reads the code point before i.
    if (i > 0 && isMyanmar(c) && isMyanmar((*cps)[i - 1]) && (*cps)[i - 1] != 0x104A &&
        (*cps)[i - 1] != 0x104B && startsSyllable(*cps, i)) {
      encode(kZwsp, out);
    }
    encode(c, out);
  }
  return out;
}

}  // namespace orvu
