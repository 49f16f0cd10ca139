/*
 * Checks the English and Burmese tables and the lookup functions over them, without Qt. The table
 * tests walk both tables by the same index, relying on equal keys in equal order, which the first
 * test establishes, and compare what a translation has to keep. The lookup tests then run fixed
 * cases through findLangText, translate and fillPlaceholders. Burmese that was looked up goes
 * through plain first, as it is served with line-break hints; table entries are compared as they
 * stand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/lang_tables.h"
#include "core/myanmar_breaks.h"

namespace orvu {
namespace {

// The text without the line-break hints the Burmese table is served with.
std::string plain(std::string_view text) {
  std::string out(text);
  // The search resumes where the hint was erased, not behind it, so a second hint that moved up
  // into its place is found too.
  for (auto at = out.find(kZeroWidthSpace); at != std::string::npos;
       at = out.find(kZeroWidthSpace, at))
    out.erase(at, kZeroWidthSpace.size());
  return out;
}
// Needed because a std::string converts equally well to a view and to an optional view, which
// would make the call ambiguous. The explicit view picks the first overload and keeps this one
// from calling itself.
std::string plain(const std::string& text) { return plain(std::string_view(text)); }
// A key without a text becomes a visible mismatch instead of an access to an empty optional.
std::string plain(std::optional<std::string_view> text) { return text ? plain(*text) : "<none>"; }

// Code points of UTF-8 text; a malformed sequence fails the test and yields
// what was read so far.
std::vector<char32_t> codePoints(std::string_view text) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte's top bits give the length: 0 is one byte, 110 two, 1110 three, 11110 four.
    // Anything else, such as a stray continuation byte, gives 0 and is reported below; without
    // that the loop would not advance.
    const size_t length = lead < 0x80           ? 1
                          : (lead >> 5) == 0x6  ? 2
                          : (lead >> 4) == 0xE  ? 3
                          : (lead >> 3) == 0x1E ? 4
                                                : 0;
    if (length == 0 || i + length > text.size()) {
      ADD_FAILURE() << "malformed UTF-8 in: " << text;
      return out;
    }
    // The mask drops the length bits: for three bytes 0x7F >> 3 is 0x0F. So E1 80 80 starts as 1,
    // becomes 0x40 after the second byte and 0x1000 after the third.
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      // Continuation bytes have the form 10xxxxxx and carry six bits each.
      if ((next & 0xC0) != 0x80) {
        ADD_FAILURE() << "malformed UTF-8 in: " << text;
        return out;
      }
      cp = (cp << 6) | (next & 0x3F);
    }
    out.push_back(cp);
    i += length;
  }
  return out;
}

bool isMyanmar(char32_t cp) { return cp >= 0x1000 && cp <= 0x109F; }

// "{n}", "{gb}", ... as a sorted list, repeats kept.
std::multiset<std::string> placeholders(std::string_view text) {
  // Static, so the pattern is compiled once. It also matches an empty "{}", but no name with
  // digits in it.
  static const std::regex brace(R"(\{[A-Za-z]*\})");
  std::multiset<std::string> out;
  const std::string s(text);
  for (std::sregex_iterator it(s.begin(), s.end(), brace), end; it != end; ++it)
    out.insert(it->str());
  return out;
}

// Emoji and pictographs (arrows, dingbats, the check mark, the variation
// selector), which the translation keeps; dashes, dots and ellipses may change.
std::multiset<char32_t> symbols(std::string_view text) {
  // U+2190 is where the arrows begin. Dashes, the ellipsis and the zero-width space lie below it,
  // so they are left out.
  std::multiset<char32_t> out;
  for (char32_t cp : codePoints(text))
    if (cp >= 0x2190 && !isMyanmar(cp)) out.insert(cp);
  return out;
}

size_t count(std::string_view text, std::string_view part) {
  size_t n = 0;
  // Moves on by one byte, so overlapping matches count as well: "aa" is found twice in "aaa".
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string withBot(std::string_view text, std::string_view bot) {
  std::string out(text);
  for (auto at = out.find(kBotUserNameToken); at != std::string::npos;
       at = out.find(kBotUserNameToken, at + bot.size()))
    out.replace(at, kBotUserNameToken.size(), bot);
  return out;
}

TEST(LangTables, BothHoldTheSameKeysInTheSameOrder) {
  const auto en = englishTable();
  const auto my = burmeseTable();
  // The exact count is pinned, so adding or removing a key means changing this number. Both sizes
  // are asserted before the loop, which indexes the Burmese table by the English size.
  ASSERT_EQ(en.size(), 309u);
  ASSERT_EQ(my.size(), en.size());
  std::set<std::string_view> seen;
  // A lower-case group, then one or more parts after dots: "home.noKey.sub" fits, "home" alone or
  // "Home.key" does not.
  static const std::regex keyShape(R"([a-z]+(\.[a-z][A-Za-z0-9]*)+)");
  for (size_t i = 0; i < en.size(); ++i) {
    EXPECT_EQ(my[i].key, en[i].key) << "at " << i;
    EXPECT_TRUE(seen.insert(en[i].key).second) << "duplicate key " << en[i].key;
    EXPECT_TRUE(std::regex_match(std::string(en[i].key), keyShape)) << en[i].key;
    EXPECT_FALSE(en[i].text.empty()) << en[i].key;
    EXPECT_FALSE(my[i].text.empty()) << my[i].key;
  }
}

TEST(LangTables, GroupsAreContiguousWithTheRemoveButtonAmongTheKeysTexts) {
  const auto en = englishTable();
  std::vector<std::string> groups;
  for (const auto& entry : en) {
    std::string group(entry.key.substr(0, entry.key.find('.')));
    // This key stands among the texts of "keys". Taken by its own prefix it would split that group
    // in two and list "common" a second time.
    if (entry.key == "common.remove") group = "keys";
    // Only a change of group is recorded, so a group whose entries are scattered appears more than
    // once and breaks the comparison.
    if (groups.empty() || groups.back() != group) groups.push_back(group);
  }
  const std::vector<std::string> expected = {
      "nav",    "common", "settings", "plans", "feat",  "pay",  "account", "home",
      "status", "inbox",  "time",     "keys",  "imp",   "qr",   "adv",     "rt",
      "pap",    "dns",    "warp",     "srv",   "error", "diag", "tray",    "startup",
      "failover"};
  EXPECT_EQ(groups, expected);
}

TEST(LangTables, BurmeseKeepsPlaceholdersBotNameAndEmoji) {
  const auto en = englishTable();
  const auto my = burmeseTable();
  const std::string atBot = "@" + std::string(kBotUserNameToken);
  for (size_t i = 0; i < en.size(); ++i) {
    SCOPED_TRACE(std::string(en[i].key));
    // Compared as multisets: Burmese may put the placeholders in another order, but losing or
    // doubling one fails.
    EXPECT_EQ(placeholders(my[i].text), placeholders(en[i].text));
    EXPECT_EQ(count(my[i].text, kBotUserNameToken), count(en[i].text, kBotUserNameToken));
    EXPECT_EQ(count(my[i].text, atBot), count(en[i].text, atBot));
    EXPECT_EQ(symbols(my[i].text), symbols(en[i].text));
  }
}

TEST(LangTables, TheBotTokenStandsAfterAnAtSignWhereverItIs) {
  for (auto table : {englishTable(), burmeseTable()})
    for (const auto& entry : table) {
      // The two counts are equal only if no token lacks its "@".
      EXPECT_EQ(count(entry.text, kBotUserNameToken),
                count(entry.text, "@" + std::string(kBotUserNameToken)))
          << entry.key;
    }
  // No placeholder value can name the token.
  EXPECT_TRUE(placeholders(kBotUserNameToken).empty());
  EXPECT_EQ(kBotUserNameToken.find_first_of("{}"), std::string_view::npos);
  // Keeps the comparisons above from passing as 0 == 0 with a token that no text contains.
  EXPECT_EQ(count(*findLangText("en", "home.botHint"), kBotUserNameToken), 1u);
}

TEST(LangTables, BurmeseTextsAreInMyanmarScriptButForNamesKeptAsTheyAre) {
  // Product, protocol and feature names.
  const std::set<std::string_view> keptEnglish = {
      "settings.language.en", "settings.dns", "settings.warp", "inbox.kind.admin",
      "keys.defaultName",     "dns.title",    "warp.title",    "srv.premium"};
  for (const auto& entry : burmeseTable()) {
    const auto cps = codePoints(entry.text);
    const bool myanmar = std::any_of(cps.begin(), cps.end(), isMyanmar);
    // Works both ways: a text outside the list needs at least one Myanmar character, and a listed
    // one may have none. A listed text that gets translated must leave the list.
    EXPECT_EQ(myanmar, !keptEnglish.contains(entry.key)) << entry.key << ": " << entry.text;
  }
  // Catches a listed key that the table no longer has, which the loop above would not notice.
  for (auto key : keptEnglish) EXPECT_TRUE(findLangText("my", key)) << key;
}

TEST(LangTables, BurmeseIsUnicodeOrderedNotZawgyi) {
  // Unicode stores the vowel sign E after its consonant (and medials); Zawgyi
  // stores it first, where it is drawn.
  for (const auto& entry : burmeseTable()) {
    const auto cps = codePoints(entry.text);
    for (size_t i = 0; i < cps.size(); ++i) {
      if (cps[i] != 0x1031) continue;
      const char32_t before = i == 0 ? 0 : cps[i - 1];
      // Allowed before the sign are the letters U+1000 to U+102A and U+103B to U+103F, the medials
      // and great sa. U+1019 U+1031 passes; with the sign stored first, at the start of a text,
      // before is 0 and the check fails.
      const bool afterLetter =
          (before >= 0x1000 && before <= 0x102A) || (before >= 0x103B && before <= 0x103F);
      EXPECT_TRUE(afterLetter) << entry.key << ": " << entry.text;
    }
    for (char32_t cp : cps)  // Zawgyi-only glyph slots
      EXPECT_FALSE(cp >= 0x1060 && cp <= 0x1097) << entry.key;
  }
}

TEST(LangTables, TabNamesInBurmeseAreExactlyTheChosenOnes) {
  const std::map<std::string_view, std::string_view> nav = {
      {"nav.home", "ပင်မ"}, {"nav.servers", "ဆာဗာ"}, {"nav.keys", "ကီး"}, {"nav.account", "အကောင့်"}};
  for (const auto& [key, text] : nav) EXPECT_EQ(plain(findLangText("my", key)), text) << key;
}

TEST(LangLookup, EachLanguageYieldsItsOwnTextForEveryKey) {
  // The expected text is built from the table itself, so the bot name and the break hints are the
  // sole differences a lookup may introduce.
  for (auto [code, table] : {std::pair{"en", englishTable()}, std::pair{"my", burmeseTable()}})
    for (const auto& entry : table)
      EXPECT_EQ(plain(lookupLangText(code, entry.key, "SomeBot")), withBot(entry.text, "SomeBot"))
          << code << " " << entry.key;
}

TEST(LangLookup, Cases) {
  struct Case {
    const char* code;
    // Need not be in a table: an unknown key is its own text, so "{a} {a}" tests the filling
    // alone.
    const char* key;
    // An ordered list, applied entry by entry; the two "{a} {a}" cases differ in nothing but this
    // order.
    LangValues values;
    const char* expected;
  };
  const Case cases[] = {
      {"en", "home.noProtoKey", {{"p", "VLESS"}}, "No VLESS key yet"},
      {"my", "home.noProtoKey", {{"p", "Outline"}}, "Outline Key မရှိသေးပါ"},
      {"en", "keys.removeBody", {{"name", "Work"}}, "Remove \"Work\" from the app?"},
      {"en", "time.min", {}, "{n} min ago"},
      {"my", "time.min", {}, "{n} မိနစ်က"},
      {"en", "time.min", {{"m", "3"}}, "{n} min ago"},
      {"my", "time.min", {{"n", "5"}}, "5 မိနစ်က"},
      {"en", "account.expires", {{"date", "May 3, 2027"}}, "Expires May 3, 2027"},
      {"en", "feat.data", {{"gb", "50"}, {"n", "9"}}, "50 GB Premium data"},
      {"en", "account.bot.sub", {}, "Get your key from @SomeBot"},
      {"my", "imp.noKeyA", {}, "@SomeBot ထံမှ အခမဲ့ ရယူပါ"},
      {"en", "home.botHint", {}, "opens @SomeBot · your key is added for you"},
      {"en",
       "home.noKey.sub",
       {},
       "Add your Orvu key to start.\nOne key gives you Outline + VLESS."},
      {"my", "nav.home", {}, "ပင်မ"},
      // Missing keys show as themselves in either language.
      {"en", "no.such.key", {}, "no.such.key"},
      {"my", "no.such.key", {}, "no.such.key"},
      // Any other code reads the English table.
      {"fr", "nav.home", {}, "Home"},
      {"MY", "nav.home", {}, "Home"},
      {"", "status.connected", {}, "Connected"},
      // A value is not looked at again for its own placeholder...
      {"en", "plans.nDays", {{"n", "{n}"}}, "{n} Days"},
      // ...but later entries do fill what earlier ones put in.
      {"en", "{a} {a}", {{"a", "{b}"}, {"b", "x"}}, "x x"},
      {"en", "{a} {a}", {{"b", "x"}, {"a", "{b}"}}, "{b} {b}"},
      // A value that looks like the bot token stays as given.
      {"en", "keys.removeBody", {{"name", "[bot]"}}, "Remove \"[bot]\" from the app?"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plain(translate(c.code, c.key, c.values, "SomeBot")), c.expected)
        << c.code << " " << c.key;
}

TEST(LangLookup, FindLangTextKnowsOnlyTheTwoTables) {
  EXPECT_EQ(findLangText("en", "nav.home"), "Home");
  EXPECT_EQ(plain(findLangText("my", "nav.home")), "ပင်မ");
  EXPECT_FALSE(findLangText("en", "nav.nothing"));
  // No fallback at this level: an unknown code finds nothing, while translate reads the English
  // table for it.
  EXPECT_FALSE(findLangText("fr", "nav.home"));
  EXPECT_FALSE(findLangText("", "nav.home"));
}

TEST(LangLookup, FillPlaceholdersReplacesEveryOccurrence) {
  EXPECT_EQ(fillPlaceholders("{p}/{p}/{q}", {{"p", "1"}}), "1/1/{q}");
  // Each of the two places receives "{p}{p}", which makes four. Text just put in is not searched
  // again for the same name, or this would never end.
  EXPECT_EQ(fillPlaceholders("{p}{p}", {{"p", "{p}{p}"}}), "{p}{p}{p}{p}");
  // An empty name fills "{}", giving "e {x}"; the empty value then removes "{x}" and leaves the
  // blank.
  EXPECT_EQ(fillPlaceholders("{} {x}", {{"", "e"}, {"x", ""}}), "e ");
  EXPECT_EQ(fillPlaceholders("no braces", {{"p", "1"}}), "no braces");
}

}  // namespace
}  // namespace orvu
