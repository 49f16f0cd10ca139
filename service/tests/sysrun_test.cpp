/*
 * Pins down the text helpers that shape command output for the log, then runs real child processes
 * through SystemRunner. The helper tests are tables of input and exact expected text. The runner
 * tests get their commands from printAndExit and sleeping, which have a Windows and a POSIX
 * version, so the same expectations run on both. RunnerTest points the data directory at a fresh
 * temporary folder before a command runs, and the tests then read service.log back from there.
 */
#include "sysrun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "paths_log.h"
#include "subprocess.h"

namespace orvusvc {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The ellipsis character as UTF-8. Its three bytes come on top of a limit: text cut at 400 bytes
// ends up 403 long.
const std::string kEllipsis = "\xE2\x80\xA6";

// Blank lines must not use up a slot: if they did, the 200 calls below would leave only 20
// numbered lines instead of 61 to 100.
TEST(ChildLog, KeepsTheLastFortyTrimmedNonBlankLines) {
  ChildLog log;
  EXPECT_EQ(log.tail(), "");
  for (int i = 1; i <= 100; ++i) {
    log.add("  line " + std::to_string(i) + "\t\r");
    log.add(" \t ");
  }
  std::string expected;
  for (int i = 61; i <= 100; ++i) expected += (i > 61 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(log.tail(), expected);
}

TEST(OneLine, JoinsTrimmedLinesAndCutsAt400Bytes) {
  struct Case {
    std::string in, out;
  };
  const std::string x400(400, 'x');
  // The arrow appears only when some text remains, and its bytes do not count towards the 400. In
  // the last case the joined text is 398 + 3 + 2 = 403 bytes, so the cut falls inside the " | "
  // separator and keeps its first two bytes.
  const Case cases[] = {
      {"", ""},
      {" \r\n\t\n ", ""},
      {"Ok.\r\n", "  ->  Ok."},
      {"  first\r\n\r\n   second  \n\nthird", "  ->  first | second | third"},
      {x400, "  ->  " + x400},
      {std::string(1000, 'y'), "  ->  " + std::string(400, 'y') + kEllipsis},
      {std::string(398, 'z') + "\nab", "  ->  " + std::string(398, 'z') + " |" + kEllipsis},
  };
  for (const Case& c : cases) EXPECT_EQ(oneLine(c.in), c.out) << c.in;
}

TEST(Clip, DropsControlCharactersAndCutsAtNBytes) {
  struct Case {
    std::string in;
    size_t n;
    std::string out;
  };
  const std::string label50 = std::string(20, 'a') + "\n" + std::string(29, 'b');
  // Control characters go before the bytes are counted: label50 has 50 bytes, 49 without its line
  // feed, and the first 40 of those are 20 a and 20 b. Cutting first would leave 19 b. Byte 0x7F
  // and the UTF-8 bytes of the flag stay.
  const Case cases[] = {
      {label50, 40, std::string(20, 'a') + std::string(20, 'b') + kEllipsis},
      {"tab\there\r\n\x7f", 40, "tabhere\x7f"},
      {std::string(40, 'c'), 40, std::string(40, 'c')},
      {"Tokyo \xF0\x9F\x87\xAF\xF0\x9F\x87\xB5", 40, "Tokyo \xF0\x9F\x87\xAF\xF0\x9F\x87\xB5"},
      {"", 5, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clip(c.in, c.n), c.out) << c.in;
}

TEST(LineSplitter, SplitsAcrossChunksAndDropsTheCarriageReturn) {
  std::vector<std::string> lines;
  LineSplitter splitter([&](std::string_view l) { lines.emplace_back(l); });
  splitter.feed("al");
  splitter.feed("pha\r\nbeta\n\n");
  splitter.feed("gam");
  splitter.feed("ma\r");
  // The last line has no line feed, so only finish hands it over, and its carriage return is
  // dropped there too.
  splitter.finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"alpha", "beta", "", "gamma"}));
}

