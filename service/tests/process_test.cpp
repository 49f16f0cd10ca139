/*
 * Starts real child processes and checks how they are launched, how their output reaches a log,
 * how their exit is reported and how they are stopped. Each platform branch defines the same set
 * of names for its children: on Windows the test binary runs itself again with a filter that picks
 * one helper test, elsewhere /bin/sh runs a short script. The shared fixture tests below use those
 * names and so run unchanged on both. Output and exit reach the test from outside its own thread,
 * so checks on the log poll instead of reading once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "paths_log.h"
#include "subprocess.h"

#ifdef _WIN32
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>
#endif

namespace orvusvc {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A file that can't be opened reads as an empty string, so a missing log shows up as a failed
// search and not as an exception.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls until `done` holds or `limit` passes; readers may lag behind the exit.
template <class F>
bool eventually(F done, milliseconds limit = seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The deadline is looked at only after `done` has failed, so the condition is tried at least
    // once and a success after the last sleep still counts.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

struct Child {
  std::string program;
  std::vector<std::string> args;
};

// Starts a test child. Wine under load now and then fails a CreateProcess with
// "Internal error" (ERROR_INTERNAL_ERROR), which is no part of what these
// tests check, so one such failure is tried again.
Result<std::unique_ptr<ChildProcess>> start(const Child& c, ChildLog& log,
                                            std::function<void(int)> onExit = {}) {
  // `onExit` is passed on without a move, because the retry below needs it intact.
  auto child = spawn(c.program, c.args, "", log, onExit);
#ifdef _WIN32
  if (!child.ok() && child.error().message() == "Internal error") {
    std::this_thread::sleep_for(milliseconds(200));
    child = spawn(c.program, c.args, "", log, onExit);
  }
#endif
  return child;
}

#ifdef _WIN32
constexpr const char* kDataEnv = "ORVU_DATA_DIR";
void setEnv(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }

// Wine has no sleep or bulk-output tools, so the test program plays the
// child: each helper acts only when it is the one test the filter selects.
Child helper(const std::string& name) {
  return {programPath().value(), {"--gtest_filter=ChildHelper." + name}};
}
Child printer() { return helper("Print"); }
Child bigLine() { return helper("BigLine"); }
Child sleeper() { return helper("Sleep"); }
Child missing() { return {"C:\\orvu-nowhere\\x.exe", {}}; }
const char* kMissingText = "x.exe is missing";
constexpr int kPrinterExit = 7;

// Compares the whole filter, so a full run or a pattern such as ChildHelper.* skips the helpers;
// otherwise their _Exit would end the whole test run.
bool runsAsChild(const char* name) {
  return GTEST_FLAG_GET(filter) == std::string("ChildHelper.") + name;
}

TEST(ChildHelper, Print) {
  if (!runsAsChild("Print")) GTEST_SKIP() << "only runs as a child of the process tests";
  // Covers a CRLF ending, an empty line, a line of blanks and a last line with no newline; the log
  // is expected to yield just one, two, three.
  std::fputs("one\r\ntwo\n\n   \nthree", stdout);
  // _Exit does not flush stdio buffers, so anything left unflushed would be lost.
  std::fflush(stdout);
  std::fputs("err line\n", stderr);
  std::fflush(stderr);
  std::_Exit(kPrinterExit);
}

TEST(ChildHelper, BigLine) {
  if (!runsAsChild("BigLine")) GTEST_SKIP() << "only runs as a child of the process tests";
  std::string line(1 << 20, 'a');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputs("\nafter\n", stdout);
  std::fflush(stdout);
  std::_Exit(0);
}

TEST(ChildHelper, Sleep) {
  if (!runsAsChild("Sleep")) GTEST_SKIP() << "only runs as a child of the process tests";
  // Longer than the 10 seconds the stop tests wait, so a stop that does nothing fails there, yet a
  // leftover child still ends by itself.
  std::this_thread::sleep_for(seconds(30));
  std::_Exit(0);
}

// Windows hands a child one string, so quoting has to survive its parser. A quoted argument ending
// in a backslash is the classic trap: undoubled, that backslash would escape the closing quote and
// swallow the next argument.
TEST(WindowsCommandLine, RoundTripsThroughCommandLineToArgvW) {
  const std::vector<std::string> args = {
      "plain",         "",          "two words", R"(C:\Program Files\x\)", R"(say "hi")",
      R"(a\"b)",       R"(a\\b c)", "tab\there", R"(\\server\share\)",     "caf\xC3\xA9",
      R"(trailing\\)", R"(")"};
  std::wstring line = widen(windowsCommandLine(R"(C:\Program Files\Orvu\xray.exe)", args));
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  // One more than `args` for the program name in argv[0]. It must hold before the loop, which
  // reads argv[i + 1] for each argument.
  ASSERT_EQ(argc, static_cast<int>(args.size()) + 1);
  EXPECT_EQ(narrow(argv[0]), R"(C:\Program Files\Orvu\xray.exe)");
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(narrow(argv[i + 1]), args[i]) << i;
  LocalFree(argv);
}

TEST(StopProcess, EndsTheChildByItsJobAndRunsNoCommand) {
  // Both overrides count, so `calls` stays 0 only if stopProcess used neither way of running a
  // command.
  struct Recorder : CommandRunner {
    int calls = 0;
    CommandOutcome run(const std::string&, const std::vector<std::string>&,
                       const std::vector<std::string>&) override {
      ++calls;
      return {};
    }
    std::string runOut(const std::string&, const std::vector<std::string>&) override {
      ++calls;
      return "";
    }
  } recorder;
  ChildLog log;
  Child c = sleeper();
  auto child = start(c, log);
  ASSERT_TRUE(child.ok()) << child.error().message();
  EXPECT_NE((*child)->state().job, 0) << "the child is in a job of its own";
  stopProcess(child->get(), recorder);
  EXPECT_TRUE((*child)->waitFor(seconds(10)));
  EXPECT_EQ(recorder.calls, 0);
  stopProcess(child->get(), recorder);  // already ended: nothing to do
}
#else
constexpr const char* kDataEnv = "ORVU_DATA_DIR";
void setEnv(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

Child printer() {
  // The doubled backslashes leave the escapes for the shell's printf to expand, giving the same
  // bytes as the Windows helper.
  return {"/bin/sh", {"-c", "printf 'one\\r\\ntwo\\n\\n   \\nthree'; echo 'err line' >&2; exit 7"}};
}
Child bigLine() {
  return {"/bin/sh", {"-c", "head -c 1048576 /dev/zero | tr '\\000' a; printf '\\nafter\\n'"}};
}
// Prints the grandchild's id so the test can see the whole group end.
Child sleeper() { return {"/bin/sh", {"-c", "sleep 30 & echo $!; wait"}}; }
Child missing() { return {"/orvu-nowhere/dir/x", {}}; }
const char* kMissingText = "x is missing";
constexpr int kPrinterExit = 7;

// Reads the state letter that follows the name in /proc/<pid>/stat. For "42 (sleep) Z 1" the last
// ')' is at index 9 and the three characters from there are ") Z", a zombie. The search runs from
// the end because a process name may itself contain ')'. A file that can't be opened leaves `text`
// empty, which counts as gone.
bool processGone(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // Gone, or a zombie waiting for whoever adopted it.
  size_t close = text.rfind(')');
  return text.empty() || (close != std::string::npos && text.compare(close, 3, ") Z") == 0);
}

TEST(StopProcess, KillsTheWholeProcessGroup) {
  ChildLog log;
  SystemRunner runner;
  Child c = sleeper();
  auto child = start(c, log);
  ASSERT_TRUE(child.ok()) << child.error().message();
  // The id must have been logged before it is parsed, since std::stol throws on empty text.
  ASSERT_TRUE(eventually([&] { return !log.tail().empty(); }));
  long grandchild = std::stol(log.tail());
  EXPECT_FALSE(processGone(grandchild));
  stopProcess(child->get(), runner);
  ASSERT_TRUE((*child)->waitFor(seconds(5)));
  // 137, the shell's convention for a death by signal 9, SIGKILL.
  EXPECT_EQ((*child)->exitStatus(), 128 + 9);
  EXPECT_TRUE(eventually([&] { return processGone(grandchild); }));
  stopProcess(child->get(), runner);  // already ended: nothing to do
}

TEST(Spawn, RunsInTheGivenWorkingDirectory) {
  ChildLog log;
  // Resolves symlinks, so that the path compares equal to what pwd prints when the temporary
  // directory is itself a link.
  fs::path dir = fs::canonical(fs::temp_directory_path());
  auto child = spawn("/bin/sh", {"-c", "pwd"}, dir.string(), log);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE((*child)->waitFor(seconds(10)));
  EXPECT_TRUE(eventually([&] { return log.tail() == dir.string(); })) << log.tail();
}
#endif

class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    m_root = fs::temp_directory_path() / ("orvusvc-proc-" + std::to_string(stamp));
    // Set before dataDir() is called, so that the directory created next belongs to this test's
    // root.
    setEnv(kDataEnv, m_root.string());
    fs::create_directories(dataDir());
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    fs::remove_all(m_root, ec);
  }
  fs::path m_root;
};

TEST_F(SpawnTest, MissingProgramIsNamedAndNothingStarts) {
  ChildLog log;
  auto child = spawn(missing().program, {}, "", log);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().message(), kMissingText);
  EXPECT_FALSE(fs::exists(fs::path(dataDir()) / "service.log"));
}

TEST_F(SpawnTest, OutputLinesReachTheLogAndTheExitStatusIsRecorded) {
  ChildLog log;
  std::promise<int> exited;
  Child c = printer();
  // set_value throws if called twice, so this callback also relies on the exit being reported
  // once.
  auto child = start(c, log, [&](int status) { exited.set_value(status); });
  ASSERT_TRUE(child.ok()) << child.error().message();
  EXPECT_GT((*child)->pid(), 0);
  ASSERT_TRUE((*child)->waitFor(seconds(20)));
  EXPECT_TRUE((*child)->ended());
  EXPECT_EQ((*child)->exitStatus(), kPrinterExit);
  // get() blocks until the callback has run, so no order between it and waitFor is assumed.
  EXPECT_EQ(exited.get_future().get(), kPrinterExit);
  // The two pipes interleave freely; each keeps its own order.
  auto hasLines = [&] {
    std::vector<std::string> out;
    bool err = false;
    std::istringstream in(log.tail());
    for (std::string line; std::getline(in, line);) {
      if (line == "err line") {
        err = true;
      } else {
        out.push_back(line);
      }
    }
    // The Windows helper prints its test framework's banner first.
    return err && out.size() >= 3 &&
           std::vector<std::string>(out.end() - 3, out.end()) ==
               std::vector<std::string>{"one", "two", "three"};
  };
  EXPECT_TRUE(eventually(hasLines)) << log.tail();

  std::string programName = fs::path(c.program).filename().string();
  std::string joined;
  for (const std::string& a : c.args) joined += (joined.empty() ? "" : " ") + a;
  // The program is logged by file name alone, "sh" for /bin/sh, followed by its arguments joined
  // with single spaces; the newline pins the end of the entry.
  EXPECT_NE(readFile(fs::path(dataDir()) / "service.log")
                .find("  [svc] started " + programName + " " + joined + "\n"),
            std::string::npos);
}

TEST_F(SpawnTest, HugeLineNeverBlocksTheChild) {
  ChildLog log;
  Child c = bigLine();
  auto child = start(c, log);
  ASSERT_TRUE(child.ok()) << child.error().message();
  // The child writes 1 MiB, more than a pipe normally buffers, so it can exit only if the reader
  // keeps draining, even past the line limit.
  ASSERT_TRUE((*child)->waitFor(seconds(20)));
  EXPECT_EQ((*child)->exitStatus(), 0);
  ASSERT_TRUE(eventually([&] { return log.tail().find("after") != std::string::npos; }));
  std::string tail = log.tail();
  // Together these two checks pin the cut: a run of kMaxLine characters ends in a newline, and no
  // longer run exists.
  EXPECT_NE(tail.find(std::string(LineSplitter::kMaxLine, 'a') + "\n"), std::string::npos);
  EXPECT_EQ(tail.find(std::string(LineSplitter::kMaxLine + 1, 'a')), std::string::npos);
}

TEST_F(SpawnTest, StopProcessEndsASleepingChild) {
  ChildLog log;
  SystemRunner runner;
  Child c = sleeper();
  auto child = start(c, log);
  ASSERT_TRUE(child.ok()) << child.error().message();
  EXPECT_FALSE((*child)->waitFor(milliseconds(100)));
  EXPECT_EQ((*child)->exitStatus(), std::nullopt);
  // This local hides the start() function from here on, so the child has to be started above it.
  auto start = std::chrono::steady_clock::now();
  stopProcess(child->get(), runner);
  ASSERT_TRUE((*child)->waitFor(seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  // A sleeper left to finish would exit with 0, so another status shows it was cut short.
  EXPECT_NE((*child)->exitStatus(), 0);
}

TEST_F(SpawnTest, LogMayGoAwayWithTheRecordWhileTheChildStillWrites) {
  auto log = std::make_unique<ChildLog>();
  std::promise<void> exited;
  Child c = printer();
  auto child = start(c, *log, [&](int) { exited.set_value(); });
  ASSERT_TRUE(child.ok());
  // Drops the process handle and then the log, possibly while output is still arriving; the exit
  // callback must still come.
  child.value().reset();
  log.reset();
  EXPECT_EQ(exited.get_future().wait_for(seconds(20)), std::future_status::ready);
}

}  // namespace
}  // namespace orvusvc
