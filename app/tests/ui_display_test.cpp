// What the screens show: badges, latencies, names, flags, the page column and
// the app's own links.
#include <gtest/gtest.h>

#include "ui/display.h"

using namespace orvu;

TEST(UiDisplay, UnreadBadgeCapsAtNinetyNine) {
  const std::pair<int, const char*> cases[] = {{0, ""}, {-3, ""}, {1, "1"}, {7, "7"},
                                               {99, "99"}, {100, "99+"}, {12345, "99+"}};
  for (auto [count, text] : cases) EXPECT_EQ(unreadBadge(count), text) << count;
}

TEST(UiDisplay, LatencyLabelAndSignalColour) {
  struct Case {
    std::optional<int> ms;
    const char* label;
    int level;
    const char* color;
  } cases[] = {{std::nullopt, "—", 0, "#8A93A6"}, {0, "—", 0, "#8A93A6"},
               {1, "1ms", 3, "#1EC9A0"},         {79, "79ms", 3, "#1EC9A0"},
               {80, "80ms", 2, "#E0A93B"},       {85, "85ms", 2, "#E0A93B"},
               {139, "139ms", 2, "#E0A93B"},     {140, "140ms", 1, "#E26A4A"},
               {4000, "4000ms", 1, "#E26A4A"}};
  for (const Case& c : cases) {
    EXPECT_EQ(latencyLabel(c.ms), c.label);
    EXPECT_EQ(signalLevel(c.ms), c.level);
    EXPECT_EQ(signalColorHex(c.ms), c.color);
  }
}

TEST(UiDisplay, RenewTextLosesEveryStar) {
  EXPECT_EQ(withoutStars("Your plan ends in *3 days* **now**"), "Your plan ends in 3 days now");
  EXPECT_EQ(withoutStars("***"), "");
}

TEST(UiDisplay, KeyRowStandsForTheFirstServerOfTheProtocol) {
  VpnServer ss{"s1", "Outline A", "", VpnProtocol::outline, "h", 1, "ss://", 120};
  VpnServer v1{"v1", "VLESS A", "", VpnProtocol::vless, "h", 1, "vless://", 40};
  VpnServer v2{"v2", "VLESS B", "", VpnProtocol::vless, "h", 1, "vless://", 60};
  VpnKey mixed{"1", VpnProtocol::outline, "Mixed", "src", {ss, v1, v2}};
  VpnKey outlineOnly{"2", VpnProtocol::outline, "Only outline", "src", {ss}};
  VpnKey empty{"3", VpnProtocol::vless, "Work", "src", {}};
  VpnKey nameless{"4", VpnProtocol::vless, "", "src", {}};

  EXPECT_EQ(representativeServer(mixed, VpnProtocol::vless)->id, "v1");
  EXPECT_EQ(representativeServer(mixed, VpnProtocol::outline)->id, "s1");
  // All of the other protocol: the first server still speaks for the key.
  EXPECT_EQ(representativeServer(outlineOnly, VpnProtocol::vless)->id, "s1");
  EXPECT_EQ(keyDisplayName(outlineOnly, VpnProtocol::vless, "Fallback"), "Outline A");
  EXPECT_EQ(representativeServer(empty, VpnProtocol::vless), nullptr);
  EXPECT_EQ(keyDisplayName(empty, VpnProtocol::vless, "Fallback"), "Work");
  EXPECT_EQ(keyDisplayName(nameless, VpnProtocol::vless, "Fallback"), "Fallback");
}

TEST(UiDisplay, CountryCodeOnlyFromTwoRegionalIndicators) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"\U0001F1F2\U0001F1F2", "mm"},       // Myanmar
      {"\U0001F1FA\U0001F1F8", "us"},       // United States
      {"\U0001F1E6\U0001F1FF", "az"},       // the first and last letters
      {"\U0001F30D", std::nullopt},         // globe
      {"\U0001F1F2\U0001F1F2 ", std::nullopt},
      {"MM", std::nullopt},
      {"\U0001F1F2", std::nullopt},
      {"\U0001F1F2\U0001F1F2\U0001F1F2", std::nullopt},
      {"", std::nullopt},
      {"\xF0\x9F\x87", std::nullopt},       // cut short
      {"\xF0\x9F\x87\xB2\xF0\x9F\x87", std::nullopt},
  };
  for (const auto& [flag, code] : cases) EXPECT_EQ(countryCodeFromFlagEmoji(flag), code) << flag;
}

TEST(UiDisplay, WideWindowsGetAPhoneSizedColumn) {
  EXPECT_EQ(wideScreenColumnWidth(360), 360);
  EXPECT_EQ(wideScreenColumnWidth(600), 600);
  EXPECT_EQ(wideScreenColumnWidth(601), 460);
  EXPECT_EQ(wideScreenColumnWidth(1920), 460);
}

TEST(UiDisplay, DeepLinks) {
  using C = DeepLink::Command;
  struct Case {
    const char* link;
    C command;
    std::optional<std::string> value;
  } cases[] = {
      {"orvu://toggle", C::toggle, std::nullopt},
      {"orvu:toggle", C::toggle, std::nullopt},
      {"orvu:/toggle/", C::toggle, std::nullopt},
      {"orvu://connect", C::connect, std::nullopt},
      {"orvu:connect", C::connect, std::nullopt},
      {"orvu://keys", C::keys, std::nullopt},
      {"orvu://import?sub=https%3A%2F%2Fa.example%2Fsub%2Fx&key=vless%3A%2F%2Fk&url=u",
       C::import, "https://a.example/sub/x"},
      {"orvu://import?key=vless%3A%2F%2Fk&url=u", C::import, "vless://k"},
      {"orvu://import?url=https%3A%2F%2Fu.example", C::import, "https://u.example"},
      // Decoded twice: a value encoded twice comes out whole.
      {"orvu://import?sub=https%253A%252F%252Fa.example", C::import, "https://a.example"},
      {"orvu:import?sub=abc", C::import, "abc"},
      {"orvu:/x/import/y?key=abc", C::import, "abc"},
      // Nothing to import, or a value that does not decode a second time.
      {"orvu://import", C::import, std::nullopt},
      {"orvu://import?sub=", C::import, std::nullopt},
      {"orvu://import?sub=%25zz", C::import, std::nullopt},
      {"orvu://settings", C::none, std::nullopt},
      {"orvu:", C::none, std::nullopt},
  };
  for (const Case& c : cases) {
    const DeepLink d = parseDeepLink(c.link);
    EXPECT_EQ(d.command, c.command) << c.link;
    EXPECT_EQ(d.importValue, c.value) << c.link;
  }
}
