// What the screens show: badges, latencies, names, flags, the page column and
// the app's own links.
#include <gtest/gtest.h>

#include "core/lang_tables.h"
#include "core/display.h"

using namespace orvu;

// Zero and negative counts both give an empty text, so a count below zero never prints. The cap
// begins at 100: 99 is still shown in full, while 100 and 12345 both read "99+", which keeps the
// badge to three characters at most.
TEST(UiDisplay, UnreadBadgeCapsAtNinetyNine) {
  const std::pair<int, const char*> cases[] = {{0, ""},    {-3, ""},     {1, "1"},      {7, "7"},
                                               {99, "99"}, {100, "99+"}, {12345, "99+"}};
  for (auto [count, text] : cases) EXPECT_EQ(unreadBadge(count), text) << count;
}

// Each row feeds one latency to three functions, so the label, level and colour are held to the
// same thresholds: 79 ms is still level 3, 80 starts level 2, and 140 starts level 1. A missing
// value and 0 ms are treated alike, as no measurement: a dash, level 0 and the grey colour.
TEST(UiDisplay, LatencyLabelAndSignalColour) {
  struct Case {
    std::optional<int> ms;
    const char* label;
    int level;
    const char* color;
  } cases[] = {{std::nullopt, "—", 0, "#8A93A6"}, {0, "—", 0, "#8A93A6"},
               {1, "1ms", 3, "#1EC9A0"},          {79, "79ms", 3, "#1EC9A0"},
               {80, "80ms", 2, "#E0A93B"},        {85, "85ms", 2, "#E0A93B"},
               {139, "139ms", 2, "#E0A93B"},      {140, "140ms", 1, "#E26A4A"},
               {4000, "4000ms", 1, "#E26A4A"}};
  for (const Case& c : cases) {
    EXPECT_EQ(latencyLabel(c.ms), c.label);
    EXPECT_EQ(signalLevel(c.ms), c.level);
    EXPECT_EQ(signalColorHex(c.ms), c.color);
  }
}

// Stars go wherever they stand, single or doubled, while the spaces around them stay. A text made
// only of stars becomes empty.
TEST(UiDisplay, RenewTextLosesEveryStar) {
  EXPECT_EQ(withoutStars("Your plan ends in *3 days* **now**"), "Your plan ends in 3 days now");
  EXPECT_EQ(withoutStars("***"), "");
}

