// The orvusvc program from outside: its command line, its two run modes and
// its installation, each against throw-away directories and fake managers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "subprocess.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The path comes from the build as a macro. The two constants below are derived from it and rely
// on being defined after it, since constants in one source file are initialised in order.
const std::string kProgram = ORVUSVC_PATH;
const std::string kProgramName = fs::path(kProgram).filename().string();
// The program names itself by its file name, which on Windows includes the extension, so the name
// is taken from the path and not written out.
const std::string kUsage =
    "usage: " + kProgramName + " [install|uninstall|unblock|debug|version]\n";

// Binary mode keeps line ends as they are on disk. A file that does not exist reads as empty text,
// which the tests use to mean that nothing was written or called.
[[maybe_unused]] std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

[[maybe_unused]] bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A fresh directory, removed with its contents.
class TempDir {
 public:
  // The clock value keeps runs apart, and the counter keeps apart two directories made in the same
  // clock tick.
  TempDir() {
    static int counter = 0;
    m_path = fs::temp_directory_path() /
             ("orvusvc-cli-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
              std::to_string(++counter));
    fs::create_directories(m_path);
  }
  // Uses the overload that reports through an error code, so a file that cannot be deleted does
  // not throw from a destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

// What a finished run left behind. The exit code stays -1 when the program could not be started.
struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;  // Linux only
};

#ifdef _WIN32

// With merged capture the error output arrives in `out` as well; `err` stays empty here in both
// cases.
Outcome runSvc(const std::vector<std::string>& args,
               orvusvc::Capture capture = orvusvc::Capture::stdoutOnly) {
  orvusvc::CommandResult r = orvusvc::runCommand(kProgram, args, 60s, capture);
  // The console's text mode ends lines with "\r\n".
  std::string out;
  for (char c : r.output) {
    if (c != '\r') out += c;
  }
  return Outcome{r.exitCode, out, ""};
}

#else

using Env = std::vector<std::string>;

// Runs `program` (orvusvc or a copy) with `argv0`, `args` and exactly `env` (no INVOCATION_ID
// leaks in from a test runner under systemd), to its end.
Outcome runSvc(const std::vector<std::string>& args, const Env& env = {"PATH=/usr/bin:/bin"},
               const std::string& argv0 = kProgram, const std::string& program = kProgram) {
  // Both outputs go to files instead of pipes, so a child that writes a lot cannot block on a full
  // pipe while this side waits for it to end.
  TempDir dir;
  std::vector<std::string> argv{argv0};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // The pointers lead into the strings of `argv`, so that vector must not change until the child
  // is started.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // A copy, because posix_spawn wants pointers to writable characters and `env` is const.
  Env envCopy = env;
  std::vector<char*> cenv;
  for (auto& e : envCopy) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const std::string out = (dir.path() / "out").string();
  const std::string err = (dir.path() / "err").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // An empty standard input keeps the child from waiting for the terminal of the test run.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT, 0600);
  Outcome r;
  pid_t pid = -1;
  // The file comes from `program` and argv[0] from `argv0`, so a test can let the two differ. If
  // the start fails, the exit code keeps its -1.
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, cargv.data(), cenv.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal is reported as shells do: signal 9 gives 137.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  // Read before `dir` goes out of scope and takes the files with it.
  r.out = readText(out);
  r.err = readText(err);
  return r;
}

#endif

// The first argument alone decides, in any case: "vErSiOn" followed by "debug" still prints the
// version. Near misses such as "versions" or "--version" get the usage text and code 2, and so
// does an empty command line, because this run is not started by a service manager.
TEST(CommandLine, EveryFormAnyCase) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {{"version"}, 0, "1.2.0\n"},
           {{"VERSION"}, 0, "1.2.0\n"},
           {{"vErSiOn", "debug"}, 0, "1.2.0\n"},
           {{}, 2, kUsage},
           {{"help"}, 2, kUsage},
           {{"--version"}, 2, kUsage},
           {{""}, 2, kUsage},
           {{"versions"}, 2, kUsage},
           {{"install-now"}, 2, kUsage},
       }) {
    std::string line;
    // The brackets tell an empty argument from none: {""} shows as "[]", {} as nothing.
    for (const auto& a : c.args) line += "[" + a + "]";
    Outcome r = runSvc(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << line;
    EXPECT_EQ(r.out, c.out) << line;
  }
}

#ifndef _WIN32

// The path given as argv[0] need not exist, as the file that runs is still kProgram. The blank in
// its folder shows that the name is cut at the last slash and not at a blank.
TEST(CommandLine, UsageNamesTheLastElementOfArgumentZero) {
  Outcome r = runSvc({"nonsense"}, {"PATH=/usr/bin:/bin"}, "/opt/some dir/renamed-svc");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "usage: renamed-svc [install|uninstall|unblock|debug|version]\n");
  EXPECT_EQ(r.err, "");
}