TEST(LineSplitter, CutsOverlongLinesAndCarriesOn) {
  std::vector<std::string> lines;
  LineSplitter splitter([&](std::string_view l) { lines.emplace_back(l); });
  const std::string chunk(LineSplitter::kReadChunk, 'q');
  for (int i = 0; i < 10; ++i) splitter.feed(chunk);  // 640 KiB without a line feed
  splitter.feed("\nnext\n");
  splitter.finish();
  // The excess of an overlong line is thrown away up to its line feed, not passed on as further
  // lines. This must be an ASSERT because the next checks index the vector.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(LineSplitter::kMaxLine, 'q'));
  EXPECT_EQ(lines[1], "next");
}

TEST(WindowsCommandLine, QuotesWhatCommandLineToArgvWSplits) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Backslashes are special only in front of a quote. One before an inner quote becomes three plus
  // the quote, and one at the end of a quoted argument is doubled, or it would escape the closing
  // quote. Elsewhere they stay as they are. An empty argument needs its own pair of quotes or it
  // would vanish.
  const Case cases[] = {
      {{}, "netsh"},
      {{"interface", "ipv4"}, "netsh interface ipv4"},
      {{""}, R"(netsh "")"},
      {{"name=Orvu 2"}, R"(netsh "name=Orvu 2")"},
      {{R"(C:\Program Files\x\)"}, R"(netsh "C:\Program Files\x\\")"},
      {{R"(C:\dir\file)"}, R"(netsh C:\dir\file)"},
      {{R"(say "hi")"}, R"(netsh "say \"hi\"")"},
      {{R"(a\"b)"}, R"(netsh "a\\\"b")"},
      {{R"(a\\b c)"}, R"(netsh "a\\b c")"},
      {{"tab\there", "nl\nx"}, "netsh \"tab\there\" \"nl\nx\""},
  };
  for (const Case& c : cases) EXPECT_EQ(windowsCommandLine("netsh", c.args), c.line);
  EXPECT_EQ(windowsCommandLine(R"(C:\Program Files\Orvu\xray.exe)", {"run"}),
            R"("C:\Program Files\Orvu\xray.exe" run)");
}

// ---- Running real commands ----

#ifdef _WIN32
constexpr const char* kDataEnv = "ORVU_DATA_DIR";
void setEnv(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }

struct Cmd {
  std::string name;
  std::vector<std::string> args;
};
// cmd's own parser reads the text after /c; a plain `exit N` sets the code.
Cmd printAndExit(const std::string& out, const std::string& err, int code) {
  return {"cmd", {"/c", "echo " + out + "& echo " + err + " 1>&2& exit " + std::to_string(code)}};
}
Cmd sleeping() { return {orvusvc::programPath().value(), {"--gtest_filter=ChildHelper.Sleep"}}; }
#else
constexpr const char* kDataEnv = "ORVU_DATA_DIR";
void setEnv(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

struct Cmd {
  std::string name;
  std::vector<std::string> args;
};
Cmd printAndExit(const std::string& out, const std::string& err, int code) {
  // The single quotes keep leading and trailing spaces for the trimming test, so the texts passed
  // in must not contain a single quote themselves.
  return {"sh", {"-c", "echo '" + out + "'; echo '" + err + "' >&2; exit " + std::to_string(code)}};
}
// A grandchild that holds the output pipe too: only a group kill ends both.
Cmd sleeping() { return {"/bin/sh", {"-c", "sleep 30 & sleep 30"}}; }
#endif

// A file that cannot be opened reads as empty, so a log that was never created compares equal to
// "".
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    m_root = fs::temp_directory_path() / ("orvusvc-run-" + std::to_string(stamp));
    // Must come before dataDir() is called, which is expected to follow this variable.
    setEnv(kDataEnv, m_root.string());
    fs::create_directories(dataDir());
  }
  void TearDown() override {
    // With an error code the removal does not throw, so a leftover folder cannot fail a test.
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }
  std::string logText() { return readFile(fs::path(dataDir()) / "service.log"); }

  fs::path m_root;
};

TEST_F(RunnerTest, DefaultLimitIsFifteenSeconds) {
  EXPECT_EQ(SystemRunner().limit(), milliseconds(15000));
  EXPECT_EQ(kCommandLimit, milliseconds(15000));
}

