// The kill switch's block against the real orvusvc and real nftables, in
// namespaces of the program's own (see service_netns.h): a stop of either
// mode takes the tunnel, the block and the socket with it; `orvusvc unblock`
// removes a block whether or not the service runs; a connect whose programs
// are missing never puts the block in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "service_netns.h"

namespace orvusvc::netns {
namespace {

namespace fs = std::filesystem;

// An exitCode of -1 covers a program that could not be started as well as one killed for
// overrunning its limit. The output holds stdout and stderr together.
struct Finished {
  int exitCode = -1;
  std::string output;
};

// Starts further orvusvc processes on the same data directory and socket path as the fixture's
// service, so that either one meets the state the other left behind.
class Stop : public RunningServiceTest {
 protected:
  std::string root() const { return fs::path(m_svc.program()).parent_path().string(); }
  std::vector<std::string> env() const {
    return {"ORVU_DATA_DIR=" + m_svc.data(), "ORVU_PIPE=" + m_svc.socket(),
            "PATH=" + root() + "/path:/usr/sbin:/usr/bin:/sbin:/bin"};
  }

  // orvusvc with `args`, its output in `out`; the process id, or -1.
  pid_t spawnSvc(std::vector<std::string> args, const std::string& out) const {
    // The full path serves as argv[0] too, and posix_spawn does no PATH search.
    args.insert(args.begin(), m_svc.program() + "/orvusvc");
    std::vector<std::string> environment = env();
    // These arrays point into the strings of `args` and `environment`, so neither vector may
    // change before posix_spawn returns. Both end in the null pointer that exec expects.
    std::vector<char*> cargv, cenv;
    for (std::string& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (std::string& e : environment) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added: stdout must already be the file when stderr
    // is made a copy of it.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }

  // Exit code once `pid` ended within `limit`, else -1 (and it is killed).
  static int reap(pid_t pid, std::chrono::seconds limit) {
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs and its pid once it has ended,
    // which also fills in `status`.
    if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
      kill(pid, SIGKILL);
      // The blocking wait after SIGKILL collects the child, so no zombie stays behind for later
      // process checks.
      waitpid(pid, nullptr, 0);
      return -1;
    }
    // A death by signal maps to 128 plus its number, as in a shell: SIGTERM (15) gives 143, so it
    // can't pass for a clean exit of 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  Finished unblock() const {
    const std::string out = root() + "/unblock.out";
    const pid_t pid = spawnSvc({"unblock"}, out);
    // Braced initialisers are evaluated left to right, so the process has ended before its output
    // is read. The file is truncated at each spawn, so a second run doesn't show the first one's
    // text.
    return {pid > 0 ? reap(pid, 30s) : -1, readText(out)};
  }

  std::optional<Json> connect(bool killSwitch) const {
    return m_svc.ask({{"op", "connect"},
                      {"config", kCoreConfig},
                      {"serverIp", kServer},
                      {"label", "netns"},
                      {"killSwitch", killSwitch}},
                     60s);
  }

  // Any listing counts as present; empty output from nft reads as no table.
  static bool tableInPlace() {
    SystemRunner runner(10s);
    return !runner.runOut("nft", {"list", "table", "inet", "orvuvpn"}).empty();
  }
  bool marker() const { return fs::exists(m_svc.data() + "/killswitch.json"); }
};

// Each debug case replaces the fixture's service with a foreground process and starts the service
// again afterwards. The service case comes last because nothing restarts the service after its
// stop.
TEST_F(Stop, EitherModeTakesTheTunnelTheBlockAndTheSocketWithIt) {
  struct Case {
    bool debug;
    int signal;
  };
  // The service the fixture started stays for the last case.
  for (const Case& c : {Case{true, SIGTERM}, Case{true, SIGINT}, Case{false, SIGTERM}}) {
    SCOPED_TRACE(std::string(c.debug ? "debug " : "service ") + strsignal(c.signal));
    pid_t debug = -1;
    if (c.debug) {
      m_svc.kill9();
      // SIGKILL gives the service no chance to unlink its socket, so the file is removed before
      // the debug process takes the same path.
      std::remove(m_svc.socket().c_str());
      debug = spawnSvc({"debug"}, root() + "/debug.out");
      ASSERT_GT(debug, 0);
      // Polls until a status answer carries a state; spawning alone doesn't mean the socket is
      // being served yet.
      ASSERT_TRUE(eventually(
          [&] {
            return field(m_svc.ask({{"op", "status"}}, 2s), "state") != "(none)";
          },
          10s))
          << readText(root() + "/debug.out");
    }
    const auto answer = connect(true);
    ASSERT_TRUE(answer && (*answer)["ok"] == true) << (answer ? answer->dump() : "no answer");
    // These preconditions keep the checks after the stop from passing merely because the block was
    // never there.
    ASSERT_TRUE(tableInPlace());
    ASSERT_TRUE(marker());
    ASSERT_TRUE(routedIntoTunnel());

    if (c.debug) {
      kill(debug, c.signal);
      // Exit code 0 shows that the signal was handled: the default action would give 143 for
      // SIGTERM or 130 for SIGINT.
      EXPECT_EQ(reap(debug, 30s), 0) << readText(root() + "/debug.out");
    } else {
      EXPECT_EQ(m_svc.stop(30s), 0);
    }
    EXPECT_FALSE(tableInPlace()) << "the block outlived the stop";
    EXPECT_FALSE(marker());
    EXPECT_FALSE(fs::exists(m_svc.socket())) << "the socket outlived the stop";
    EXPECT_EQ(joined(leftovers()), "");
    EXPECT_NE(m_svc.log().find("lifting the block, then tearing the tunnel down"),
              std::string::npos);
    if (c.debug) {
      ASSERT_EQ(m_svc.start(), "");
    }
  }
}

TEST_F(Stop, UnblockRemovesTheBlockWhetherOrNotTheServiceRuns) {
  for (bool serviceRuns : {false, true}) {
    SCOPED_TRACE(serviceRuns ? "service running" : "service killed");
    if (!m_svc.alive()) {
      ASSERT_EQ(m_svc.start(), "");
    }
    const auto answer = connect(true);
    ASSERT_TRUE(answer && (*answer)["ok"] == true) << (answer ? answer->dump() : "no answer");
    // Killed only after the connect, so the table and the marker must outlive the process, as the
    // next two assertions require.
    if (!serviceRuns) m_svc.kill9();
    ASSERT_TRUE(tableInPlace());
    ASSERT_TRUE(marker());

    const Finished r = unblock();
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // Compares the whole output, stderr included, so even one extra warning line fails the test.
    EXPECT_EQ(r.output, "Orvu VPN's packet filter removed: nothing of ours blocks traffic now.\n");
    EXPECT_FALSE(tableInPlace());
    EXPECT_FALSE(marker());
    // Nothing left to remove is no failure.
    EXPECT_EQ(unblock().exitCode, 0);

    // A service started after it finds nothing to keep.
    if (!serviceRuns) {
      ASSERT_EQ(m_svc.start(), "");
      EXPECT_EQ(field(m_svc.ask({{"op", "status"}}), "state"), "idle");
      EXPECT_FALSE(tableInPlace());
    }
    // When the service ran throughout, its tunnel is still up after the unblock; this ends it.
    EXPECT_EQ(field(m_svc.ask({{"op", "disconnect"}}), "state"), "idle");
  }
}

TEST_F(Stop, AConnectWhoseProgramsAreMissingPutsNoBlockIn) {
  struct Case {
    std::string program;
    std::string message;
    std::string code;
  };
  for (const Case& c : {
           Case{"xray", "xray not found — expected it in " + m_svc.program() + "/xray",
                "coreMissing"},
           Case{"tun2socks",
                "tun2socks would not start: tun2socks is missing — expected it in " +
                    m_svc.program(),
                "tun2socksMissing"},
       }) {
    SCOPED_TRACE(c.program);
    const std::string path = m_svc.program() + "/" + c.program;
    // A rename within the directory hides the program from the service and lets the second rename
    // put the same file back for the next case.
    const std::string aside = path + ".aside";
    ASSERT_EQ(std::rename(path.c_str(), aside.c_str()), 0);
    const auto answer = connect(true);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], false);
    EXPECT_EQ(field(answer, "error"), c.message);
    // A refused connect must fall back to idle, not stay in an error or connecting state.
    EXPECT_EQ(field(m_svc.ask({{"op", "status"}}), "state"), "idle");
    EXPECT_FALSE(tableInPlace()) << "a connect that cannot start blocked the machine";
    EXPECT_FALSE(marker());
    EXPECT_EQ(joined(leftovers()), "");
    ASSERT_EQ(std::rename(aside.c_str(), path.c_str()), 0);
  }
}

}  // namespace
}  // namespace orvusvc::netns
