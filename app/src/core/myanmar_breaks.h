// Line-break opportunities for Burmese. Burmese writes no spaces between
// words and Qt has no dictionary for it, so without help a long phrase is cut
// at any character, even inside a syllable.
#pragma once

#include <string>
#include <string_view>

namespace orvu {

inline constexpr std::string_view kZeroWidthSpace = "\u200B";

// `utf8` with U+200B between two Myanmar syllables. Never before "၊" or "။",
// never where one already stands or next to a space, never inside a
// syllable: a consonant killed by asat, stacked under virama, or carrying the
// stacking sign stays with the syllable it belongs to. Text that is not
// valid UTF-8 comes back unchanged.
std::string withMyanmarBreaks(std::string_view utf8);

}  // namespace orvu