TEST(UiDisplay, SessionClockAndTrafficAsText) {
  const std::pair<int64_t, const char*> durations[] = {
      {0, "00:00"},        {7, "00:07"},          {59, "00:59"},     {425, "07:05"},
      {2520, "42:00"},     {3599, "59:59"},       {3600, "1:00:00"}, {4025, "1:07:05"},
      {36000, "10:00:00"}, {442800, "123:00:00"},
  };
  // The hours part appears only from 3600 seconds on, and it is neither padded nor wrapped at a
  // day: 442800 / 3600 gives "123:00:00". Minutes and seconds keep two digits, as in 4025 = 3600 +
  // 7 * 60 + 5, which reads "1:07:05".
  for (const auto& [seconds, text] : durations)
    EXPECT_EQ(sessionDuration(seconds), text) << seconds;

  // Always a decimal point, whatever the user's language.
  const std::pair<int64_t, const char*> sizes[] = {
      {0, "0.0 MB"},           {1048576, "1.0 MB"},
      {1572864, "1.5 MB"},     {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"}, {1610612736, "1.50 GB"},
  };
  // The unit is chosen from the raw byte count, before rounding. One byte short of 1073741824
  // therefore stays in MB and rounds up to "1024.0 MB", and the next byte switches to "1.00 GB".
  // MB carries one decimal, GB two.
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(sessionDataLabel(bytes), text) << bytes;
}

// A gigabyte here is 1073741824 bytes, so 2147483648 reads "2.0" and 10737418240 reads "10". Used
// traffic keeps one decimal and shows zero as "0.0"; the total has no decimals and turns into a
// dash when it is missing or zero.
TEST(UiDisplay, SubscriptionGigabytes) {
  EXPECT_EQ(usedGbLabel(0), "0.0");
  EXPECT_EQ(usedGbLabel(2147483648), "2.0");
  EXPECT_EQ(usedGbLabel(3), "0.0");
  EXPECT_EQ(totalGbLabel(10737418240), "10");
  EXPECT_EQ(totalGbLabel(1073741824), "1");
  EXPECT_EQ(totalGbLabel(std::nullopt), "—");
  EXPECT_EQ(totalGbLabel(0), "—") << "a zero total is no total";
}

TEST(UiDisplay, KeyRowStandsForTheFirstServerOfTheProtocol) {
  VpnServer ss{"s1", "Outline A", "", VpnProtocol::outline, "h", 1, "ss://", 120};
  VpnServer v1{"v1", "VLESS A", "", VpnProtocol::vless, "h", 1, "vless://", 40};
  VpnServer v2{"v2", "VLESS B", "", VpnProtocol::vless, "h", 1, "vless://", 60};
  // The outline server is put first on purpose: getting v1 for vless then shows that the protocol
  // decides before the position does, and that v1 beats v2 only by being listed earlier.
  VpnKey mixed{"1", VpnProtocol::outline, "Mixed", "src", {ss, v1, v2}};
  VpnKey outlineOnly{"2", VpnProtocol::outline, "Only outline", "src", {ss}};
  VpnKey empty{"3", VpnProtocol::vless, "Work", "src", {}};
  VpnKey nameless{"4", VpnProtocol::vless, "", "src", {}};

  EXPECT_EQ(representativeServer(mixed, VpnProtocol::vless)->id, "v1");
  EXPECT_EQ(representativeServer(mixed, VpnProtocol::outline)->id, "s1");
  // All of the other protocol: the first server still speaks for the key.
  EXPECT_EQ(representativeServer(outlineOnly, VpnProtocol::vless)->id, "s1");
  // For a key whose source is not a subscription address, the representative server's name wins
  // even over the key's own "Only outline". The key's name is used when there are no servers, and
  // the caller's fallback only when that name is empty too.
  EXPECT_EQ(keyDisplayName(outlineOnly, VpnProtocol::vless, "Fallback"), "Outline A");
  EXPECT_EQ(representativeServer(empty, VpnProtocol::vless), nullptr);
  EXPECT_EQ(keyDisplayName(empty, VpnProtocol::vless, "Fallback"), "Work");
  EXPECT_EQ(keyDisplayName(nameless, VpnProtocol::vless, "Fallback"), "Fallback");
  // A subscription is named by its title, else its host, never by a server.
  VpnKey sub{"5", VpnProtocol::vless, "Orvu subscription", "https://sub.example.org/s/abc?both=1",
             {v1, v2}};
  EXPECT_EQ(keyDisplayName(sub, VpnProtocol::vless, "Fallback", "Family plan"), "Family plan");
  EXPECT_EQ(keyDisplayName(sub, VpnProtocol::vless, "Fallback"), "sub.example.org");
  // An empty title counts as no title. The host then comes from the source address with its path
  // and query dropped, and it also wins over the key's own name, "Orvu subscription".
  EXPECT_EQ(keyDisplayName(sub, VpnProtocol::vless, "Fallback", ""), "sub.example.org");
}

TEST(UiDisplay, TransportAndProtocolLabelsSayWhatTheLinkIs) {
  // Only the protocol and the link are filled in, because the two label functions tested here need
  // nothing else.
  auto server = [](VpnProtocol p, std::string link) {
    VpnServer s;
    s.protocol = p;
    s.link = std::move(link);
    return s;
  };
  // The label keeps the order protocol, transport, security even when the link lists security
  // first. A missing type reads as TCP, and security=none adds no part. An outline server is just
  // "Shadowsocks", and a vless link that cannot be parsed still yields the bare protocol name.
  const std::pair<VpnServer, std::string> cases[] = {
      {server(VpnProtocol::vless, "vless://u@h:443?type=ws&security=tls#A"), "VLESS · WS · TLS"},
      {server(VpnProtocol::vless, "vless://u@h:443?security=reality&type=tcp"),
       "VLESS · TCP · REALITY"},
      {server(VpnProtocol::vless, "vless://u@h:443?security=none"), "VLESS · TCP"},
      {server(VpnProtocol::vless, "vless://u@h:443?type=grpc&security=tls"), "VLESS · GRPC · TLS"},
      {server(VpnProtocol::outline, "ss://YWVzLTI1Ni1nY206cA@h:8388#S"), "Shadowsocks"},
      {server(VpnProtocol::vless, "not a link"), "VLESS"},
  };
  for (const auto& [s, label] : cases) EXPECT_EQ(transportLabel(s), label) << s.link;

  VpnKey both{"1", VpnProtocol::vless, "", "src",
              {server(VpnProtocol::vless, ""), server(VpnProtocol::outline, "")}};
  EXPECT_EQ(keyProtocolsLabel(both), "VLESS + Shadowsocks");
  // This removes the outline server, so the label must follow the servers now in the key. Both
  // servers have empty links, which shows that the label rests on protocols and not on link text.
  both.servers.pop_back();
  EXPECT_EQ(keyProtocolsLabel(both), "VLESS");
}

// Regional indicators run from U+1F1E6 for A to U+1F1FF for Z, so the letter is the distance from
// the first: U+1F1F2 is 12 further on, which is "m". The whole text must be exactly two of them; a
// trailing space, a third indicator or a sequence cut inside its four UTF-8 bytes gives no code.
TEST(UiDisplay, CountryCodeOnlyFromTwoRegionalIndicators) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"\U0001F1F2\U0001F1F2", "mm"},  // Myanmar
      {"\U0001F1FA\U0001F1F8", "us"},  // United States
      {"\U0001F1E6\U0001F1FF", "az"},  // the first and last letters
      {"\U0001F30D", std::nullopt},    // globe
      {"\U0001F1F2\U0001F1F2 ", std::nullopt},
      {"MM", std::nullopt},
      {"\U0001F1F2", std::nullopt},
      {"\U0001F1F2\U0001F1F2\U0001F1F2", std::nullopt},
      {"", std::nullopt},
      {"\xF0\x9F\x87", std::nullopt},  // cut short
      {"\xF0\x9F\x87\xB2\xF0\x9F\x87", std::nullopt},
  };
  for (const auto& [flag, code] : cases) EXPECT_EQ(countryCodeFromFlagEmoji(flag), code) << flag;
}