// "RUN" is another name for debug, and all three spellings must fail alike.
TEST(CommandLine, DebugWhoseDataDirectoryCannotBeMadeFailsWithTheElevationHint) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  // The parent of this path is a plain file, so creating the directory fails with "Not a
  // directory" for root as well, and the test gives the same result for any user.
  const std::string data = (dir.path() / "file" / "data").string();
  for (const char* form : {"debug", "RUN", "Debug"}) {
    Outcome r = runSvc({form}, {"PATH=/usr/bin:/bin", "ORVU_DATA_DIR=" + data,
                                "ORVU_PIPE=" + (dir.path() / "s").string()});
    EXPECT_EQ(r.exitCode, 1) << form;
    EXPECT_EQ(r.out, "") << form;
    EXPECT_EQ(r.err, "error: could not create the data directory " + data +
                         ": Not a directory\n(run this from an ELEVATED terminal)\n")
        << form;
  }
}

// INVOCATION_ID, which systemd sets for its units, turns an empty command line into service mode;
// without it the same command line gives the usage text and code 2. The data directory lies under
// a plain file again, so start-up cannot succeed.
TEST(CommandLine, ServiceModeWhoseStartUpFailsEndsWithOne) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  Outcome r = runSvc({}, {"PATH=/usr/bin:/bin", "INVOCATION_ID=0123456789abcdef",
                          "ORVU_DATA_DIR=" + (dir.path() / "file" / "data").string(),
                          "ORVU_PIPE=" + (dir.path() / "s").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
}

// ---- installation against a fake systemctl and a throw-away unit folder ----

class Systemd : public ::testing::Test {
 protected:
  // The data and unit folders must exist before the program runs, and both fakes start out
  // succeeding. A test that wants a failure writes its fake again.
  void SetUp() override {
    fs::create_directories(m_dir.path() / "units");
    fs::create_directories(m_dir.path() / "data");
    fs::create_directories(m_dir.path() / "bin");
    writeFake("");
    writeNft(true);
  }

  // An nft first on the path, so no test touches the machine's packet filter:
  // records its arguments in nft-calls and succeeds or fails.
  void writeNft(bool succeeds) {
    // Writing again replaces the script, so a test can change the answer between two commands. The
    // failing form prints the text that must turn up in the program's error message.
    const fs::path fake = m_dir.path() / "bin" / "nft";
    std::ofstream(fake) << "#!/bin/sh\n"
                        << "echo \"$*\" >> '" << (m_dir.path() / "nft-calls").string() << "'\n"
                        << (succeeds ? "exit 0\n" : "echo 'Operation not permitted'; exit 1\n");
    // The shell script needs the execute bit, or the program could not run it.
    fs::permissions(fake, fs::perms::owner_all);
  }
  // Reads and clears the record, so each check sees only the calls made since the last one. No
  // call at all gives empty text.
  std::string takeNftCalls() {
    std::string text = readText(m_dir.path() / "nft-calls");
    fs::remove(m_dir.path() / "nft-calls");
    return text;
  }
  fs::path marker() const { return m_dir.path() / "data" / "killswitch.json"; }

  // A systemctl that records its arguments, one call a line, and fails (exit
  // 1, printing "refused") when its first argument is `failOn`.
  void writeFake(const std::string& failOn) {
    // The call is recorded before the script decides to fail, so a refused call shows up in the
    // list too. An empty `failOn` matches none of the calls made here, since each has a first
    // argument.
    const fs::path fake = m_dir.path() / "systemctl";
    std::ofstream(fake) << "#!/bin/sh\n"
                        << "echo \"$*\" >> '" << calls().string() << "'\n"
                        << "if [ \"$1\" = '" << failOn << "' ]; then echo refused; exit 1; fi\n";
    fs::permissions(fake, fs::perms::owner_all);
  }

  // Runs one command with the environment pointing at the fakes and folders of this fixture.
  // `program` is passed both as the file and as argv[0], so the two agree. The "bin" folder comes
  // first on the path, so the fake nft is found before a real one.
  Outcome svc(const std::string& command, const std::string& program = kProgram) {
    return runSvc({command},
                  {"PATH=" + (m_dir.path() / "bin").string() + ":/usr/bin:/bin",
                   "ORVU_SYSTEMD_DIR=" + (m_dir.path() / "units").string(),
                   "ORVU_SYSTEMCTL=" + (m_dir.path() / "systemctl").string(),
                   "ORVU_DATA_DIR=" + (m_dir.path() / "data").string()},
                  program, program);
  }

  fs::path calls() const { return m_dir.path() / "calls"; }
  fs::path unit() const { return m_dir.path() / "units" / "OrvuVPNService.service"; }
  // Clears the record like takeNftCalls, so a test can check the systemctl calls of one command at
  // a time.
  std::string takeCalls() {
    std::string text = readText(calls());
    fs::remove(calls());
    return text;
  }

  // The complete unit file expected on disk. `execStart` goes in as it stands, so the caller
  // supplies the quotes and any escapes.
  static std::string unitText(const std::string& execStart) {
    return "[Unit]\n"
           "Description=Orvu VPN \u2014 manages the VPN tunnel adapter and routes\n"
           "After=network.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" +
           execStart +
           "\n"
           "Restart=on-failure\n"
           "RestartSec=5\n"
           "LimitNOFILE=4096\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
  }

  TempDir m_dir;
};

// With no unit file there is nothing to stop, so the command prints nothing and exits with 0, yet
// the packet filter table and the marker still go. All four spellings must do the same.
TEST_F(Systemd, UninstallWhenNotInstalledStillRemovesTheBlock) {
  for (const char* form : {"uninstall", "remove", "REMOVE", "Uninstall"}) {
    // Written anew in each round, as the command under test deletes it.
    std::ofstream(marker()) << R"({"endpoints":["203.0.113.7"],"allowLan":false})";
    Outcome r = svc(form);
    EXPECT_EQ(r.exitCode, 0) << form;
    EXPECT_EQ(r.out, "") << form;
    EXPECT_EQ(r.err, "") << form;
    EXPECT_EQ(takeNftCalls(), "delete table inet orvuvpn\n") << form;
    EXPECT_FALSE(fs::exists(marker())) << form;
  }
  // The record was not cleared in this test, so its absence means that none of the four runs
  // called systemctl.
  EXPECT_FALSE(fs::exists(calls()));
}

// Whether or not a service runs, and whatever the filter answers, the marker
// goes: a restarted service then lifts any block of ours it still finds.
TEST_F(Systemd, UnblockRemovesOurTableAndTheMarker) {
  struct Case {
    std::string command;
    bool installed;
    bool nftSucceeds;
    int exitCode;
    std::string out;
    std::string err;
  };
  // Only unblock adds the line on how to run it; a refused uninstall prints the error alone.
  const std::string refused =
      "error: could not remove the block: nft delete table failed: Operation not permitted\n"
      "(run this as root, with nft installed)\n";
  const std::string uninstallRefused =
      "error: could not remove the block: nft delete table failed: Operation not permitted\n";
  for (const Case& c : std::vector<Case>{
           {"unblock", false, true, 0,
            "Orvu VPN's packet filter removed: nothing of ours blocks traffic now.\n", ""},
           {"UNBLOCK", true, true, 0,
            "Orvu VPN's packet filter removed: nothing of ours blocks traffic now.\n", ""},
           {"unblock", false, false, 1, "", refused},
           {"uninstall", true, true, 0, "Orvu VPN service removed.\n", ""},
           {"uninstall", true, false, 1, "Orvu VPN service removed.\n", uninstallRefused},
           {"uninstall", false, false, 1, "", uninstallRefused},
       }) {
    SCOPED_TRACE(c.command + (c.installed ? " installed" : "") + (c.nftSucceeds ? "" : " refused"));
    // The previous case may have left a failing nft, and the installation below is only
    // preparation that has to succeed.
    writeNft(true);
    if (c.installed) {
      ASSERT_EQ(svc("install").exitCode, 0);
    }
    takeCalls();
    // The answer for the command under test is set after the installation, so it applies to that
    // command alone.
    writeNft(c.nftSucceeds);
    std::ofstream(marker()) << R"({"endpoints":["203.0.113.7"],"allowLan":true})";
    Outcome r = svc(c.command);
    // A refused uninstall still takes the service away and says so, but ends with 1 because the
    // block remains.
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(takeNftCalls(), "delete table inet orvuvpn\n");
    EXPECT_FALSE(fs::exists(marker()));
    // Of all the cases only the installed unblock keeps the unit: it lifts the block and leaves
    // the service installed.
    EXPECT_EQ(fs::exists(unit()), c.installed && c.command == "UNBLOCK");
    // That one case leaves its unit behind, and the next must start from nothing installed.
    fs::remove(unit());
  }
}

// Walks through one life of the installation: fresh, over itself, then removed. The order of the
// systemctl calls is part of the check, and takeCalls empties the record between the steps.
TEST_F(Systemd, InstallReinstallAndRemove) {
  Outcome r = svc("install");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Orvu VPN service installed and started.\n");
  // The program's path is wrapped in quotes even when it holds no blank.
  EXPECT_EQ(readText(unit()), unitText("\"" + kProgram + "\""));
  EXPECT_EQ(takeCalls(),
            "daemon-reload\nenable OrvuVPNService.service\nstart OrvuVPNService.service\n");

  // Over an installation: the old one is stopped and removed first.
  r = svc("INSTALL");
  // The output shows both halves of a reinstall, the removal and the new installation. The two
  // daemon-reload calls in a row below come from these halves: one ends the removal, the other
  // begins the installation.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Orvu VPN service removed.\nOrvu VPN service installed and started.\n");
  EXPECT_EQ(takeCalls(),
            "stop OrvuVPNService.service\ndisable OrvuVPNService.service\ndaemon-reload\n"
            "daemon-reload\nenable OrvuVPNService.service\nstart OrvuVPNService.service\n");
  EXPECT_TRUE(fs::exists(unit()));

  EXPECT_EQ(takeNftCalls(), "") << "a reinstall leaves the block to the service";

  r = svc("remove");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Orvu VPN service removed.\n");
  EXPECT_EQ(takeCalls(),
            "stop OrvuVPNService.service\ndisable OrvuVPNService.service\ndaemon-reload\n");
  // Only the real removal touches the packet filter.
  EXPECT_EQ(takeNftCalls(), "delete table inet orvuvpn\n");
  EXPECT_FALSE(fs::exists(unit()));
}

// systemd splits ExecStart at blanks and reads "%" as the start of a specifier, so the path must
// be quoted and each "%" doubled.
TEST_F(Systemd, ProgramPathWithBlanksAndSpecialsStaysOneWord) {
  const fs::path dir = m_dir.path() / "Orvu VPN 100%";
  fs::create_directories(dir);
  const fs::path copy = dir / "orvusvc";
  // A copy is needed because the unit names the program that performs the installation, so that
  // program itself has to lie in the awkward folder.
  fs::copy_file(kProgram, copy);
  fs::permissions(copy, fs::perms::owner_all);
  Outcome r = svc("install", copy.string());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readText(unit()),
            unitText("\"" + (m_dir.path() / "Orvu VPN 100%%").string() + "/orvusvc\""));
}

