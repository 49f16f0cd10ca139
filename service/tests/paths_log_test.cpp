/*
 * Checks where the service keeps its data, how log lines are written and rotated, how text is
 * quoted and where the core program is looked for. The log tests share a fixture that points
 * ORVU_DATA_DIR at a new temporary folder, so that logf writes to a service.log the test can read
 * back. The variable and the debug switch outlive a single test, which is why SetUp sets the one
 * and TearDown turns the other off. The folder tests build small trees on disk and hand a program
 * folder to binaryDirFrom.
 */
#include "paths_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace orvusvc {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr const char* kDataEnv = "ORVU_DATA_DIR";
void setEnv(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }
void unsetEnv(const char* name) { _putenv_s(name, ""); }
#else
constexpr const char* kDataEnv = "ORVU_DATA_DIR";
void setEnv(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
void unsetEnv(const char* name) { unsetenv(name); }
#endif

fs::path uniqueTempDir() {
  // The counter keeps two folders apart when both calls fall in the same clock tick.
  static int counter = 0;
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  fs::path dir = fs::temp_directory_path() /
                 ("orvusvc-paths-" + std::to_string(stamp) + "-" + std::to_string(++counter));
  fs::create_directories(dir);
  return dir;
}

std::string readFile(const fs::path& path) {
  // Binary mode leaves line ends as they are on disk, so sizes and comparisons hold on Windows
  // too; a file that cannot be opened reads as empty.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// Points the data directory at a fresh temporary folder.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = uniqueTempDir();
    setEnv(kDataEnv, m_root.string());
    // logf does not create this folder: without it each line would be dropped, as
    // LineIsDroppedWhenTheFileCannotBeOpened shows. The variable must be set first, since
    // dataDir() reads it.
    fs::create_directories(dataDir());
    m_log = fs::path(dataDir()) / "service.log";
  }
  void TearDown() override {
    setDebugLogging(false);
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }

  fs::path m_root;
  fs::path m_log;
};

TEST_F(LogTest, DataDirFollowsTheEnvironment) {
#ifdef _WIN32
  EXPECT_EQ(dataDir(), m_root.string());
  unsetEnv(kDataEnv);
  // The machine's folder, as the uninstaller finds it, whatever the process's
  // own %ProgramData% says.
  setEnv("ProgramData", m_root.string());
  EXPECT_EQ(dataDir(), "C:\\ProgramData\\OrvuVPN");
#else
  EXPECT_EQ(dataDir(), m_root.string());
  setEnv(kDataEnv, "");
  EXPECT_EQ(dataDir(), "/var/lib/OrvuVPN");
  unsetEnv(kDataEnv);
  EXPECT_EQ(dataDir(), "/var/lib/OrvuVPN");
#endif
}

TEST_F(LogTest, LineHasLocalTimeTwoBlanksAndTheMessage) {
  std::tm before = localTime(std::time(nullptr));
  logf("[svc] hello %d %s", 42, "there");
  std::string text = readFile(m_log);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex(R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})  \[svc\] hello 42 there\n)")))
      << text;
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 mean January 2024.
  EXPECT_EQ(std::stoi(m[1]), before.tm_year + 1900);
  EXPECT_EQ(std::stoi(m[2]), before.tm_mon + 1);
  EXPECT_LT(std::stoi(m[4]), 24);
}

TEST_F(LogTest, DebugEchoesTheSameLineToStandardOutput) {
  setDebugLogging(true);
  ::testing::internal::CaptureStdout();
  logf("[svc] echoed");
  std::string echoed = ::testing::internal::GetCapturedStdout();
  // The time stamp is compared too, so both outputs need the same clock reading: two readings
  // could fall in different seconds.
  EXPECT_EQ(echoed, readFile(m_log));
  EXPECT_NE(echoed.find("  [svc] echoed\n"), std::string::npos);
}

TEST_F(LogTest, RotatesOnlyAboveTwoMebibytesReplacingTheOlderGeneration) {
  // The size is checked before the write and must exceed the limit. At exactly 2097152 bytes the
  // first line is still appended, which makes the file large enough for the second call to move it
  // away.
  std::ofstream(m_log, std::ios::binary) << std::string(kLogRotateBytes, 'a');
  fs::path older = m_log;
  // += joins text without a separator, giving service.log.1, where / would add a path component.
  older += ".1";
  std::ofstream(older) << "earlier generation";

  logf("[svc] first");  // exactly 2 MiB: appended, not rotated
  uintmax_t grown = fs::file_size(m_log);
  EXPECT_GT(grown, static_cast<uintmax_t>(kLogRotateBytes));
  EXPECT_EQ(readFile(older), "earlier generation");

  logf("[svc] second");  // now larger: rotated first
  EXPECT_EQ(fs::file_size(older), grown);
  std::string fresh = readFile(m_log);
  EXPECT_NE(fresh.find("[svc] second"), std::string::npos);
  EXPECT_EQ(fresh.find("[svc] first"), std::string::npos);
  // The first line break is the last byte, so the new file holds exactly one line.
  EXPECT_EQ(fresh.find('\n'), fresh.size() - 1);
}