TEST_F(RunnerTest, ExitCodeDecidesAndBothStreamsAreCollected) {
  SystemRunner runner;
  Cmd good = printAndExit("fine", "note", 0);
  CommandOutcome ok = runner.run(good.name, good.args);
  EXPECT_TRUE(ok.ok);
  EXPECT_NE(ok.output.find("fine"), std::string::npos);
  EXPECT_NE(ok.output.find("note"), std::string::npos);

  Cmd bad = printAndExit("half", "broken", 3);
  CommandOutcome failed = runner.run(bad.name, bad.args);
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.output.find("broken"), std::string::npos);

  std::string log = logText();
  std::string argsText;
  for (const std::string& a : bad.args) argsText += (argsText.empty() ? "" : " ") + a;
  EXPECT_NE(log.find("  [cmd] ok  " + good.name + " "), std::string::npos) << log;
  // The two output lines pass through the one-line form, so "half" and "broken" are joined by a
  // bar. The closing line feed shows that nothing follows them.
  EXPECT_NE(log.find("  [cmd] ERR " + bad.name + " " + argsText + "  ->  half | broken\n"),
            std::string::npos)
      << log;
}

TEST_F(RunnerTest, AcceptedTextRescuesAFailure) {
  SystemRunner runner;
  Cmd exists = printAndExit("The object already exists.", "x", 1);
  // One matching entry is enough, and it may match anywhere in the output.
  EXPECT_TRUE(runner.run(exists.name, exists.args, {"not this", "already exists"}).ok);
  EXPECT_FALSE(runner.run(exists.name, exists.args).ok);
  EXPECT_FALSE(runner.run(exists.name, exists.args, {"Already Exists"}).ok);  // case counts
}

TEST_F(RunnerTest, MissingProgramFailsAndIsLogged) {
  SystemRunner runner;
  CommandOutcome r = runner.run("orvu-no-such-program", {"a", "b"});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(logText().find("  [cmd] ERR orvu-no-such-program a b"), std::string::npos);
  EXPECT_EQ(runner.runOut("orvu-no-such-program", {}), "");
}

TEST_F(RunnerTest, CommandPastItsLimitIsKilled) {
  Cmd sleeper = sleeping();
  SystemRunner runner(milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  CommandOutcome r = runner.run(sleeper.name, sleeper.args);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.ok);
  // Far below the 30 seconds of the sleeps: a runner that waited for a surviving holder of the
  // pipe would overrun it. The lower bound shows that the command did run until its limit.
  EXPECT_LT(took, milliseconds(900));
  EXPECT_GE(took, milliseconds(200));
}

TEST_F(RunnerTest, RunOutKeepsOnlyTrimmedStandardOutput) {
  SystemRunner runner;
  // Neither the exit code 4 nor the text on standard error may affect the result.
  Cmd cmd = printAndExit("  answer  ", "noise", 4);
  EXPECT_EQ(runner.runOut(cmd.name, cmd.args), "answer");
  EXPECT_EQ(logText(), "");  // not logged
}

#ifdef _WIN32
// A program of a system command's name beside ours (the first place
// CreateProcessW would search) never runs in its place. The copy of this
// program that stands in for it prints "planted".
TEST(ChildHelper, Planted) {
  if (GTEST_FLAG_GET(filter) != "ChildHelper.Planted") GTEST_SKIP() << "only as a planted child";
  std::fputs("planted\n", stdout);
  // _Exit need not flush stdio buffers, so without this the word could be lost.
  std::fflush(stdout);
  std::_Exit(0);
}

TEST_F(RunnerTest, ABareNameRunsOnlyTheSystemsOwnProgram) {
  const fs::path planted = fs::path(programPath().value()).parent_path() / "cmd.exe";
  fs::copy_file(fs::path(programPath().value()), planted, fs::copy_options::overwrite_existing);
  // Children inherit the environment, so the planted copy, if it were started, would run just the
  // test that prints the word.
  setEnv("GTEST_FILTER", "ChildHelper.Planted");
  CommandOutcome r = SystemRunner().run("cmd", {"/c", "echo real"});
  // On Windows an empty value removes the variable, so later children are not filtered.
  setEnv("GTEST_FILTER", "");
  std::error_code ec;
  fs::remove(planted, ec);
  EXPECT_TRUE(r.ok);
  EXPECT_NE(r.output.find("real"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("planted"), std::string::npos) << r.output;
}
#endif

}  // namespace
}  // namespace orvusvc