// A start that fails must be taken back in full. The six calls show it: three to install, then
// stop, disable and reload to undo them, and the unit file is gone.
TEST_F(Systemd, StartFailureLeavesNothingBehind) {
  writeFake("start");
  Outcome r = svc("install");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: the service would not start, so it was not installed: systemctl start "
            "OrvuVPNService.service failed: refused\n");
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_EQ(takeCalls(),
            "daemon-reload\nenable OrvuVPNService.service\nstart OrvuVPNService.service\n"
            "stop OrvuVPNService.service\ndisable OrvuVPNService.service\ndaemon-reload\n");
}

// When enabling fails the service was neither enabled nor started, so undoing takes just the unit
// file and one more reload, without stop or disable.
TEST_F(Systemd, EnableFailureLeavesNothingBehind) {
  writeFake("enable");
  Outcome r = svc("install");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: systemctl enable OrvuVPNService.service failed: refused\n");
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_EQ(takeCalls(), "daemon-reload\nenable OrvuVPNService.service\ndaemon-reload\n");
}

TEST_F(Systemd, UnitThatCannotBeWrittenFails) {
  // A unit folder under a plain file fails for root too.
  std::ofstream(m_dir.path() / "plain") << "x";
  // Calls runSvc directly, because svc() points at a unit folder that exists.
  Outcome r = runSvc({"install"},
                     {"PATH=/usr/bin:/bin", "ORVU_SYSTEMD_DIR=" + (m_dir.path() / "plain").string(),
                      "ORVU_SYSTEMCTL=" + (m_dir.path() / "systemctl").string(),
                      "ORVU_DATA_DIR=" + (m_dir.path() / "data").string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: could not write " + (m_dir.path() / "plain").string() +
                       "/OrvuVPNService.service: Not a directory\n");
  // The write comes before the first systemctl call, so a failed write leaves systemd untouched.
  EXPECT_FALSE(fs::exists(calls()));
}

// ---- the service running, in namespaces of its own ----

// orvusvc as the first process of fresh network, PID and mount namespaces:
// its start-up sweep sees no route or process of the host. Killed and reaped
// at destruction.
class IsolatedService {
 public:
  // Forks twice, because a new PID namespace applies only to children made after unshare: the
  // second child becomes process 1 in it. The outer child stays behind to wait for it and pass on
  // its exit code. The service's PID comes back through a pipe, as the test did not create that
  // process itself.
  IsolatedService(const std::vector<std::string>& args, const Env& env, const fs::path& outDir) {
    int fds[2];
    if (pipe(fds) != 0) return;
    m_outer = fork();
    if (m_outer == 0) {
      close(fds[0]);
      // A failure here ends the child before it writes a PID. The parent then reads end of file,
      // and started() is false.
      if (unshare(CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(120);
      pid_t init = fork();
      if (init == 0) {
        // Ties the service to the outer child: if that is killed, the kernel kills the service as
        // well.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The mounts are made private first, so that the new /proc does not spread to the host.
        // The second mount gives the service a /proc that shows its own PID namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
          _exit(121);
        }
        // Truncated, because several services may run one after another with the same output
        // folder.
        int out = open((outDir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open((outDir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<std::string> argv{kProgram};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        Env envCopy = env;
        std::vector<char*> cenv;
        for (auto& e : envCopy) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        execve(kProgram.c_str(), cargv.data(), cenv.data());
        // Reached only when execve fails, since a successful call does not return.
        _exit(127);
      }
      // The value of `init` is the PID as the outer child sees it. That child still lives in the
      // test's PID namespace, so the test can send signals to this number.
      ssize_t n = write(fds[1], &init, sizeof init);
      (void)n;
      int status = 0;
      // An interrupted wait is not the end of the service, so it is tried again.
      while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
      }
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    // Must come before the read: while the parent holds its own write end open, a child that dies
    // without writing would leave the read waiting for ever.
    close(fds[1]);
    if (read(fds[0], &m_service, sizeof m_service) != sizeof m_service) m_service = -1;
    close(fds[0]);
  }

  // The service is killed first, so the outer child normally ends by itself; the second kill
  // covers a start that never delivered a PID. The final wait reaps the outer child and is limited
  // to ten seconds.
  ~IsolatedService() {
    if (m_service > 0) kill(m_service, SIGKILL);
    if (m_outer > 0 && !m_exit) kill(m_outer, SIGKILL);
    wait(10s);
  }

  bool started() const { return m_service > 0; }
  // Call it only while the service runs: m_service is -1 before a successful start and again once
  // wait() has seen the end.
  void signal(int sig) { kill(m_service, sig); }

  // The exit code once it has ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    // Polls without blocking, so a limit of 0ms asks whether the service has ended by now. The
    // result is kept in m_exit, and later calls return it without waiting for a process that is
    // already reaped.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!m_exit && m_outer > 0) {
      int status = 0;
      pid_t done = waitpid(m_outer, &status, WNOHANG);
      if (done == m_outer) {
        m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Once the process is reaped its number may go to another one, so it must not receive the
        // destructor's kill.
        m_service = -1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    return m_exit;
  }

 private:
  // The helper that is a direct child of the test, and so the one that waitpid can collect.
  pid_t m_outer = -1;
  // The service itself, numbered as the test's namespace sees it.
  pid_t m_service = -1;
  std::optional<int> m_exit;
};

// Polls every 20ms and looks once more after the deadline, so a condition that comes true during
// the last sleep still counts.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// One raw request line and the answer line, or an empty text.
std::string ask(const std::string& socketPath, const std::string& line) {
  // The answer comes back without its newline. A refused connection gives empty text, which
  // callers take as a sign to try again.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte less than the field is copied, so the zeroed address keeps a terminating null.
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  std::string answer;
  // MSG_NOSIGNAL turns a peer that has hung up into a failed send; without it SIGPIPE would end
  // the test program.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    char c = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // Waits in steps of 100ms, so the five-second limit is looked at even when no byte arrives.
      if (poll(&p, 1, 100) <= 0) continue;
      // Reading one byte at a time stops exactly at the newline. If the peer closes early, what
      // has arrived so far is returned.
      if (recv(fd, &c, 1, 0) != 1 || c == '\n') break;
      answer += c;
    }
  }
  close(fd);
  return answer;
}

class Running : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test here tries unshare without
    // the rights for it.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for private namespaces";
  }
  Env env(bool asService) const {
    Env e{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "ORVU_DATA_DIR=" + dataDir().string(),
          "ORVU_PIPE=" + socket().string()};
    // Together with an empty argument list this selects service mode; the debug tests pass the
    // command instead.
    if (asService) e.push_back("INVOCATION_ID=0123456789abcdef0123456789abcdef");
    return e;
  }
  // Two levels deep with neither made beforehand, so the service has to create the parent folder
  // as well.
  fs::path dataDir() const { return m_dir.path() / "state" / "OrvuVPN"; }
  fs::path socket() const { return m_dir.path() / "orvu.sock"; }
  std::string log() const { return readText(dataDir() / "service.log"); }

  // The answer to "status" of a freshly started service.
  void expectIdleStatus() {
    // The socket file appears at bind, a moment before listen: a refused
    // connection in between is not an answer yet.
    std::string answer;
    // The answer is assigned inside the condition, so the last one received is what gets checked
    // below.
    eventually([&] { return !(answer = ask(socket().string(), "{\"op\":\"status\"}\n")).empty(); },
               5s);
    // Parsing without exceptions yields a discarded value for bad or empty text. It is not an
    // object, so the assertion fails and shows the raw answer.
    auto j = nlohmann::json::parse(answer, nullptr, false);
    ASSERT_TRUE(j.is_object()) << "answer: " << answer;
    EXPECT_EQ(j.value("ok", false), true) << answer;
    EXPECT_EQ(j.value("state", ""), "idle") << answer;
    EXPECT_EQ(j.value("version", ""), "1.2.0") << answer;
  }

  TempDir m_dir;
};

TEST_F(Running, DebugModeStartsServesAndKeepsItsDirectoryPrivate) {
  IsolatedService svc({"DEBUG"}, env(false), m_dir.path());
  ASSERT_TRUE(svc.started());
  // Waiting for the socket or the end of the process, whichever comes first, saves the full 20
  // seconds when the service dies at start-up. The next assertion then tells the two apart.
  ASSERT_TRUE(eventually([&] { return fs::exists(socket()) || svc.wait(0ms); }, 20s))
      << readText(m_dir.path() / "err");
  ASSERT_FALSE(svc.wait(0ms)) << readText(m_dir.path() / "err");

  EXPECT_TRUE(contains(log(), "  [svc] ---- orvusvc 1.2.0 starting ----\n")) << log();
  struct stat st {};
  ASSERT_EQ(stat(dataDir().c_str(), &st), 0);
  // The mask includes the set-user, set-group and sticky bits, so the mode must be exactly 0700
  // and nothing besides.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  // Written once the pipe is open, so a moment after the socket appears.
  EXPECT_TRUE(eventually(
      [&] {
        return contains(readText(m_dir.path() / "out"),
                        "orvusvc running in debug mode \u2014 Ctrl+C to stop\n");
      },
      5s));
  expectIdleStatus();
}

// Debug mode stops as the service does: see also stop_netns_test.cpp for a
// stop with a tunnel and the kill switch's block.
TEST_F(Running, EitherModeStopsCleanlyOnEachStopSignal) {
  // Two modes and three signals make six runs, one after another in the same folder, so each round
  // clears up the log and socket that the next one looks for.
  for (bool asService : {true, false}) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(std::string(asService ? "service " : "debug ") + strsignal(sig));
      IsolatedService svc(
          asService ? std::vector<std::string>{} : std::vector<std::string>{"debug"},
          env(asService), m_dir.path());
      ASSERT_TRUE(svc.started());
      ASSERT_TRUE(eventually([&] { return fs::exists(socket()) || svc.wait(0ms); }, 20s));
      ASSERT_FALSE(svc.wait(0ms)) << log();
      expectIdleStatus();
      // The signal is sent only after the service has answered and logged that it listens, so the
      // test covers a stop in normal running and not one in the middle of start-up.
      ASSERT_TRUE(eventually([&] { return contains(log(), "[svc] listening on"); }, 5s)) << log();

      svc.signal(sig);
      // As process 1 of its namespace the service receives only signals it has a handler for,
      // SIGKILL and SIGSTOP aside. A missing handler would therefore show as a timeout with no
      // exit code.
      EXPECT_EQ(svc.wait(20s), std::optional<int>(0));
      if (asService) {
        // Debug mode is left out because it prints its running message there.
        EXPECT_EQ(readText(m_dir.path() / "out"), "") << "service mode writes only to its log";
      }
      EXPECT_TRUE(contains(log(), "[svc] stop requested")) << log();
      EXPECT_FALSE(fs::exists(socket())) << "the socket goes with the listener";
      // Otherwise the next round would find "listening on" and "stop requested" from this one.
      fs::remove(dataDir() / "service.log");
      fs::remove(socket());  // so the next round waits for its own listener
    }
  }
}