TEST_F(LogTest, LineIsDroppedWhenTheFileCannotBeOpened) {
  fs::remove_all(dataDir());
  logf("[svc] nowhere to go");
  EXPECT_FALSE(fs::exists(m_log));
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 6, kLines = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) logf("[svc] thread %d line %d %s", t, i, "payload");
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(readFile(m_log));
  // The thread number is matched by a single \d, so kThreads must not exceed 10. Lines mixed by
  // two threads would fail the match, and a lost line the count of 6 * 150 = 900.
  std::regex whole(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}  \[svc\] thread \d line \d+ payload)");
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(Quote, MatchesTheQuotedForm) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"Orvu", R"("Orvu")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r\a\b\f\v", R"("a\nb\tc\r\a\b\f\v")"},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {std::string("\0", 1), R"("\x00")"},
      {"caf\xC3\xA9 \xE1\x80\x99", "\"caf\xC3\xA9 \xE1\x80\x99\""},  // printable UTF-8 kept
      {"bad\xFF\xC3", R"("bad\xff\xc3")"},                           // invalid bytes
      {"\xC0\xAF", R"("\xc0\xaf")"},                                 // overlong
      {"\xC2\xAD|\xE2\x80\xA8", R"("\u00ad|\u2028")"},               // valid, not printable
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

class BinaryDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = uniqueTempDir();
    m_program = m_root / "app";
    fs::create_directories(m_program);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }
  fs::path m_root;
  fs::path m_program;
};

// Windows looks only in the administrators' "xray" folder of the program: a
// core beside the program or in the folder above it is never started there.
TEST_F(BinaryDirTest, LooksInTheXrayFolderThenOnLinuxTheProgramFolderThenTheParentsXrayFolder) {
  const std::string x = xrayProgramName();
  struct Case {
    std::vector<std::string> files;  // relative to the root; the program folder is "app"
    std::string onLinux;             // where the core is found; empty: not found
    std::string onWindows;
  };
  // With all three places filled app/xray wins; without it Linux takes app and, failing that, the
  // xray folder beside it. In the last row app/xray exists but lacks the program, so the file
  // decides, not the folder.
  const Case cases[] = {
      {{"app/" + x, "xray/" + x}, "app", ""},
      {{"app/xray/" + x, "app/" + x, "xray/" + x}, "app/xray", "app/xray"},
      {{"xray/" + x}, "xray", ""},                    // "app/../xray", given without ".."
      {{"app/xray/other", "xray/" + x}, "xray", ""},  // a folder named like the program is not it
  };
  for (const Case& c : cases) {
#ifdef _WIN32
    const std::string& expected = c.onWindows;
#else
    const std::string& expected = c.onLinux;
#endif
    fs::path root = uniqueTempDir();
    for (const std::string& f : c.files) touch(root / fs::path(f).make_preferred());
    // Rows that put files only under the outer xray folder have not created the program folder
    // yet.
    fs::create_directories(root / "app");
    auto found = binaryDirFrom((root / "app").string());
    if (expected.empty()) {
      EXPECT_FALSE(found.ok()) << c.files[0] << " found in " << *found;
    } else {
      ASSERT_TRUE(found.ok()) << found.error().message();
      // The paths are compared as text, so a "/" left in on Windows or a remaining ".." would fail
      // even where the folder is the right one.
      EXPECT_EQ(*found, (root / fs::path(expected).make_preferred()).string()) << c.files[0];
    }
    fs::remove_all(root);
  }
}

TEST_F(BinaryDirTest, NamesTheExpectedFolderWhenXrayIsNowhere) {
  touch(m_program / tun2socksProgramName());  // only the core is looked for
  auto found = binaryDirFrom(m_program.string());
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message(), xrayProgramName() + " not found \xE2\x80\x94 expected it in " +
                                         (m_program / "xray").string());
#ifdef _WIN32
  EXPECT_EQ(xrayProgramName(), "xray.exe");
#else
  EXPECT_EQ(xrayProgramName(), "xray");
#endif
}

TEST(BinaryDir, SearchesFromTheRunningProgramsFolder) {
  auto program = programPath();
  ASSERT_TRUE(program.ok()) << program.error().message();
  fs::path dir = fs::path(*program).parent_path();
  EXPECT_TRUE(fs::exists(*program));
  auto found = binaryDir();
  auto expected = binaryDirFrom(dir.string());
  // The core need not be installed near the test program: both searches may fail, but then with
  // the same message.
  ASSERT_EQ(found.ok(), expected.ok());
  EXPECT_EQ(found.ok() ? *found : found.error().message(),
            expected.ok() ? *expected : expected.error().message());
}

}  // namespace
}  // namespace orvusvc
