/*
 * Pins down the enum names and indexes, the signal rating and the copying of a server entry. Names
 * are matched with their exact case, and level and colour are worked out from latencyMs alone, so
 * a test sets that field and reads both.
 */
#include "core/vpn_models.h"

#include <gtest/gtest.h>

namespace orvu {
namespace {

TEST(VpnModelsTest, Names) {
  EXPECT_EQ(name(VpnProtocol::outline), "outline");
  EXPECT_EQ(name(VpnProtocol::vless), "vless");
  EXPECT_EQ(name(VpnStatus::connected), "connected");
  EXPECT_EQ(name(KeyKind::ssconf), "ssconf");
  EXPECT_EQ(vpnProtocolFromName("outline"), VpnProtocol::outline);
  EXPECT_FALSE(vpnProtocolFromName("Outline"));
  EXPECT_EQ(vpnStatusFromName("error"), VpnStatus::error);
  // The order of the values is their index.
  EXPECT_EQ(static_cast<int>(KeyKind::unknown), 4);
  EXPECT_EQ(static_cast<int>(VpnStatus::error), 3);
}

TEST(VpnModelsTest, SignalLevelAndColourFollowLatency) {
  struct Case {
    std::optional<int> latency;
    int level;
    uint32_t color;
  };
  // The rows sit on both sides of the limits: 1 to 79 gives level 3, 80 to 139 level 2, and 140
  // upwards level 1. A missing, zero or negative latency counts as not measured and gives level 0.
  for (const Case& c : std::initializer_list<Case>{{std::nullopt, 0, 0x8A93A6},
                                                   {0, 0, 0x8A93A6},
                                                   {-5, 0, 0x8A93A6},
                                                   {1, 3, 0x1EC9A0},
                                                   {79, 3, 0x1EC9A0},
                                                   {80, 2, 0xE0A93B},
                                                   {139, 2, 0xE0A93B},
                                                   {140, 1, 0xE26A4A},
                                                   {999, 1, 0xE26A4A}}) {
    VpnServer s;
    s.latencyMs = c.latency;
    EXPECT_EQ(s.signalLevel(), c.level) << c.latency.value_or(-1);
    EXPECT_EQ(s.signalColor(), c.color) << c.latency.value_or(-1);
  }
}

TEST(VpnModelsTest, CopyWithChangesOnlyTheLatency) {
  VpnServer s{"vless:h:1:u", "Name", "f", VpnProtocol::vless, "h", 1, "vless://u@h:1", 42};
  VpnServer c = s.copyWith(7);
  EXPECT_EQ(c.latencyMs, 7);
  // Putting the old latency back lets one comparison prove that the other fields were copied
  // unchanged.
  c.latencyMs = 42;
  EXPECT_EQ(c, s);
  EXPECT_FALSE(s.copyWith(std::nullopt).latencyMs);
}

}  // namespace
}  // namespace orvu