#endif  // !_WIN32

#ifdef _WIN32

// ---- debug mode serving the named pipe ----

// A client as the app's is: the kernel32 calls on the pipe, one request line.
std::optional<std::string> askOverPipe(const std::string& line) {
  const wchar_t* name = L"\\\\.\\pipe\\OrvuVPN.v1";
  // Returns at once when no such pipe exists yet; the second is spent only when the pipe is there
  // but busy. The caller does the waiting for start-up.
  if (!WaitNamedPipeW(name, 1000)) return std::nullopt;
  HANDLE pipe =
      CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return std::nullopt;
  DWORD n = 0;
  std::string answer;
  if (WriteFile(pipe, line.data(), static_cast<DWORD>(line.size()), &n, nullptr)) {
    char buf[4096];
    // The answer may arrive in several pieces, so reading goes on until a newline is in or the
    // pipe ends.
    while (answer.find('\n') == std::string::npos && ReadFile(pipe, buf, sizeof buf, &n, nullptr) &&
           n > 0) {
      answer.append(buf, n);
    }
  }
  CloseHandle(pipe);
  // Without its newline the answer is incomplete and counts as none.
  if (answer.find('\n') == std::string::npos) return std::nullopt;
  return answer.substr(0, answer.find('\n'));
}

TEST(DebugMode, ServesTheNamedPipeToAWindowsClient) {
  TempDir data;
  // Set in the test's own environment, which the child inherits because CreateProcessW gets no
  // environment of its own. It is cleared again at the end so later tests do not see it.
  SetEnvironmentVariableW(L"ORVU_DATA_DIR", orvusvc::widen(data.path().string()).c_str());
  // Kept in a variable because CreateProcessW may write into the command line it is given.
  std::wstring cmd = orvusvc::widen(orvusvc::windowsCommandLine(kProgram, {"debug"}));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &si, &pi));
  std::optional<std::string> answer;
  // Start-up runs icacls and the sweep first; Wine lacks some of those commands.
  for (int i = 0; i < 60 && !answer; ++i) {
    // A service that has already ended will not answer, so the remaining rounds are skipped.
    if (WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0) break;
    answer = askOverPipe("{\"op\":\"status\"}\n");
    // Sixty rounds with half a second between them give the start-up about 30 seconds or more.
    if (!answer) Sleep(500);
  }
  // Debug mode would run until stopped, so it is ended here. This and the closing of the handles
  // come before the assertions, so that a failed one leaves no process behind.
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  ASSERT_TRUE(answer) << "no answer on the pipe";
  EXPECT_EQ(*answer, R"({"ok":true,"state":"idle","version":"1.2.0"})");
  EXPECT_TRUE(
      contains(readText(data.path() / "service.log"), "[svc] ---- orvusvc 1.2.0 starting ----"));
  SetEnvironmentVariableW(L"ORVU_DATA_DIR", nullptr);
}