// A width of 600 is the last one used in full. From 601 on the column is a fixed 460, so it
// becomes narrower as the window crosses that point.
TEST(UiDisplay, WideWindowsGetAPhoneSizedColumn) {
  EXPECT_EQ(wideScreenColumnWidth(360), 360);
  EXPECT_EQ(wideScreenColumnWidth(600), 600);
  EXPECT_EQ(wideScreenColumnWidth(601), 460);
  EXPECT_EQ(wideScreenColumnWidth(1920), 460);
}

TEST(UiDisplay, DeepLinks) {
  using C = DeepLink::Command;
  // For import the value is taken from sub first, then key, then url. With double decoding,
  // "%253A" becomes "%3A" and then ":", while "%25zz" becomes "%zz", which fails the second time.
  // The command stays import in that case and the value is empty, so a caller has to check the
  // value as well as the command.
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
      {"orvu://import?sub=https%3A%2F%2Fa.example%2Fsub%2Fx&key=vless%3A%2F%2Fk&url=u", C::import,
       "https://a.example/sub/x"},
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
      // The scheme's case does not matter; another scheme does nothing.
      {"ORVU://keys", C::keys, std::nullopt},
      {"https://a.example/import?key=vless%3A%2F%2Fk", C::none, std::nullopt},
      {"file:///import?key=abc", C::none, std::nullopt},
      {"import?key=abc", C::none, std::nullopt},
  };
  for (const Case& c : cases) {
    const DeepLink d = parseDeepLink(c.link);
    EXPECT_EQ(d.command, c.command) << c.link;
    EXPECT_EQ(d.importValue, c.value) << c.link;
  }
  // A link up to the hand-over's limit acts; one byte more is refused whole.
  const std::string head = "orvu://import?key=";
  // The padding brings the whole link, head included, to exactly kMaxDeepLinkBytes. The limit thus
  // applies to the full link and not to the imported value alone.
  const std::string fits = head + std::string(kMaxDeepLinkBytes - head.size(), 'k');
  EXPECT_EQ(parseDeepLink(fits).command, C::import);
  EXPECT_EQ(parseDeepLink(fits + "k").command, C::none);
  // What the app accepts as its first argument.
  EXPECT_TRUE(isAppLink(fits));
  EXPECT_TRUE(isAppLink("orvu://settings"));
  EXPECT_FALSE(isAppLink(fits + "k"));
  EXPECT_FALSE(isAppLink("https://a.example/import?key=k"));
  EXPECT_FALSE(isAppLink("--screenshot"));
}

