#include "platform/sleep_watch.h"

#include <gtest/gtest.h>

namespace orvu {
namespace {

// Steps of the wall clock between two ticks of a one-second timer, and whether
// that gap reads as a wake from sleep.
TEST(ClockJumpWatch, OnlyAGapBeyondTheTickAndTheJumpReadsAsAWake) {
  struct Case {
    const char* name;
    qint64 stepMs;
    bool resumed;
  } cases[] = {
      {"a regular tick", 1000, false},
      {"a late tick on a busy machine", 5000, false},
      {"just inside the bound", 31000, false},
      {"just past the bound", 31001, true},
      {"a night's sleep", 8 * 3600 * 1000, true},
      {"the clock set back by hand", -3600 * 1000, false},
  };
  for (const Case& c : cases) {
    qint64 wall = 1'700'000'000'000;
    ClockJumpWatch watch(nullptr, [&] { return wall; });
    int wakes = 0;
    QObject::connect(&watch, &SleepWatch::resumed, [&] { ++wakes; });
    wall += c.stepMs;
    watch.check();
    EXPECT_EQ(wakes, c.resumed ? 1 : 0) << c.name;
    // The next regular tick measures from the jump, not from before it.
    wall += 1000;
    watch.check();
    EXPECT_EQ(wakes, c.resumed ? 1 : 0) << c.name << ", one tick later";
  }
}

}  // namespace
}  // namespace orvu