// Wine has no filtering engine: what a machine whose engine is not running
// sees. The marker goes all the same, so a later start lifts what it finds.
TEST(Unblock, WithoutTheFilteringEngineSaysSoAndFails) {
  TempDir data;
  std::ofstream(data.path() / "killswitch.json") << R"({"endpoints":[],"allowLan":false})";
  SetEnvironmentVariableW(L"ORVU_DATA_DIR", orvusvc::widen(data.path().string()).c_str());
  // Merged, because the error goes to the error output, which the other capture mode does not
  // collect.
  Outcome r = runSvc({"unblock"}, orvusvc::Capture::merged);
  // Cleared right after the run, before any assertion could end the test early.
  SetEnvironmentVariableW(L"ORVU_DATA_DIR", nullptr);
  EXPECT_EQ(r.exitCode, 1);
  const std::string head =
      "error: could not remove the block: could not open the filtering engine";
  const std::string hint =
      "(run this as an administrator while the Base Filtering Engine service (BFE) runs)\n";
  // Only the start and the end of the output are fixed. The text between them names the failed
  // call and its error, which may differ between systems.
  EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
  EXPECT_TRUE(contains(r.out, "FwpmEngineOpen0")) << r.out;
  // Guards the subtraction below, which would wrap around if the output were shorter than the
  // hint.
  ASSERT_GE(r.out.size(), hint.size());
  EXPECT_EQ(r.out.substr(r.out.size() - hint.size()), hint) << r.out;
  EXPECT_FALSE(fs::exists(data.path() / "killswitch.json"));
}

