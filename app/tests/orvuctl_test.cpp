/*
 * Runs the orvuctl binary as a child process and compares its exit code, standard output and
 * standard error with fixed text, with the results of the core converters or with what scripted
 * local servers saw. The child inherits this process's environment, so a test steers it by setting
 * variables before the run: ORVU_PIPE names the service socket and the XDG and HOME variables
 * choose the store. Runs share no memory, so what one command leaves for the next goes through
 * that store. ORVUCTL_WITH_ENGINE selects between tests of the engine and controller commands and
 * tests of the messages printed without them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#ifdef ORVUCTL_WITH_ENGINE
#include <httplib.h>
#include <netinet/in.h>
#endif

#include "fake_pipe_server.h"
#include "core/share_link_converter.h"
#include "core/tunnel_config.h"
#include "test_process.h"
#include "core/base64.h"

// Handed to posix_spawn, which is how the setenv() calls of the fixtures reach orvuctl. POSIX
// leaves this declaration to the program.
extern char** environ;

namespace orvu {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

struct CtlResult {
  // Stays -1 when the process could not be started, a value that no finished child can give.
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs orvuctl with separate standard output and error, and `input` on its
// standard input.
CtlResult runCtl(const std::vector<std::string>& args, const std::string& input = "") {
  // The three streams are files in this directory rather than pipes, so the child can write a lot
  // without a reader and waitpid() cannot hang on a full pipe. The files are read back before the
  // directory goes out of scope.
  TempDir dir;
  writeFile(dir.file("in"), input);
  // The arguments go to the program without a shell, so spaces, newlines and "&" in a link arrive
  // exactly as the test wrote them.
  std::vector<std::string> argv{ORVUCTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv, which must not grow or change from here until
  // the spawn. The list has to end with a null pointer.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  // The child performs these actions before the program starts, giving it descriptors 0, 1 and 2.
  // The descriptors of the test process itself are not touched.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, dir.file("in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, dir.file("out").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, dir.file("err").c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid = -1;
  CtlResult r;
  // posix_spawn reports failure through its return value, 0 meaning success. There is no child to
  // wait for otherwise, and waitpid() is left out.
  if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal is mapped the way shells do it, 128 plus the signal number, so SIGTERM
    // (15) would show as 143 and cannot pass for a normal exit with 0 or 1.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = readFile(dir.file("out"));
  r.err = readFile(dir.file("err"));
  return r;
}

// Uses TLS, so there is a handshake for --fragment to split, and an escaped path and name, so
// "Tokyo%201" has to be decoded to "Tokyo 1" while the stored link stays escaped.
const std::string kLink =
    "vless://6f1c2a3e-1b2c-4d5e-8f90-123456789abc@203.0.113.7:8443?type=ws&security=tls&"
    "path=%2Fws&host=cdn.example.com#Tokyo%201";

// ordered_json keeps the members as they were printed, which lets the test check their order too;
// plain nlohmann::json would sort them by name. The white space around the argument must be gone
// from the "link" member.
TEST(OrvuctlTest, ParsePrintsTheImportAsOneObject) {
  const auto r = runCtl({"parse", "  " + kLink + "\n"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto j = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"kind", "protocol", "name", "needsResolve", "servers"}));
  EXPECT_EQ(j["kind"], "vless");
  EXPECT_EQ(j["name"], "Tokyo 1");
  EXPECT_EQ(j["needsResolve"], false);
  ASSERT_EQ(j["servers"].size(), 1u);
  const auto& s = j["servers"][0];
  // The id is built from protocol, host, port and user, joined by colons, so the same link gives
  // the same id in each run. The `up` test relies on this form as well.
  EXPECT_EQ(s["id"], "vless:203.0.113.7:8443:6f1c2a3e-1b2c-4d5e-8f90-123456789abc");
  EXPECT_EQ(s["flag"], "\U0001F1EF\U0001F1F5");
  EXPECT_EQ(s["protocol"], "vless");
  EXPECT_EQ(s["port"], 8443);
  EXPECT_EQ(s["link"], kLink);
  EXPECT_TRUE(s["latencyMs"].is_null());

  const auto sub = runCtl({"parse", "https://sub.example/x"});
  ASSERT_EQ(sub.exitCode, 0);
  const auto sj = nlohmann::json::parse(sub.out);
  EXPECT_EQ(sj["kind"], "subscription");
  EXPECT_TRUE(sj["servers"].empty());
}

// The comment line between the two links must be skipped, so three lines give two servers. Both
// ways of reading must give the same result, with "-" standing for standard input.
TEST(OrvuctlTest, ParseBodyReadsAFileOrStandardInput) {
  const std::string body = kLink + "\n# comment\nvless://u@203.0.113.8:1#Two\n";
  TempDir dir;
  writeFile(dir.file("body.txt"), body);
  for (const auto& r :
       {runCtl({"parse-body", dir.file("body.txt")}), runCtl({"parse-body", "-"}, body)}) {
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j["servers"].size(), 2u);
    EXPECT_EQ(j["servers"][1]["name"], "Two");
  }
}

// The expected text comes from the same converter the test links in, so this checks that the
// command passes the result on untouched, not that the conversion is right. "off" is given because
// the stored switch counts as on when it was never set.
TEST(OrvuctlTest, XrayConfigPrintsTheConversionUnchanged) {
  const auto r = runCtl({"xray-config", kLink, "--fragment", "off"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, shareLinkToXrayConfig(kLink).config + "\n");
}

// The flag overrides the stored switch; a plain link has nothing to split.
TEST(OrvuctlTest, TheFragmentFlagSplitsOnlyTheTlsHandshake) {
  // There is no security parameter here, hence no handshake: with "on" the output must still equal
  // the plain conversion.
  const std::string plain = "vless://u@203.0.113.7:80?type=ws&path=%2Fws#P";
  const auto on = runCtl({"xray-config", kLink, "--fragment", "on"});
  ASSERT_EQ(on.exitCode, 0) << on.err;
  EXPECT_EQ(on.out, withTlsFragment(shareLinkToXrayConfig(kLink).config) + "\n");
  EXPECT_EQ(
      nlohmann::json::parse(on.out)["outbounds"][0]["streamSettings"]["sockopt"]["dialerProxy"],
      "fragment");
  const auto plainOn = runCtl({"xray-config", plain, "--fragment", "on"});
  EXPECT_EQ(plainOn.out, shareLinkToXrayConfig(plain).config + "\n");

  // A REALITY link is split like a TLS one. Its host is localhost because windows-config resolves
  // the server's address.
  const auto base = shareLinkToXrayConfig(
                        "vless://u@localhost:8443?type=tcp&security=reality&pbk=k&sni=r.example#R")
                        .config;
  TempDir dir;
  writeFile(dir.file("c.json"), base);
  for (const char* value : {"on", "off"}) {
    SCOPED_TRACE(value);
    const auto r = runCtl({"windows-config", dir.file("c.json"), "--fragment", value});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    const bool split = std::string(value) == "on";
    // The two halves must appear together: the sockopt of the proxy outbound names "fragment" as
    // its dialer, and an outbound with that tag has to exist for the name to lead anywhere.
    EXPECT_EQ(j["outbounds"][0]["streamSettings"].contains("sockopt"), split);
    bool fragmentOutbound = false;
    // value() supplies the empty string for an outbound that has no tag, where operator[] on a
    // constant object would require the member to exist.
    for (const auto& o : j["outbounds"]) fragmentOutbound |= o.value("tag", "") == "fragment";
    EXPECT_EQ(fragmentOutbound, split);
  }
}

TEST(OrvuctlTest, WindowsConfigPinsWithTheRealResolver) {
  // "localhost" is answered from the hosts file: nothing leaves the machine.
  const auto base = shareLinkToXrayConfig("vless://u@localhost:8443?type=tcp#L").config;
  TempDir dir;
  writeFile(dir.file("c.json"), base);
  const auto r = runCtl({"windows-config", dir.file("c.json")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The pinned address is reported on standard error, which keeps standard output a configuration
  // that can be saved or piped as it is.
  EXPECT_EQ(r.err, "serverIp: 127.0.0.1\n");
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["outbounds"][0]["settings"]["vnext"][0]["address"], "127.0.0.1");
  EXPECT_EQ(j["inbounds"][0]["port"], 10087);

  // Text that is not JSON is passed through with exit code 0 and "none" as the address; only a
  // file that cannot be read makes the command fail.
  const auto unreadable = runCtl({"windows-config", "-"}, "not json");
  ASSERT_EQ(unreadable.exitCode, 0);
  EXPECT_EQ(unreadable.out, "not json\n");
  EXPECT_EQ(unreadable.err, "serverIp: none\n");
}

// Two kinds of failure are listed. A wrong command line, such as a missing or extra argument, an
// unknown command or a flag value other than on and off, prints the usage line; a well-formed
// command with bad input prints its own message. In both kinds standard output stays empty, so a
// script never takes an error for a result.
TEST(OrvuctlTest, BadInputGivesOneErrorLineAndExitCodeOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string usage =
      "error: usage: orvuctl parse TEXT | parse-body FILE|- | xray-config LINK [--fragment on|off] "
      "| windows-config FILE|- [--fragment on|off] | connect LINK | status | stats | disconnect | "
      "import TEXT | keys | "
      "servers | switch ID | "
      "warp register | warp license KEY | warp mode off|full|detour | diag | up\n";
  for (const Case& c : std::vector<Case>{
           {{"parse", "not a key"}, "error: could not read that key\n"},
           {{"parse", "HTTPS://sub.example"}, "error: could not read that key\n"},
           {{"xray-config", "VLESS://u@h:1"}, "error: url is invalid\n"},
           {{"xray-config", "vless://u@h:1?type="},
            "error: Xray streamSettings.network must not be empty\n"},
           {{"parse-body", "/nonexistent/orvu"}, "error: could not read /nonexistent/orvu\n"},
           {{"windows-config", "/nonexistent/orvu"}, "error: could not read /nonexistent/orvu\n"},
           {{}, usage},
           {{"frobnicate", "x"}, usage},
           {{"parse"}, usage},
           {{"xray-config", kLink, "--fragment"}, usage},
           {{"xray-config", kLink, "--fragment", "yes"}, usage},
           {{"windows-config", "-", "--fragment", "on", "x"}, usage},
           {{"xray-config", kLink, "--frag", "on"}, usage},
           {{"status", "extra"}, usage},
           {{"connect"}, usage},
           {{"connect", "a", "b"}, usage},
           {{"import"}, usage},
           {{"import", "a", "b"}, usage},
           {{"keys", "extra"}, usage},
           {{"warp"}, usage},
           {{"warp", "license"}, usage},
           {{"warp", "register", "x"}, usage},
           {{"warp", "mode"}, usage},
           {{"diag", "extra"}, usage},
           {{"up", "extra"}, usage},
       }) {
    const auto r = runCtl(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// The service's socket answers only when it runs as root, the service's
// account; orvuctl accepts no other.
class OrvuctlServiceTest : public ::testing::Test {
 protected:
  // A skip here also skips the test body, but TearDown still runs.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "orvuctl talks only to a service running as root";
    // The engine keeps the traffic total in the user's settings: a fresh store.
    setenv("XDG_CONFIG_HOME", m_config.path().c_str(), 1);
  }
  // The environment outlives the fixture, so a variable left behind would point the next test's
  // orvuctl at a socket or a store that has been removed.
  void TearDown() override {
    unsetenv("ORVU_PIPE");
    unsetenv("XDG_CONFIG_HOME");
  }
  // Only the path is passed on, so `server` must stay alive until the runs that use it have ended.
  static void useService(const FakePipeServer& server) {
    setenv("ORVU_PIPE", server.path().c_str(), 1);
  }

  // Google Test builds a new fixture for each test, which gives each one an empty settings
  // directory.
  TempDir m_config;
};

#ifdef ORVUCTL_WITH_ENGINE
// The engine announces the end of a disconnect before the answer is printed.
const std::string kDisconnected = "status: disconnected\n";
#else
// Without the engine no status line is printed, so the same expectations hold in both builds when
// they put this string in front of the answer.
const std::string kDisconnected;
#endif

// The scripted answer has two spaces after the comma and the expected output has none: the answer
// is parsed and printed again in compact form, with its members in the order received. The
// request, in turn, must match byte for byte.
TEST_F(OrvuctlServiceTest, ServiceCommandsSendOneRequestAndPrintTheAnswer) {
  for (const std::string op : {"status", "stats", "disconnect"}) {
    // Whatever follows the first line is not part of the answer.
    FakePipeServer svc({{"{\"ok\":true,  \"state\":\"idle\"}\nignored\n"}});
    useService(svc);
    const auto r = runCtl({op});
    EXPECT_EQ(r.exitCode, 0) << op << ": " << r.err;
    EXPECT_EQ(r.out,
              (op == "disconnect" ? kDisconnected : "") + "{\"ok\":true,\"state\":\"idle\"}\n")
        << op;
    EXPECT_EQ(r.err, "") << op;
    EXPECT_EQ(svc.requests(), std::vector<std::string>{"{\"op\":\"" + op + "\"}"}) << op;
  }
}

// Three different troubles must look the same to the user: a service that closes without
// answering, one that answers with JSON that is not an object, and a socket that does not exist.
TEST_F(OrvuctlServiceTest, NoAnswerGivesOneErrorLineAndExitCodeOne) {
  FakePipeServer silent(PipeScript{});
  FakePipeServer notJson({{"[\"ok\"]\n"}});
  TempDir dir;
  struct Case {
    const char* name;
    std::string path;
  };
  for (const Case& c : {Case{"silent", silent.path()}, Case{"not an object", notJson.path()},
                        Case{"no service", dir.file("absent.sock")}}) {
    setenv("ORVU_PIPE", c.path.c_str(), 1);
    for (const std::string op : {"status", "stats", "disconnect"}) {
      const auto r = runCtl({op});
      EXPECT_EQ(r.exitCode, 1) << c.name << " " << op;
      // The engine's "disconnected" line comes out even when the service gave no answer, so here
      // standard output can hold text although the exit code is 1.
      EXPECT_EQ(r.out, op == "disconnect" ? kDisconnected : "") << c.name << " " << op;
      EXPECT_EQ(r.err, "error: no answer from the service\n") << c.name << " " << op;
    }
  }
  // Each command asked once.
  EXPECT_EQ(silent.requests().size(), 3u);
  // Three commands ran against this server, one request each; a retry after the bad answer would
  // raise the count.
  EXPECT_EQ(notJson.requests().size(), 3u);
}

// The host is a literal address, so no name has to be resolved before the engine can connect.
const std::string kLoopbackLink =
    "vless://6f1c2a3e-1b2c-4d5e-8f90-123456789abc@127.0.0.1:8443?type=tcp#Loop%20One";

// Each row gives the service's answer and the full result expected from `connect`: printed text,
// exit code and the operations that reached the service.
TEST_F(OrvuctlServiceTest, ConnectReportsEachStatusAndTheOutcome) {
  struct Case {
    const char* name;
    std::string link;
    std::optional<std::string> answer;  // none: no service at all
    int exitCode;
    std::string out;
    std::string err;
    std::vector<std::string> ops;  // the requests the service sees, in order
  };
#ifdef ORVUCTL_WITH_ENGINE
  // The rows differ in how far the connection gets. A link that cannot be converted fails before a
  // status is printed or the service is asked. A refusal prints "connecting" and "error", puts the
  // service's detail below the message, and is followed by a "disconnect" request. Without a
  // service the statuses are the same but no request is seen.
  const Case cases[] = {
      {"link that does not convert",
       "vless://u@127.0.0.1:1?type=",
       "{\"ok\":true}\n",
       1,
       "",
       "error: Xray streamSettings.network must not be empty\n",
       {}},
      {"refused, with the service's detail",
       kLoopbackLink,
       R"({"ok":false,"error":"xray exited during startup","detail":"line one\nline two"})"
       "\n",
       1,
       "status: connecting\nstatus: error\n",
       "error: xray exited during startup\nline one\nline two\n",
       {"connect", "disconnect"}},
      {"connected",
       kLoopbackLink,
       "{\"ok\":true,\"state\":\"connected\"}\n",
       0,
       "status: connecting\nstatus: connected\n{\"ok\":true,\"state\":\"connected\"}\n",
       "",
       {"connect"}},
      {"no service",
       kLoopbackLink,
       std::nullopt,
       1,
       "status: connecting\nstatus: error\n",
       "error: the Orvu VPN service is not running. Reinstall the app, or start \"Orvu VPN "
       "Service\" from Services.\n",
       {}},
  };
#else
  // Even a valid link and a willing service do not help in this build: the command stops before it
  // sends a request.
  const Case cases[] = {
      {"without the engine",
       kLoopbackLink,
       "{\"ok\":true}\n",
       1,
       "",
       "error: connect needs the app's engine (build with ORVU_BUILD_GUI)\n",
       {}},
  };
#endif
  TempDir dir;
  for (const Case& c : cases) {
    // Created for each row, also where the service is meant to be absent; there ORVU_PIPE names
    // another path, so this server must end up with no requests.
    FakePipeServer svc({{c.answer.value_or("")}});
    if (c.answer) {
      useService(svc);
    } else {
      setenv("ORVU_PIPE", dir.file("absent.sock").c_str(), 1);
    }
    const auto r = runCtl({"connect", c.link});
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    const auto requests = svc.requests();
    std::vector<std::string> ops;
    for (const auto& line : requests) ops.push_back(nlohmann::json::parse(line).value("op", ""));
    EXPECT_EQ(ops, c.ops) << c.name;
    // The remaining checks read requests[0], which exists and is a connect only past this line.
    if (ops.empty() || ops[0] != "connect") continue;

    // The connect carries the prepared configuration pinned to the literal
    // address, and the link's name as the label.
    const auto sent = nlohmann::ordered_json::parse(requests[0]);
    // The resolver given here finds nothing, so the address can only come from the link itself.
    // The expected configuration is then built with the same two steps, pinning and preparing,
    // that the sent one must have gone through.
    const auto pinned = pinServerIp(
        shareLinkToXrayConfig(c.link).config,
        [](const std::string&, std::chrono::milliseconds) { return std::vector<std::string>{}; });
    EXPECT_EQ(sent["config"], prepareTunnelConfig(pinned.config, pinned.serverIp)) << c.name;
    EXPECT_EQ(sent["serverIp"], "127.0.0.1") << c.name;
    EXPECT_EQ(sent["label"], "Loop One") << c.name;
  }
}

// import and keys run the app's controller on the user's store: each test
// gets a store of its own under a temporary XDG_CONFIG_HOME and HOME.
class OrvuctlKeysTest : public ::testing::Test {
 protected:
  // The old values are saved before the first setenv(), since the calls below overwrite them and
  // TearDown could not bring them back.
  void SetUp() override {
    for (const char* name : kOverridden) {
      const char* old = std::getenv(name);
      if (old) m_saved[name] = old;
    }
    setenv("XDG_CONFIG_HOME", m_config.path().c_str(), 1);
    setenv("HOME", m_home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", m_home.file(".local/share").c_str(), 1);
    // No service is asked about a tunnel, and no outside endpoint is reachable.
    setenv("ORVU_PIPE", m_config.file("absent.sock").c_str(), 1);
    // Seven of the eleven names end in _BASE_URL and all get an address on this machine. A new
    // variable with that ending only has to be added to kOverridden; one without it also needs a
    // setenv() of its own above. Tests with a server of their own replace the address later.
    for (const char* name : kOverridden) {
      if (std::string(name).ends_with("_BASE_URL")) setenv(name, "http://127.0.0.1:1", 1);
    }
  }
  // A variable that was not set before is removed rather than set to an empty string, because a
  // program can tell the two apart.
  void TearDown() override {
    for (const char* name : kOverridden) {
      auto it = m_saved.find(name);
      if (it == m_saved.end()) {
        unsetenv(name);
      } else {
        setenv(name, it->second.c_str(), 1);
      }
    }
  }

  // The file the controller keeps its state in. Tests compare its bytes, write it by hand or
  // delete it to start again with nothing stored.
  std::string storePath() const { return m_config.file("Orvu/Orvu VPN.conf"); }

  // SetUp saves and TearDown restores exactly these names, so a test in this fixture that changes
  // another variable would leak it into later tests.
  static constexpr const char* kOverridden[] = {
      "XDG_CONFIG_HOME",
      "XDG_DATA_HOME",
      "HOME",
      "ORVU_PIPE",
      "ORVU_BACKEND_BASE_URL",
      "ORVU_CONNECTIVITY_CHECK_BASE_URL",
      "ORVU_GEO_IP_PRIMARY_BASE_URL",
      "ORVU_GEO_IP_FALLBACK_BASE_URL",
      "ORVU_WARP_API_BASE_URL",
      "ORVU_PRODUCT_SITE_BASE_URL",
      "ORVU_FLAG_IMAGE_BASE_URL",
  };
  TempDir m_config;
  TempDir m_home;
  // Holds only the variables that were set when the test began; a missing name means "unset it
  // again".
  std::map<std::string, std::string> m_saved;
};

#ifdef ORVUCTL_WITH_ENGINE

using Json = nlohmann::ordered_json;

// The name is placed in the link as given, so the caller has to escape it: "Node%20A" is listed as
// "Node A".
std::string loopLink(int port, const std::string& user, const std::string& name) {
  return "vless://" + user + "@127.0.0.1:" + std::to_string(port) + "?type=tcp&security=none#" +
         name;
}

// A subscription provider on 127.0.0.1. Its own port is also where the
// servers of its links live, so their pings connect and stay on the machine.
class Provider {
 public:
  // The app reports upload and download as one figure, so these values are expected back as 100 +
  // 200 = 300 used.
  static constexpr const char* kUsage =
      "upload=100; download=200; total=1073741824; expire=1893456000";

  Provider() {
    // One request per connection: an idle keep-alive would hold stop() back.
    m_server.set_keep_alive_max_count(1);
    // One handler serves every single-segment path and picks the reply by name, so requests that
    // end in a 404 are counted as well. The lock is needed because the HTTP server calls handlers
    // on its own threads.
    m_server.Get(R"(/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(m_mutex);
        ++m_hits[req.path];
      }
      if (req.path == "/feed") {
        res.set_header("Subscription-Userinfo", kUsage);
        // The "base64:" prefix marks the title as encoded; it must come out as "Team Plan" in the
        // usage of the key.
        res.set_header("Profile-Title", "base64:" + base64Encode("Team Plan"));
        res.set_content(feedBody(), "text/plain");
      } else if (req.path == "/ended") {
        // A subscription that has ended: 5 + 5 = 10 uses up the total of 10, the status is 403 and
        // no server list is sent. expire=0 is expected back as null, meaning no end date.
        res.status = 403;
        res.set_header("Subscription-Userinfo", "upload=5; download=5; total=10; expire=0");
      } else if (req.path == "/empty") {
        // A successful reply with no link in it, so the import has to fail because of the content
        // and not the status.
        res.set_content("# nothing here\n", "text/plain");
      } else {
        res.status = 404;
      }
    });
    // The port must be stored before the thread starts serving, since the feed is built from it
    // when a request comes in.
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    for (int i = 0; i < 500 && !m_server.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // stop() makes listen_after_bind() return, and only then can the thread be joined. From here on
  // the port refuses connections, which the test with the vanished host counts on.
  ~Provider() {
    m_server.stop();
    m_thread.join();
  }

  int port() const { return m_port; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }
  // The second line ends in "\r\n" and the others in "\n", so both line endings must be accepted.
  // The user part differs in each link, which gives three distinct server ids on one host and
  // port.
  std::string feedBody() const {
    return loopLink(m_port, "11111111-1111-4111-8111-111111111111", "Node%20A") + "\n" +
           loopLink(m_port, "22222222-2222-4222-8222-222222222222", "Node%20B") + "\r\n" +
           loopLink(m_port, "33333333-3333-4333-8333-333333333333", "Node%20C") + "\n";
  }
  // Not const, because operator[] adds an entry of 0 for a path that was never requested.
  int hits(const std::string& path) {
    std::lock_guard lock(m_mutex);
    return m_hits[path];
  }

 private:
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  std::mutex m_mutex;
  std::map<std::string, int> m_hits;
};

// A port on 127.0.0.1 that refuses connections while this lives: bound, not listening.
class RefusingPort {
 public:
  // The address asks for port 0, so the system picks a free one and getsockname() reads it back.
  // Keeping the socket bound holds the number, so nothing else can start listening there during
  // the test, while the missing listen() makes connections fail.
  RefusingPort() {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
  }
  ~RefusingPort() { close(m_fd); }
  int port() const { return m_port; }

 private:
  int m_fd = -1;
  int m_port = 0;
};

// A failed expectation is recorded but does not stop the test, so output that is not JSON makes
// the parse below throw.
Json keysOf(const CtlResult& r) {
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return Json::parse(r.out);
}

// The server object of `link` as `orvuctl parse` prints it, and as keys must
// print it too, apart from the latency.
Json parsedServer(const std::string& link) {
  const auto r = runCtl({"parse", link});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return Json::parse(r.out)["servers"][0];
}

// Takes a copy, so the caller's object keeps its latency. The value is measured anew for each
// listing and is null after a plain parse, so it can never be compared directly.
Json withoutLatency(Json server) {
  server.erase("latencyMs");
  return server;
}

// The usage of a key whose source gives no figures, such as a single link. "expired" is false
// here, not null like the others.
const Json kNoUsage =
    Json::parse(R"({"used":null,"total":null,"expires":null,"title":null,"expired":false})");

// Both links have the same host and differ in port, name and user, so only the listening port
// decides which of them gets a real ping. The provider serves no page here; it is just something
// that accepts connections.
TEST_F(OrvuctlKeysTest, ImportedLinkIsStoredAndListedWithItsPing) {
  Provider reachable;
  RefusingPort refusing;
  const std::string up = loopLink(reachable.port(), "6f1c2a3e-1b2c-4d5e-8f90-123456789abc", "Up");
  const std::string down =
      loopLink(refusing.port(), "6f1c2a3e-1b2c-4d5e-8f90-123456789abd", "Down");
  // Surrounding white space is not part of the key; a second import replaces the first.
  for (const std::string& text : {"  " + up + "\n", up, down}) {
    const auto r = runCtl({"import", text});
    EXPECT_EQ(r.exitCode, 0) << text << ": " << r.err;
    EXPECT_EQ(r.out, "{\"imported\":true,\"expired\":false}\n") << text;
    EXPECT_EQ(r.err, "") << text;
  }
  EXPECT_FALSE(readFile(storePath()).empty()) << "the store is the private one";

  const Json j = keysOf(runCtl({"keys"}));
  std::vector<std::string> members;
  for (auto& [k, v] : j.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"keys", "protocol", "selectedServer", "usage"}));
  ASSERT_EQ(j["keys"].size(), 2u) << j.dump();
  struct Expect {
    std::string link;
    bool reached;
  };
  // In the order of first import. Importing `up` a second time must not add a key, so three
  // imports list two keys.
  const Expect expected[] = {{up, true}, {down, false}};
  for (size_t i = 0; i < 2; ++i) {
    const Json& key = j["keys"][i];
    members.clear();
    for (auto& [k, v] : key.items()) members.push_back(k);
    EXPECT_EQ(members, (std::vector<std::string>{"id", "protocol", "name", "source", "servers"}));
    EXPECT_EQ(key["source"], expected[i].link);
    EXPECT_EQ(key["protocol"], "vless");
    EXPECT_FALSE(key["id"].get<std::string>().empty());
    ASSERT_EQ(key["servers"].size(), 1u);
    const Json& server = key["servers"][0];
    EXPECT_EQ(withoutLatency(server), withoutLatency(parsedServer(expected[i].link)));
    // 999 marks a server the ping did not reach.
    ASSERT_TRUE(server["latencyMs"].is_number_integer()) << server.dump();
    if (expected[i].reached) {
      // A connection on the same machine can take less than a millisecond, yet the reading must be
      // at least 1.
      EXPECT_GE(server["latencyMs"].get<int>(), 1);
      EXPECT_NE(server["latencyMs"].get<int>(), 999);
    } else {
      EXPECT_EQ(server["latencyMs"], 999);
    }
  }
  EXPECT_EQ(j["protocol"], "vless");
  // The selection is not stored: each key loaded in turn selects its first server.
  EXPECT_EQ(j["selectedServer"], j["keys"][1]["servers"][0]["id"]);
  EXPECT_EQ(j["usage"], kNoUsage);
}

// The expected servers come from running parse-body on the very text the provider serves, so a
// fetched subscription and a pasted body must give the same objects, in the same order.
TEST_F(OrvuctlKeysTest, ImportedSubscriptionShowsItsServersAndUsage) {
  Provider provider;
  const std::string feed = provider.url("/feed");
  for (int i = 0; i < 2; ++i) {
    const auto r = runCtl({"import", feed});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "{\"imported\":true,\"expired\":false}\n");
  }

  const Json first = keysOf(runCtl({"keys"}));
  ASSERT_EQ(first["keys"].size(), 1u) << "the same source twice is one key: " << first.dump();
  const Json& key = first["keys"][0];
  EXPECT_EQ(key["source"], feed);
  const Json servers = key["servers"];
  ASSERT_EQ(servers.size(), 3u);
  const auto body = runCtl({"parse-body", "-"}, provider.feedBody());
  ASSERT_EQ(body.exitCode, 0) << body.err;
  const Json parsed = Json::parse(body.out)["servers"];
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(withoutLatency(servers[i]), withoutLatency(parsed[i]));
    ASSERT_TRUE(servers[i]["latencyMs"].is_number_integer()) << servers[i].dump();
    EXPECT_NE(servers[i]["latencyMs"], 999) << "the provider's own port answers the ping";
  }
  EXPECT_EQ(servers[1]["name"], "Node B");
  EXPECT_EQ(first["selectedServer"], servers[0]["id"]);
  // The figures come from the two headers of /feed: 100 + 200 = 300 used, the total and end date
  // as sent, and the decoded title.
  EXPECT_EQ(first["usage"], Json::parse(R"({"used":300,"total":1073741824,"expires":1893456000,
                                            "title":"Team Plan","expired":false})"));

  // Another process reads the same store and fetches the same answers; only
  // the key's id, made at each load, and the measured pings differ.
  Json second = keysOf(runCtl({"keys"}));
  // Works on a copy because the comparison removes members from both sides.
  Json again = first;
  for (Json* j : {&second, &again}) {
    (*j)["keys"][0].erase("id");
    for (Json& s : (*j)["keys"][0]["servers"]) s.erase("latencyMs");
  }
  EXPECT_EQ(second, again);
  // Two imports and two listings are four runs, hence at least 4 requests. It is a lower bound, as
  // a run may ask more than once.
  EXPECT_GE(provider.hits("/feed"), 4) << "each run fetched the servers and the usage";
}

TEST_F(OrvuctlKeysTest, ASubscriptionWhoseHostIsGoneKeepsItsServersAndUsage) {
  std::string feed;
  Json before;
  {
    // Lives only in this block. Its destructor stops the server, so the address in the store no
    // longer answers when keys runs again below.
    Provider provider;
    feed = provider.url("/feed");
    ASSERT_EQ(runCtl({"import", feed}).exitCode, 0);
    before = keysOf(runCtl({"keys"}));
    ASSERT_EQ(before["keys"].at(0)["servers"].size(), 3u);
  }
  // A new process with the host gone lists what the last good fetch gave.
  Json after = keysOf(runCtl({"keys"}));
  ASSERT_EQ(after["keys"].size(), 1u) << after.dump();
  // The whole objects are compared once the id and the pings are gone, so the usage figures must
  // have been kept along with the three servers.
  for (Json* j : {&before, &after}) {
    (*j)["keys"][0].erase("id");
    for (Json& s : (*j)["keys"][0]["servers"]) s.erase("latencyMs");
  }
  EXPECT_EQ(after, before);
}

// Each text fails for a different reason: it is not a key, it is empty, the reply has no links,
// the page is missing, or the host refuses. A refusal is reported as a JSON object on standard
// output with exit code 1, and standard error stays empty, unlike the "error:" lines of other
// commands.
TEST_F(OrvuctlKeysTest, RefusedImportsExitOneAndLeaveTheStoreAlone) {
  Provider provider;
  RefusingPort refusing;
  const std::string kept = loopLink(provider.port(), "6f1c2a3e-1b2c-4d5e-8f90-123456789abc", "K");
  ASSERT_EQ(runCtl({"import", kept}).exitCode, 0);
  // Taken after one good import, so the byte comparison also proves that an existing key is
  // neither dropped nor rewritten by a failed one.
  const std::string store = readFile(storePath());

  for (const std::string& text :
       {std::string("not a key"), std::string(""), provider.url("/empty"), provider.url("/missing"),
        "http://127.0.0.1:" + std::to_string(refusing.port()) + "/x"}) {
    const auto r = runCtl({"import", text});
    EXPECT_EQ(r.exitCode, 1) << text;
    EXPECT_EQ(r.out, "{\"imported\":false,\"expired\":false}\n") << text;
    EXPECT_EQ(r.err, "") << text;
    EXPECT_EQ(readFile(storePath()), store) << text;
  }
  const Json j = keysOf(runCtl({"keys"}));
  ASSERT_EQ(j["keys"].size(), 1u) << j.dump();
  EXPECT_EQ(j["keys"][0]["source"], kept);
}

// An ended subscription differs from a missing one: the provider still sends usage figures with
// its 403, so the key is kept and the command succeeds, with "expired" set. It has no servers,
// hence nothing to select.
TEST_F(OrvuctlKeysTest, EndedSubscriptionIsKeptAndShownAsExpired) {
  Provider provider;
  const auto r = runCtl({"import", provider.url("/ended")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\"imported\":true,\"expired\":true}\n");

  const Json j = keysOf(runCtl({"keys"}));
  ASSERT_EQ(j["keys"].size(), 1u) << j.dump();
  EXPECT_EQ(j["keys"][0]["source"], provider.url("/ended"));
  EXPECT_TRUE(j["keys"][0]["servers"].empty());
  EXPECT_TRUE(j["selectedServer"].is_null());
  EXPECT_EQ(j["usage"], Json::parse(R"({"used":10,"total":10,"expires":null,"title":null,
                                        "expired":true})"));
}

// The provider's own backend: one subscription, its server list and switching.
TEST_F(OrvuctlKeysTest, ServersListsTheProvidersServersAndSwitchAsksForOne) {
  // The server is local to the test and its handlers use the mutex and the vector below, so it has
  // to be stopped and its thread joined before they go out of scope.
  httplib::Server backend;
  backend.set_keep_alive_max_count(1);
  std::mutex mutex;
  std::vector<std::string> switches;
  backend.Get("/sub/abc", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("vless://11111111-1111-4111-8111-111111111111@127.0.0.1:9?type=tcp#One",
                    "text/plain");
  });
  // Several members are left out on purpose, to see what the listing puts in their place.
  backend.Get("/app/servers/abc", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"current":2,"servers":[{"id":1,"name":"Free","free":true},)"
                    R"({"id":2,"name":"Tokyo","flag":"JP"},{"id":3,"name":"Paid","locked":true}]})",
                    "application/json");
  });
  // Writes nothing into the response, so the library sends an empty success reply, and that is
  // enough for the switch to count as done.
  backend.Post("/app/switch/abc", [&](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex);
    switches.push_back(req.body);
  });
  const int port = backend.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { backend.listen_after_bind(); });
  for (int i = 0; i < 500 && !backend.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Only possible once the port is known, and needed before the import: the app has to see the
  // subscription address as one of its own backend for the provider's list to apply.
  setenv("ORVU_BACKEND_BASE_URL", base.c_str(), 1);

  ASSERT_EQ(runCtl({"import", base + "/sub/abc"}).exitCode, 0);
  const auto listed = runCtl({"servers"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  // Missing "free" and "locked" become false, a missing country becomes an empty string and a
  // missing flag becomes a globe. Server 2 keeps "JP" just as it was sent.
  EXPECT_EQ(Json::parse(listed.out), Json::parse(R"({"current":2,"servers":[
      {"id":1,"name":"Free","country":"","flag":"\ud83c\udf0d","free":true,"locked":false},
      {"id":2,"name":"Tokyo","country":"","flag":"JP","free":false,"locked":false},
      {"id":3,"name":"Paid","country":"","flag":"\ud83c\udf0d","free":false,"locked":true}]})"));

  struct Case {
    const char* id;
    int exitCode;
    std::string out, err;
  };
  // Server 3 is locked, so the answer is "premium" on standard output with exit code 1. Server 99
  // is not in the list and gives an error line. Only server 1 is really switched to, which is why
  // the backend must have seen a single request.
  const Case cases[] = {
      {"3", 1, "premium\n", ""},
      {"99", 1, "", "error: no provider server with id 99\n"},
      {"1", 0, "ok\n", ""},
  };
  for (const Case& c : cases) {
    const auto r = runCtl({"switch", c.id});
    EXPECT_EQ(r.exitCode, c.exitCode) << c.id;
    EXPECT_EQ(r.out, c.out) << c.id;
    EXPECT_EQ(r.err, c.err) << c.id;
  }
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(switches, std::vector<std::string>{"{\"serverId\":1}"})
        << "only the free server was asked for";
  }
  backend.stop();
  serving.join();
}

// The order of the commands matters: a licence is tried before there is a device, then the device
// is registered, and later the API is made to fail so that the stored device and mode can be seen
// to survive.
TEST_F(OrvuctlKeysTest, WarpRegisterLicenceAndMode) {
  httplib::Server api;
  api.set_keep_alive_max_count(1);
  std::mutex mutex;
  int status = 200;
  std::vector<std::string> seen;
  // Answers each call with the same account and the current `status`. Both variables are shared
  // with the test thread, hence the lock.
  auto handle = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    seen.push_back(req.method + " " + req.path);
    res.status = status;
    res.set_content(R"({"id":"dev-1","token":"tok-1","account":{"license":"REG-LIC"},
        "config":{"client_id":"AQID","peers":[{"public_key":"cGVlcg==",
        "endpoint":{"host":"warp.test:2408"}}],
        "interface":{"addresses":{"v4":"172.16.0.7","v6":"fd00::7"}}}})",
                    "application/json");
  };
  // The patterns match all paths, so a wrong address does not fail at once; it shows in `seen`,
  // which is checked at the end.
  api.Post(R"(/.*)", handle);
  api.Put(R"(/.*)", handle);
  const int port = api.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { api.listen_after_bind(); });
  for (int i = 0; i < 500 && !api.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  setenv("ORVU_WARP_API_BASE_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);

  // Has to run while the store holds no device, since that alone causes this message.
  const auto none = runCtl({"warp", "license", "KEY-1"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.err, "error: no WARP device: run warp register first\n");

  const auto registered = runCtl({"warp", "register"});
  ASSERT_EQ(registered.exitCode, 0) << registered.err;
  const Json account = Json::parse(registered.out);
  EXPECT_EQ(account["addressV4"], "172.16.0.7");
  EXPECT_EQ(account["reserved"], Json::parse("[1,2,3]"));
  EXPECT_EQ(account["license"], "REG-LIC");
  EXPECT_EQ(account.begin().key(), "privateKey") << "the stored form, in its order";

  // The surrounding spaces are removed. The API's reply still carries "REG-LIC", so the printed
  // value must be the licence that was entered, not the one in the reply.
  const auto licensed = runCtl({"warp", "license", "  NEW-LIC  "});
  EXPECT_EQ(licensed.exitCode, 0) << licensed.err;
  EXPECT_EQ(licensed.out, "NEW-LIC\n");

  const auto full = runCtl({"warp", "mode", "full"});
  EXPECT_EQ(full.out, "full\n");
  EXPECT_EQ(full.exitCode, 0);
  const auto wrong = runCtl({"warp", "mode", "sideways"});
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_EQ(wrong.err, "error: unknown WARP mode: sideways (off, full or detour)\n");

  {
    std::lock_guard lock(mutex);
    // From here on the API answers 500 with the same well-formed body, so a command that looked
    // only at the body would wrongly succeed.
    status = 500;
  }
  const auto refused = runCtl({"warp", "license", "OTHER"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "error: the licence was not accepted\n");
  const auto failed = runCtl({"warp", "register"});
  EXPECT_EQ(failed.exitCode, 1);
  // The stored device outlives the failures; the mode chosen stays chosen.
  const auto again = runCtl({"warp", "mode", "detour"});
  EXPECT_EQ(again.out, "detour\n");
  EXPECT_EQ(again.exitCode, 0);
  {
    std::lock_guard lock(mutex);
    // One request for "NEW-LIC" and one for "OTHER". The path contains the device id from the
    // registration, which shows that the stored device was used both times.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "PUT /v0a1922/reg/dev-1/account"), 2);
  }
  api.stop();
  serving.join();
}

// The report the app's Settings copy, for a user who can only open a terminal.
// Without the flag both follow the app's stored switch, on when never set.
TEST_F(OrvuctlKeysTest, TheConfigCommandsFollowTheStoredFragmentSwitch) {
  // Searches the printed text, including the space after the colon, so it depends on the
  // configuration being printed in indented form.
  const auto split = [](const CtlResult& r) {
    return r.out.find("\"dialerProxy\": \"fragment\"") != std::string::npos;
  };
  TempDir dir;
  writeFile(dir.file("c.json"), shareLinkToXrayConfig(kLink).config);
  EXPECT_TRUE(split(runCtl({"xray-config", kLink}))) << "on by default";
  EXPECT_TRUE(split(runCtl({"windows-config", dir.file("c.json")})));
  // No command has written to the store yet, so its directory must be made before the file. Each
  // run is a new process and reads the switch afresh.
  ASSERT_TRUE(std::filesystem::create_directories(m_config.file("Orvu")));
  ASSERT_TRUE(writeFile(storePath(), "[General]\ntls_fragment=false\n"));
  EXPECT_FALSE(split(runCtl({"xray-config", kLink})));
  EXPECT_FALSE(split(runCtl({"windows-config", dir.file("c.json")})));
  EXPECT_TRUE(split(runCtl({"xray-config", kLink, "--fragment", "on"}))) << "the flag wins";
}

// The first half runs with no service and needs no special rights; the second half needs root. The
// user id of the imported link serves as the secret and must appear nowhere in either report.
TEST_F(OrvuctlKeysTest, DiagPrintsTheReportWithoutSecrets) {
  RefusingPort refusing;
  const std::string user = "5d2c7b1a-9e8f-4a3b-8c7d-6e5f4a3b2c1d";
  ASSERT_EQ(runCtl({"import", loopLink(refusing.port(), user, "Office")}).exitCode, 0);
  ASSERT_EQ(runCtl({"warp", "mode", "off"}).exitCode, 0);
  // The app's log as an older build might have left it: one line with a raw secret.
  const std::string logDir = m_home.file(".local/share/Orvu/Orvu VPN");
  // The quotes are needed because the directory name contains a space, which the shell would
  // otherwise take as a separator.
  ASSERT_EQ(std::system(("mkdir -p '" + logDir + "'").c_str()), 0);
  // The second line has two secrets, a token and the user part of a link. The report must hide
  // both and still show the rest, including the name "Office".
  writeFile(logDir + "/orvu_vpn.log",
            "2026-12-16T05:14:03.123Z INFO  app: Orvu VPN starting\n"
            "2026-12-16T05:14:09.001Z WARN  session: connect to Office failed: token=Zq81xPw0 "
            "vless://" +
                user + "@127.0.0.1:1\n");

  const auto offline = runCtl({"diag"});
  ASSERT_EQ(offline.exitCode, 0) << offline.err;
  EXPECT_EQ(offline.err, "");
  for (const char* part :
       {"Orvu VPN diagnostics\n", "\nService: no answer", "\nKill switch: off\n",
        "\nWARP: off, no device registered\n", "\nApp log, last 2 lines:\n",
        "INFO  app: Orvu VPN starting\n", "connect to Office failed: token=[redacted]"}) {
    EXPECT_NE(offline.out.find(part), std::string::npos) << part << " in:\n" << offline.out;
  }
  for (const std::string& secret : {user, std::string("Zq81xPw0")})
    EXPECT_EQ(offline.out.find(secret), std::string::npos) << secret;

  // The checks above have already run at this point, and a failure among them is still reported.
  if (geteuid() != 0) GTEST_SKIP() << "orvuctl talks only to a service running as root";
  // The service's detail repeats the link, so secrets have to be removed from the service's answer
  // as well as from the app's log.
  FakePipeServer svc({{R"({"ok":true,"state":"error","error":"xray exited during startup",)"
                       R"("detail":"last lines: failed to parse vless://)" +
                       user + R"(@h:1","killSwitch":true,"version":"1.1.0"})" + "\n"}});
  setenv("ORVU_PIPE", svc.path().c_str(), 1);
  const auto online = runCtl({"diag"});
  ASSERT_EQ(online.exitCode, 0) << online.err;
  for (const char* part :
       {"\nService: answers\n", "\nService version: 1.1.0\n", "\nService state: error\n",
        "\nService error: xray exited during startup\n",
        "\nService detail: last lines: failed to parse vless://[redacted]\n",
        "\nService block: engaged\n", "\nService status:\n{\"ok\":true,"}) {
    EXPECT_NE(online.out.find(part), std::string::npos) << part << " in:\n" << online.out;
  }
  EXPECT_EQ(online.out.find(user), std::string::npos);
  // One status request is all the report may send; it must not change the state of the service.
  EXPECT_EQ(svc.requests(), std::vector<std::string>{R"({"op":"status"})"});
}

// The session without a window: one JSON line per change, and a disconnect
// on SIGINT or SIGTERM that ends with exit code 0.
TEST_F(OrvuctlKeysTest, UpConnectsTheStoredSelectionReportsEachChangeAndDisconnectsOnASignal) {
  if (geteuid() != 0) GTEST_SKIP() << "orvuctl talks only to a service running as root";
  const std::string link =
      "vless://6f1c2a3e-1b2c-4d5e-8f90-123456789abc@127.0.0.1:1?type=tcp#Loop%20One";
  // Each signal gets a full round, from an empty store to a disconnect. The last two lines of the
  // loop restore the starting point, without which the first check of the second round would find
  // a stored key.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    const auto none = runCtl({"up"});
    EXPECT_EQ(none.exitCode, 1) << "nothing stored yet, or the last round removed it";
    EXPECT_EQ(none.err, "error: no server to connect: import a key first\n");
    ASSERT_EQ(runCtl({"import", link}).exitCode, 0);

    FakePipeServer svc({{R"({"ok":true,"state":"connected","version":"1.2.0"})"
                         "\n"}});
    setenv("ORVU_PIPE", svc.path().c_str(), 1);
    TempDir dir;
    // runCtl() waits for the program to end, which `up` does only on a signal, so it is started in
    // the background and its output is read while it runs.
    auto up = test::TestProcess::start({ORVUCTL_PATH, "up"}, dir.file("out"));
    ASSERT_TRUE(up);
    const std::string connected =
        R"({"status":"connected","server":"vless:127.0.0.1:1:6f1c2a3e-1b2c-4d5e-8f90-)"
        R"(123456789abc","label":"Loop One"})";
    // Waits up to 500 * 10 ms = 5 s. The signal must not be sent before the connected line is
    // there, or the expected sequence of statuses would be cut short.
    for (int i = 0; i < 500 && up->output().find(connected) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(up->output().find(connected), std::string::npos) << up->output();
    EXPECT_TRUE(up->running()) << "it stays in the foreground";

    ::kill(up->pid(), signal);
    // Exit code 0 shows that the program handled the signal; the default action would have killed
    // it without an exit code.
    EXPECT_EQ(up->wait(std::chrono::seconds(10)), std::optional<int>(0)) << up->output();
    const std::string out = up->output();
    std::vector<std::string> statuses;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      // With exceptions turned off, a line that is not JSON gives a discarded value. It is not an
      // object, so the check below fails and shows the line.
      const auto j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(j.is_object() && j.contains("status")) << "one JSON object per line: " << line;
      EXPECT_EQ(j.value("label", ""), "Loop One") << line;
      // Neighbouring lines with the same status are merged, because another member may have
      // changed. The comparison below is therefore about the order of the statuses, not the number
      // of lines.
      if (statuses.empty() || statuses.back() != j["status"]) statuses.push_back(j["status"]);
    }
    EXPECT_EQ(statuses,
              (std::vector<std::string>{"disconnected", "connecting", "connected", "disconnected"}))
        << out;
    std::vector<std::string> ops;
    // Only the operations are kept, and other requests may come between them. What must hold is a
    // single connect and a single disconnect, with the disconnect as the last request.
    for (const std::string& r : svc.requests()) {
      const auto j = nlohmann::json::parse(r, nullptr, false);
      if (j.is_object() && j.contains("op")) ops.push_back(j["op"]);
    }
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "connect"), 1);
    EXPECT_EQ(ops.back(), "disconnect");
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "disconnect"), 1);
    setenv("ORVU_PIPE", m_config.file("absent.sock").c_str(), 1);
    // Removes the imported key; the next round then starts with "no server to connect" again.
    std::remove(storePath().c_str());
  }
}

#else

// The message names only the first word of the command, so "warp register" is reported as "warp".
// The arguments are well formed, as a wrong count would give the usage line instead.
TEST_F(OrvuctlKeysTest, ImportAndKeysNeedTheController) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"import", "vless://u@127.0.0.1:1#A"},
        std::vector<std::string>{"keys"}, std::vector<std::string>{"servers"},
        std::vector<std::string>{"switch", "1"}, std::vector<std::string>{"warp", "register"}}) {
    const auto r = runCtl(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "error: " + args[0] + " needs the app's controller (build with ORVU_BUILD_GUI)\n");
  }
}

#endif

}  // namespace
}  // namespace orvu
