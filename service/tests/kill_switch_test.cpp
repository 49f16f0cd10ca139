// The kill switch's marker and what a start makes of a block left behind,
// against a packet filter that records what it is asked.
#include "kill_switch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace orvusvc {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
void setEnv(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }
// An empty value makes _putenv_s remove the variable, so getenv finds nothing afterwards, as after
// unsetenv.
void unsetEnv(const char* name) { _putenv_s(name, ""); }
#else
void setEnv(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
void unsetEnv(const char* name) { unsetenv(name); }
#endif

// Stands in for the system's packet filter. It keeps no filter state of its own: found is what the
// test sets, and neither engage nor lift changes it.
class RecordingFirewall : public Firewall {
 public:
  FilterState found;
  bool engageFails = false;
  bool liftFails = false;
  std::vector<std::string> calls;

  std::optional<Error> engage(const BlockPolicy& p) override {
    std::string call = p.killSwitch ? "block" : "guard";
    if (p.allowLan) call += "+lan";
    for (const std::string& e : p.endpoints) call += " " + e;
    // Recorded before the failure is answered, so a refused call still shows in calls.
    calls.push_back(call);
    if (engageFails) return Error("engine refused");
    return std::nullopt;
  }
  std::optional<Error> lift() override {
    calls.push_back("lift");
    if (liftFails) return Error("engine refused");
    return std::nullopt;
  }
  // Not recorded, so the expected call lists hold changes and no questions.
  FilterState state() override { return found; }
};

class KillSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    m_dir = fs::temp_directory_path() /
            ("orvusvc-killswitch-" + std::to_string(stamp) + "-" + std::to_string(++counter));
    fs::create_directories(m_dir);
    // The log goes beside the marker, not into the machine's data directory.
    if (const char* was = std::getenv("ORVU_DATA_DIR")) m_dataDirWas = was;
    // The old value has to be read before this, or TearDown would put back the test's own
    // directory.
    setEnv("ORVU_DATA_DIR", m_dir.string());
  }
  void TearDown() override {
    if (m_dataDirWas) {
      setEnv("ORVU_DATA_DIR", *m_dataDirWas);
    } else {
      unsetEnv("ORVU_DATA_DIR");
    }
    // With an error_code, a directory that cannot be removed does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

  fs::path marker() const { return m_dir / "killswitch.json"; }
  // No file gives nullopt and an empty file an empty string, so the tests can tell the two apart.
  // Read as binary, so the trailing newline is compared as it was written.
  std::optional<std::string> markerText() const {
    if (!fs::exists(marker())) return std::nullopt;
    std::ifstream in(marker(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void writeMarker(const std::string& text) const {
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // KillSwitch reads it.
    std::ofstream(marker(), std::ios::binary) << text;
  }

  fs::path m_dir;
  std::optional<std::string> m_dataDirWas;
};

TEST_F(KillSwitchTest, TheMarkerFollowsWhatIsHeldAndOutlivesALiftThatFailed) {
  RecordingFirewall fw;
  KillSwitch ks(&fw, m_dir.string());
  BlockPolicy block;
  block.killSwitch = true;
  block.endpoints = {"198.51.100.7"};
  block.allowLan = true;

  ASSERT_EQ(ks.engage(block), std::nullopt);
  EXPECT_TRUE(ks.blocking());
  EXPECT_EQ(markerText(), R"({"endpoints":["198.51.100.7"],"allowLan":true})"
                          "\n");
  ASSERT_EQ(ks.engage(block), std::nullopt);
  EXPECT_EQ(fw.calls.size(), 1u) << "what already holds is not set again";

  // A default policy does not ask for the kill switch: the guard replaces the block, and the
  // marker has to go with it.
  ASSERT_EQ(ks.engage(BlockPolicy{}), std::nullopt);
  EXPECT_FALSE(ks.blocking());
  EXPECT_TRUE(ks.held().has_value()) << "the guard is held";
  EXPECT_EQ(markerText(), std::nullopt) << "the guard alone leaves no marker";

  ASSERT_EQ(ks.engage(block), std::nullopt);
  fw.engageFails = true;
  EXPECT_TRUE(ks.engage(BlockPolicy{}).has_value());
  EXPECT_TRUE(ks.blocking()) << "a refused change keeps what was held";
  EXPECT_TRUE(markerText().has_value());

  fw.liftFails = true;
  // The failed lift forgets what is held but leaves the file, so that a later start can still
  // recognise the block.
  ks.lift();
  EXPECT_FALSE(ks.held().has_value());
  EXPECT_TRUE(markerText().has_value()) << "a block that may still stand keeps its marker";
  fw.liftFails = false;
  // Nothing is held by now, yet this lift must still go through and take the marker away.
  ks.lift();
  EXPECT_EQ(markerText(), std::nullopt);
}

// With no firewall the marker written first must survive engage, lift and recover, since none of
// them could have changed a filter.
TEST_F(KillSwitchTest, WithoutAFirewallNothingIsEngagedOrLifted) {
  writeMarker(R"({"endpoints":[],"allowLan":false})");
  KillSwitch ks(nullptr, m_dir.string());
  const std::optional<Error> err = ks.engage(BlockPolicy{});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "no packet filter on this system");
  ks.lift();
  EXPECT_EQ(ks.recover().kind, RecoveredBlock::None);
  EXPECT_TRUE(markerText().has_value());
}

TEST_F(KillSwitchTest, AStartKeepsOnlyABlockOfOursThatTheMarkerExplains) {
  // The text that engage writes, without the final newline, so reading it must not depend on that
  // newline.
  constexpr const char* kMarker = R"({"endpoints":["198.51.100.7"],"allowLan":true})";
  struct Case {
    const char* name;
    FilterState found;
    std::optional<std::string> marker;
    bool engageFails;
    RecoveredBlock::Kind kind;
    std::vector<std::string> calls;
    std::optional<std::vector<std::string>> heldEndpoints;  // none: nothing held
    bool markerLeft;
  };
  const FilterState off{FilterState::Off, {}};
  const FilterState on{FilterState::On, {}};
  const FilterState unknown{FilterState::Unknown, "BFE not running"};
  const std::vector<Case> cases = {
      {"a marker without a block of ours",
       off,
       kMarker,
       false,
       RecoveredBlock::None,
       {"lift"},
       std::nullopt,
       false},
      {"a block of ours without a marker",
       on,
       std::nullopt,
       false,
       RecoveredBlock::None,
       {"lift"},
       std::nullopt,
       false},
      {"a marker that is not ours",
       on,
       R"({"endpoints":["198.51.100.7"]})",
       false,
       RecoveredBlock::None,
       {"lift"},
       std::nullopt,
       false},
      {"a block and its marker",
       on,
       kMarker,
       false,
       RecoveredBlock::Kept,
       {"block+lan 198.51.100.7"},
       std::vector<std::string>{"198.51.100.7"},
       true},
      {"only valid addresses are let through",
       on,
       R"({"endpoints":["198.51.100.7","1.2.3.4; nft flush ruleset",7],"allowLan":false})",
       false,
       RecoveredBlock::Kept,
       {"block 198.51.100.7"},
       std::vector<std::string>{"198.51.100.7"},
       true},
      {"a block that stands but cannot be renewed",
       on,
       kMarker,
       true,
       RecoveredBlock::Kept,
       {"block+lan 198.51.100.7"},
       std::vector<std::string>{"198.51.100.7"},
       true},
      {"a filter that can be neither asked nor renewed",
       unknown,
       kMarker,
       true,
       RecoveredBlock::Unknown,
       {"block+lan 198.51.100.7"},
       std::nullopt,
       true},
      {"a filter that cannot be asked, and no marker",
       unknown,
       std::nullopt,
       false,
       RecoveredBlock::None,
       {"lift"},
       std::nullopt,
       false},
  };
  // The cases share one directory, so the previous marker goes first; the firewall and the
  // KillSwitch are new, so nothing held carries over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(marker(), ec);
    if (c.marker) writeMarker(*c.marker);
    RecordingFirewall fw;
    fw.found = c.found;
    fw.engageFails = c.engageFails;
    KillSwitch ks(&fw, m_dir.string());

    const RecoveredBlock got = ks.recover();
    EXPECT_EQ(got.kind, c.kind);
    // The reason is the filter's own text, passed on for Unknown and left empty for the other
    // kinds.
    EXPECT_EQ(got.why, c.kind == RecoveredBlock::Unknown ? "BFE not running" : "");
    EXPECT_EQ(fw.calls, c.calls);
    EXPECT_EQ(ks.held().has_value(), c.heldEndpoints.has_value());
    // EXPECT does not stop the test, so held is asked again before it is dereferenced.
    if (c.heldEndpoints && ks.held()) {
      EXPECT_TRUE(ks.blocking());
      EXPECT_EQ(ks.held()->endpoints, *c.heldEndpoints);
    }
    EXPECT_EQ(fs::exists(marker()), c.markerLeft);
  }
}

TEST_F(KillSwitchTest, RemovingTheMarkerSaysWhyItCouldNot) {
  EXPECT_EQ(removeKillSwitchMarker(m_dir.string()), std::nullopt) << "no marker is no error";
  writeMarker("{}\n");
  EXPECT_EQ(removeKillSwitchMarker(m_dir.string()), std::nullopt);
  EXPECT_FALSE(fs::exists(marker()));
  // Something at the marker's name that cannot be removed as a file.
  fs::create_directories(marker() / "inside");
  // The marker's path is now a directory with something in it, which a plain remove refuses.
  const std::optional<Error> err = removeKillSwitchMarker(m_dir.string());
  ASSERT_TRUE(err.has_value());
  // rfind with position 0 matches at the very start or not at all. What follows the colon is not
  // compared, only printed on failure.
  EXPECT_EQ(err->message().rfind(
                "could not remove the kill switch's marker " + marker().string() + ": ", 0),
            0u)
      << err->message();
}

}  // namespace
}  // namespace orvusvc