#endif  // _WIN32

#ifdef _WIN32

// ---- installation against Wine's service manager ----

class ServiceManager : public ::testing::Test {
 protected:
  // Returns null when the service is not registered. The service handle stays valid after the
  // manager's is closed, and the caller has to close it.
  static SC_HANDLE openService(DWORD access) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return nullptr;
    SC_HANDLE service = OpenServiceW(manager, L"OrvuVPNService", access);
    CloseServiceHandle(manager);
    return service;
  }
  // Runs after a failed or skipped test too, so no registration is carried into the next one.
  void TearDown() override { runSvc({"uninstall"}); }
};

// Installs for real, reads back each setting the installer should have made, then uninstalls.
// Settings that the service manager does not keep are noted on the output and not counted as
// failures.
TEST_F(ServiceManager, InstallRegistersAndUninstallRemoves) {
  Outcome r = runSvc({"install"}, orvusvc::Capture::merged);
  if (r.exitCode != 0) {
    // Seen only on a Wine prefix served by several wine servers at once; a
    // start that fails takes the registration back.
    EXPECT_EQ(r.exitCode, 1);
    SC_HANDLE left = openService(SERVICE_QUERY_STATUS);
    EXPECT_EQ(left, nullptr) << "a service that did not start stayed registered";
    if (left != nullptr) CloseServiceHandle(left);
    GTEST_SKIP() << "this service manager did not start the program: " << r.out;
  }
  EXPECT_EQ(r.out, "Orvu VPN service installed and started.\n");

  SC_HANDLE service = openService(SERVICE_QUERY_CONFIG);
  ASSERT_NE(service, nullptr) << "not registered; install said: " << r.out;
  DWORD needed = 0;
  // This call is expected to fail: with no buffer it only reports the size needed. The same two
  // steps are used for the description and the recovery actions.
  QueryServiceConfigW(service, nullptr, 0, &needed);
  std::vector<unsigned char> buf(needed + 64);
  // The strings of this struct lie in the same buffer, so whatever is needed from it must be
  // copied before `buf` is reused below.
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  ASSERT_TRUE(QueryServiceConfigW(service, config, static_cast<DWORD>(buf.size()), &needed));
  EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(config->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
  EXPECT_EQ(std::wstring(config->lpDisplayName), L"Orvu VPN Service");
  EXPECT_EQ(std::wstring(config->lpServiceStartName), L"LocalSystem");
  // Each name ends with a null, the list with an empty name. Wine keeps the
  // list in the service's key but does not give it back here.
  auto names = [](const wchar_t* list) {
    std::vector<std::string> out;
    // Steps over each name and its null: "BFE", "nsi", "Tcpip" followed by an empty name gives
    // three entries. A null pointer or an empty list gives none.
    for (const wchar_t* d = list; d != nullptr && *d != L'\0'; d += wcslen(d) + 1) {
      out.push_back(orvusvc::narrow(d));
    }
    return out;
  };
  std::vector<std::string> dependencies = names(config->lpDependencies);
  if (dependencies.empty()) {
    wchar_t stored[256]{};
    // The size passed leaves out the last two characters of the zeroed array, so the list ends
    // with an empty name whatever the registry returns.
    DWORD size = sizeof stored - 2 * sizeof(wchar_t);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Services\\OrvuVPNService",
                     L"DependOnService", RRF_RT_REG_MULTI_SZ, nullptr, stored,
                     &size) == ERROR_SUCCESS) {
      std::cout << "note: the dependencies read from the service's key\n";
      dependencies = names(stored);
    }
  }
  // The order is compared as well as the names.
  EXPECT_EQ(dependencies, (std::vector<std::string>{"BFE", "nsi", "Tcpip"}));
  std::string path = orvusvc::narrow(config->lpBinaryPathName);
  EXPECT_EQ(fs::path(path).filename().string(), "orvusvc.exe") << path;
  // The service is started without arguments, so the stored command line is just the path. The
  // check for a blank works only while the build folder has none in its own path.
  EXPECT_EQ(path.find(' '), std::string::npos) << "no argument: " << path;

  QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
  // Overwrites the configuration read before; `config` must not be used from here on.
  buf.assign(needed + 64, 0);
  ASSERT_TRUE(QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, buf.data(),
                                   static_cast<DWORD>(buf.size()), &needed));
  auto* description = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buf.data());
  EXPECT_EQ(orvusvc::narrow(description->lpDescription),
            "Orvu VPN \u2014 manages the VPN tunnel adapter and routes");

  needed = 0;
  QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
  buf.assign(needed + 64, 0);
  if (QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(),
                           static_cast<DWORD>(buf.size()), &needed)) {
    auto* recovery = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf.data());
    // A manager may accept the query and still hold no actions, so this counts as not kept and not
    // as wrong.
    if (recovery->cActions == 0) {
      std::cout << "note: this service manager keeps no recovery actions\n";
    } else {
      // In seconds, so the count of failures starts again after a day without one.
      EXPECT_EQ(recovery->dwResetPeriod, 86400u);
      ASSERT_EQ(recovery->cActions, 3u);
      // In milliseconds: restarts after 5, 15 and 60 seconds.
      const DWORD delays[3] = {5000, 15000, 60000};
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(recovery->lpsaActions[i].Type, SC_ACTION_RESTART);
        EXPECT_EQ(recovery->lpsaActions[i].Delay, delays[i]);
      }
    }
  }
  // Wine keeps these two; on Windows they decide the stop at shutdown and the
  // restart after a failed start.
  SERVICE_PRESHUTDOWN_INFO preshutdown{};
  if (QueryServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO,
                           reinterpret_cast<BYTE*>(&preshutdown), sizeof preshutdown, &needed)) {
    // In milliseconds, so the service has 20 seconds to stop before a shutdown goes on.
    EXPECT_EQ(preshutdown.dwPreshutdownTimeout, 20000u);
  } else {
    std::cout << "note: this service manager keeps no preshutdown time\n";
  }
  SERVICE_FAILURE_ACTIONS_FLAG onFailure{};
  if (QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
                           reinterpret_cast<BYTE*>(&onFailure), sizeof onFailure, &needed)) {
    // Without this flag the recovery actions run only when the process dies without reporting that
    // it has stopped, so a start that fails in an orderly way would not be tried again.
    EXPECT_TRUE(onFailure.fFailureActionsOnNonCrashFailures);
  } else {
    std::cout << "note: this service manager keeps no failure-actions flag\n";
  }
  // Closed before the uninstall, because an open handle keeps a deleted service registered until
  // it is released.
  CloseServiceHandle(service);

  r = runSvc({"uninstall"}, orvusvc::Capture::merged);
  // Wine has no filtering engine, so the block's removal fails and says so.
  EXPECT_EQ(r.out.rfind("Orvu VPN service removed.\n", 0), 0u) << r.out;
  // Either result is accepted, but a failure must be the one about the block; a failed removal of
  // the service would already have missed the message above.
  if (r.exitCode != 0) {
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.out,
                         "error: could not remove the block: could not open the filtering "
                         "engine"))
        << r.out;
  }
  // Gone, or at least marked for deletion until the last handle closes.
  service = openService(DELETE);
  if (service != nullptr) {
    // A service that can still be opened must at least refuse a second deletion, which shows that
    // the first one was accepted.
    EXPECT_FALSE(DeleteService(service));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    CloseServiceHandle(service);
  }
}

