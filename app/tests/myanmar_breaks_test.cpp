#include "core/myanmar_breaks.h"

#include <gtest/gtest.h>

#include <string>

#include "core/lang_tables.h"

namespace orvu {
namespace {

// "|" marks where a break is expected.
std::string marked(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '|') {
      out += kZeroWidthSpace;
    } else {
      out += c;
    }
  }
  return out;
}

TEST(MyanmarBreaks, BreaksBetweenSyllablesOnly) {
  const char* cases[][2] = {
      // The three words seen cut inside a syllable.
      {"အင်တာနက်", "အင်|တာ|နက်"},
      {"ချိတ်ဆက်", "ချိတ်|ဆက်"},
      {"သွင်းပါ", "သွင်း|ပါ"},
      // A stacked consonant and kinzi stay with their syllable.
      {"မန္တလေး", "မန္တ|လေး"},
      {"အင်္ဂလိပ်", "အင်္ဂ|လိပ်"},
      // A tone mark between the final consonant and its asat.
      {"ပြင့်ပါ", "ပြင့်|ပါ"},
      // An independent vowel starts a syllable.
      {"ဥပမာ", "ဥ|ပ|မာ"},
      // Punctuation never begins a line; spaces already break.
      {"ရပါ၊ ပြန်ပါ။", "ရ|ပါ၊ ပြန်|ပါ။"},
      {"VPN ကို", "VPN ကို"},
      // Digits stay one number, apart from the word before.
      {"ရက် ၃၀", "ရက် ၃၀"},
      {"ရက်၃၀", "ရက်|၃၀"},
      // Nothing to do outside Burmese, or where a break already is.
      {"Connect now", "Connect now"},
      {"အင်|တာ", "အင်|တာ"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(withMyanmarBreaks(marked(in)), marked(out)) << in;
  }
}

TEST(MyanmarBreaks, MalformedTextIsLeftAlone) {
  const std::string bad = std::string("\xE1\x80") + "က";  // a cut sequence
  EXPECT_EQ(withMyanmarBreaks(bad), bad);
}

TEST(MyanmarBreaks, BurmeseTableIsServedWithBreaksAndNoLineStartsWithPunctuation) {
  const std::string sign = "\u104A", stop = "\u104B";
  size_t withBreaks = 0;
  for (const auto& entry : burmeseTable()) {
    const std::string shown(*findLangText("my", entry.key));
    if (shown.find(kZeroWidthSpace) != std::string::npos) ++withBreaks;
    EXPECT_EQ(shown.find(std::string(kZeroWidthSpace) + sign), std::string::npos) << entry.key;
    EXPECT_EQ(shown.find(std::string(kZeroWidthSpace) + stop), std::string::npos) << entry.key;
    EXPECT_EQ(shown.find(" " + sign), std::string::npos) << entry.key;
    EXPECT_EQ(shown.find(" " + stop), std::string::npos) << entry.key;
  }
  EXPECT_GT(withBreaks, 0u);
  EXPECT_EQ(findLangText("en", "nav.home"), "Home");
}

}  // namespace
}  // namespace orvu
