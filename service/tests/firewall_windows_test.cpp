// The real filtering engine. On Windows as an administrator the filters go in
// and come out again (the kill switch holds the machine's traffic meanwhile). Wine's engine cannot
// be opened (FwpmEngineOpen0 answers 0x6e4, "not supported", and most other calls would abort the
// process), so there every change must end in a clean error before any other call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "firewall.h"
#include "wfp_firewall.h"

namespace orvusvc {
namespace {

using ::testing::HasSubstr;

// What happened, for the log of the run.
void report(const char* what, const std::optional<Error>& err) {
  std::printf("[ wfp      ] %s: %s\n", what, err ? err->message().c_str() : "ok");
}

class RealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto session = makeWindowsWfpEngine()->open(true);
    if (!session) {
      m_unavailable = session.error().message();
      return;
    }
    auto ours = session.value()->sublayerExists(kOrvuSublayerKey);
    if (!ours || *ours) {
      GTEST_SKIP() << "a filter set of ours may be in place; this machine's protection stays";
    }
  }

  // Why the engine cannot be opened (Wine's answer), or empty.
  std::string m_unavailable;
};

TEST_F(RealEngineTest, KillSwitchGoesInAndComesOutOrFailsCleanly) {
  auto fw = makeWindowsFirewall();
  std::optional<Error> err =
      fw->engage(BlockPolicy{.killSwitch = true, .endpoints = {"203.0.113.7"}, .allowLan = true});
  report("kill switch", err);
  if (!m_unavailable.empty()) {
    ASSERT_TRUE(err);
    EXPECT_THAT(err->message(), HasSubstr(m_unavailable));
  }
  if (err) {
    // Refused (Wine; not an administrator), and nothing half made is left;
    // without an engine nothing is claimed either way.
    EXPECT_THAT(err->message(), HasSubstr("Fwpm"));
    EXPECT_NE(fw->state().kind, FilterState::On);
    EXPECT_NE(makeWindowsFirewall()->state().kind, FilterState::On);
    if (!m_unavailable.empty()) {
      const FilterState state = makeWindowsFirewall()->state();
      EXPECT_EQ(state.kind, FilterState::Unknown);
      EXPECT_THAT(state.why, HasSubstr("is the Base Filtering Engine service running?"));
      EXPECT_THAT(state.why, HasSubstr(m_unavailable));
    }
    return;
  }
  EXPECT_EQ(makeWindowsFirewall()->state().kind, FilterState::On)
      << "persistent, so seen from another session";
  std::optional<Error> lifted = fw->lift();
  report("lift", lifted);
  EXPECT_FALSE(lifted);
  EXPECT_EQ(fw->state().kind, FilterState::Off);
}

TEST_F(RealEngineTest, TheGuardIsGoneOnceItsSessionCloses) {
  {
    // Any LUID stands in for the adapter's.
    auto fw = makeWfpFirewall(makeWindowsWfpEngine(), [] { return uint64_t{1}; });
    std::optional<Error> err = fw->engage(BlockPolicy{.endpoints = {}, .adapterUp = true});
    report("guard", err);
    if (err) {
      EXPECT_THAT(err->message(), HasSubstr("Fwpm"));
    } else {
      EXPECT_EQ(fw->state().kind, FilterState::On);
    }
  }
  EXPECT_NE(makeWindowsFirewall()->state().kind, FilterState::On);
}

TEST_F(RealEngineTest, TheGuardNeedsTheAdapter) {
  auto fw = makeWindowsFirewall();
  std::optional<Error> err = fw->engage(BlockPolicy{.endpoints = {}, .adapterUp = true});
  if (!err) {
    EXPECT_FALSE(fw->lift());
    GTEST_SKIP() << "this machine has an adapter named Orvu";
  }
  EXPECT_THAT(err->message(), HasSubstr("\"Orvu\" was not found"));
}

TEST_F(RealEngineTest, LiftingNothingIsNoError) {
  std::optional<Error> err = makeWindowsFirewall()->lift();
  report("lift with nothing", err);
  if (m_unavailable.empty()) {
    EXPECT_FALSE(err);
  } else {
    // What `orvusvc unblock` prints on a machine without a running engine.
    ASSERT_TRUE(err);
    EXPECT_THAT(err->message(), HasSubstr("is the Base Filtering Engine service running?"));
    EXPECT_THAT(err->message(), HasSubstr(m_unavailable));
  }
}

}  // namespace
}  // namespace orvusvc