// A start that fails in the service itself (here: another process holds the
// pipe's name) leaves no registration behind to fail at every boot.
TEST_F(ServiceManager, AFailedStartIsUndone) {
  // Allows a single instance, so the service cannot create its own pipe under the same name while
  // this handle is open.
  HANDLE squatter = CreateNamedPipeW(L"\\\\.\\pipe\\OrvuVPN.v1", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                     1, 4096, 4096, 0, nullptr);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
  Outcome r = runSvc({"install"}, orvusvc::Capture::merged);
  // Released before the assertions, so the name is free again for other tests even if this one
  // fails.
  CloseHandle(squatter);
  EXPECT_EQ(r.exitCode, 1) << r.out;
  // Wine's manager either lets the start through and sees the stop, or, when
  // the stop comes first, fails the start itself: both are undone.
  EXPECT_TRUE(contains(r.out, "error: the service stopped during its start (exit code 1; ") ||
              contains(r.out, "error: the service would not start, so it was not installed: "))
      << r.out;
  // Any access right would do here: the open has to fail because nothing is registered under the
  // name.
  SC_HANDLE service = openService(SERVICE_QUERY_STATUS);
  EXPECT_EQ(service, nullptr) << "the failed service stayed registered";
  if (service != nullptr) CloseServiceHandle(service);
}

#endif  // _WIN32

}  // namespace