// ---- plans and payment ----

namespace {
// The arguments are id, days, price, but PackageChoice is initialised as id, price, days. Both are
// int64_t, so a mix-up would compile without complaint.
PackageChoice pkg(int64_t id, int64_t days, int64_t price, bool popular = false) {
  return {id, price, days, popular};
}
}  // namespace

// Durations come out once each and in ascending order, although the packages are unsorted and two
// of them last 30 days. The initial choice is 30 when offered, otherwise the shortest; an empty
// list gives no choice.
TEST(UiDisplay, DurationChoicesPreferThirtyDays) {
  struct Case {
    const char* name;
    std::vector<PackageChoice> packages;
    std::vector<int64_t> choices;
    std::optional<int64_t> first;
  } cases[] = {
      {"7, 30 and 365",
       {pkg(1, 365, 90), pkg(2, 7, 10), pkg(3, 30, 20), pkg(4, 30, 25)},
       {7, 30, 365},
       30},
      {"7 and 365", {pkg(1, 365, 90), pkg(2, 7, 10)}, {7, 365}, 7},
      {"one lifetime", {pkg(1, 3650, 90)}, {3650}, 3650},
      {"none", {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(durationChoices(c.packages), c.choices) << c.name;
    EXPECT_EQ(initialDays(c.packages), c.first) << c.name;
  }
}

TEST(UiDisplay, DefaultPackageIsThePopularOneElseTheCheapest) {
  // Silver, Gold (popular) and Diamond at 30 days, listed out of price order.
  const std::vector<PackageChoice> tiers = {pkg(3, 30, 15000),      pkg(1, 30, 5000),
                                            pkg(2, 30, 9000, true), pkg(4, 90, 24000),
                                            pkg(5, 90, 21000),      pkg(6, 90, 21000)};
  // Popularity beats price: package 2 at 9000 is chosen over package 1 at 5000.
  EXPECT_EQ(defaultPackageFor(tiers, 30), 2);
  // No popular package at 90 days: the cheapest, the first listed among equals.
  EXPECT_EQ(defaultPackageFor(tiers, 90), 5);
  EXPECT_EQ(defaultPackageFor(tiers, 7), std::nullopt);
  // A missing duration gives no package, so the result of initialDays can be passed on directly,
  // even for an empty list.
  EXPECT_EQ(defaultPackageFor(tiers, std::nullopt), std::nullopt);

  std::vector<int64_t> order;
  for (const PackageChoice& p : packagesOfDuration(tiers, 30)) order.push_back(p.id);
  EXPECT_EQ(order, (std::vector<int64_t>{1, 2, 3}));
  // Two popular ones: the cheaper wins, whatever the listing order.
  EXPECT_EQ(defaultPackageFor({pkg(8, 30, 9000, true), pkg(9, 30, 7000, true)}, 30), 9);
}

TEST(UiDisplay, PlanLabelsAndFeatureLines) {
  const std::pair<int64_t, KeyText> labels[] = {
      {30, {"plans.plus", std::nullopt}},
      {90, {"plans.pro", std::nullopt}},
      {180, {"plans.max", std::nullopt}},
      {3650, {"plans.lifetime", std::nullopt}},
      {9999, {"plans.lifetime", std::nullopt}},
      {365, {"plans.nDays", 365}},
      {7, {"plans.nDays", 7}},
      {3649, {"plans.nDays", 3649}},
  };
  // The named plans at 30, 90 and 180 days match exactly, while lifetime covers 3650 and
  // everything tested above it. Other durations carry their day count as the number for the text,
  // down to 3649, one day short of lifetime.
  for (const auto& [days, label] : labels) EXPECT_EQ(planLabelKey(days), label) << days;

  auto keys = [](const std::vector<KeyText>& lines) {
    std::vector<std::string> out;
    for (const KeyText& l : lines) out.push_back(l.key);
    return out;
  };
  const std::vector<KeyText> gold = packageFeatures("Gold", 150, 365);
  // The order of the lines is part of the contract: data comes first and duration last, with the
  // tier's extras just before the duration. Comparing keys alone leaves the numbers to the checks
  // on the front and back lines.
  EXPECT_EQ(keys(gold),
            (std::vector<std::string>{"feat.data", "feat.allServers", "feat.dualProtocol",
                                      "feat.devices35", "feat.noLog", "feat.refund",
                                      "feat.speedPrivate", "feat.streaming", "feat.durDays"}));
  EXPECT_EQ(gold.front(), (KeyText{"feat.data", 150, "gb"}));
  EXPECT_EQ(gold.back(), (KeyText{"feat.durDays", 365}));

  const std::vector<KeyText> diamond = packageFeatures("Diamond", 500, 3650);
  EXPECT_EQ(keys(diamond), (std::vector<std::string>{
                               "feat.data", "feat.allServers", "feat.dualProtocol",
                               "feat.devicesAll", "feat.noLog", "feat.refund", "feat.speedFastest",
                               "feat.streamingSpecial", "feat.gaming", "feat.durLifetime"}));
  // Index 3 is the devices line and index 6 the speed line, so adding or moving a line before them
  // means changing these indexes too.
  EXPECT_EQ(keys(packageFeatures("Silver", 50, 30))[3], "feat.devices13");
  EXPECT_EQ(keys(packageFeatures("Silver", 50, 30))[6], "feat.speedHigh");
  // A tier of the provider's own naming: every device, no extras.
  EXPECT_EQ(
      keys(packageFeatures("Starter", 10, 30)),
      (std::vector<std::string>{"feat.data", "feat.allServers", "feat.dualProtocol",
                                "feat.devicesAll", "feat.noLog", "feat.refund", "feat.durDays"}));
}

TEST(UiDisplay, PricesMethodsAndCardLine) {
  const std::pair<int64_t, const char*> prices[] = {
      {0, "0 Ks"},          {999, "999 Ks"},        {1000, "1,000 Ks"},
      {15000, "15,000 Ks"}, {100000, "100,000 Ks"}, {1500000, "1,500,000 Ks"},
      {-2500, "-2,500 Ks"},
  };
  for (auto [mmk, text] : prices) EXPECT_EQ(priceText(mmk), text) << mmk;

  const std::pair<const char*, const char*> methods[] = {
      {"KBZPay", "KBZ Pay"}, {"WavePay", "Wave Pay"}, {"AYAPay", "AYA Pay"},
      {"UABPay", "UAB Pay"}, {"Cash", "Cash"},        {"Pay", " Pay"},
  };
  // A space goes in front of a closing "Pay", even when nothing precedes it, as the "Pay" row
  // shows. Names without that ending pass unchanged.
  for (auto [method, label] : methods) EXPECT_EQ(methodLabel(method), label) << method;

  const std::pair<const char*, const char*> strips[] = {
      {"⭐ Plus · 30 Days", "Plus · 30 Days"},
      {"♾️ Lifetime", "Lifetime"},
      {"365 Days", "Days"},
      {"Lifetime", "Lifetime"},
      {" leading space", " leading space"},
      {"", ""},
  };
  // Everything up to and including the first space is dropped, whether it is an icon or a real
  // word: "365 Days" loses its number. A text with no space, or one that starts with a space, is
  // returned as it is.
  for (auto [text, stripped] : strips) EXPECT_EQ(stripFirstWord(text), stripped) << text;

  EXPECT_NE(tierColorHex("Diamond"), tierColorHex("Gold"));
  EXPECT_NE(tierColorHex("Silver"), tierColorHex("Gold"));
  // A name outside the known tiers gets this fixed colour.
  EXPECT_EQ(tierColorHex("Starter"), "#8B5CF6");
}

TEST(UiDisplay, DatesAndMessageAges) {
  // The arguments are day, month, year. The day is not padded, but the year is filled to four
  // digits, so 900 becomes "0900".
  EXPECT_EQ(shortDate(5, 3, 2027), "5 Mar 2027");
  EXPECT_EQ(shortDate(31, 12, 1999), "31 Dec 1999");
  EXPECT_EQ(shortDate(1, 1, 900), "1 Jan 0900");

  constexpr int64_t min = 60, hour = 3600, day = 86400;
  const std::pair<int64_t, AgeText> ages[] = {
      {-5 * day, {"time.now", 0, {}}},
      {0, {"time.now", 0, {}}},
      {59, {"time.now", 0, {}}},
      {min, {"time.min", 1, {}}},
      {59 * min + 59, {"time.min", 59, {}}},
      {hour, {"time.hour", 1, {}}},
      {90 * min, {"time.hour", 1, {}}},
      {day - 1, {"time.hour", 23, {}}},
      {day, {"time.day", 1, {}}},
      {7 * day - 1, {"time.day", 6, {}}},
      {7 * day, {{}, 0, "9 Feb"}},
      {8 * day, {{}, 0, "9 Feb"}},
  };
  // Ages round down to the largest whole unit, so 90 minutes is 1 hour, and a time in the future
  // counts as now. From seven days on, the key is empty and the date text is used instead, built
  // from the day 9 and month 2 passed here.
  for (const auto& [seconds, age] : ages) EXPECT_EQ(ageText(seconds, 9, 2), age) << seconds;
}

namespace {

TEST(UiDisplay, EveryFailureKindHasItsLineInBothLanguages) {
  EXPECT_EQ(orvu::failureLineKey(orvu::ConnectError::none), "");
  // The loop relies on the kinds being numbered without gaps up to kLastConnectError. A kind added
  // after that constant would not be checked until the constant moves with it.
  for (int i = 1; i <= static_cast<int>(orvu::kLastConnectError); ++i) {
    const auto kind = static_cast<orvu::ConnectError>(i);
    const std::string key = orvu::failureLineKey(kind);
    // The checks below report only true or false, so the trace adds the key to any failure. EXPECT
    // lets the loop go on, and one run lists every missing line in both languages.
    SCOPED_TRACE(key);
    EXPECT_TRUE(orvu::findLangText("en", key).has_value());
    EXPECT_TRUE(orvu::findLangText("my", key).has_value());
  }
}

}  // namespace
