#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_pipe_server.h"
#include "services/share_link_converter.h"
#include "services/windows_xray_config.h"
#include "test_process.h"

extern char** environ;

namespace orvu {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

struct CtlResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs orvuctl with separate standard output and error, and `input` on its
// standard input.
CtlResult runCtl(const std::vector<std::string>& args, const std::string& input = "") {
  TempDir dir;
  writeFile(dir.file("in"), input);
  std::vector<std::string> argv{ORVUCTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, dir.file("in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, dir.file("out").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, dir.file("err").c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid = -1;
  CtlResult r;
  if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = readFile(dir.file("out"));
  r.err = readFile(dir.file("err"));
  return r;
}

const std::string kLink =
    "vless://6f1c2a3e-1b2c-4d5e-8f90-123456789abc@203.0.113.7:8443?type=ws&security=tls&"
    "path=%2Fws&host=cdn.example.com#Tokyo%201";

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

TEST(OrvuctlTest, XrayConfigPrintsTheConversionUnchanged) {
  const auto r = runCtl({"xray-config", kLink});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, shareLinkToXrayConfig(kLink).config + "\n");
}

TEST(OrvuctlTest, WindowsConfigPinsWithTheRealResolver) {
  // "localhost" is answered from the hosts file: nothing leaves the machine.
  const auto base = shareLinkToXrayConfig("vless://u@localhost:8443?type=tcp#L").config;
  TempDir dir;
  writeFile(dir.file("c.json"), base);
  const auto r = runCtl({"windows-config", dir.file("c.json")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "serverIp: 127.0.0.1\n");
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["outbounds"][0]["settings"]["vnext"][0]["address"], "127.0.0.1");
  EXPECT_EQ(j["inbounds"][0]["port"], 10087);

  const auto unreadable = runCtl({"windows-config", "-"}, "not json");
  ASSERT_EQ(unreadable.exitCode, 0);
  EXPECT_EQ(unreadable.out, "not json\n");
  EXPECT_EQ(unreadable.err, "serverIp: none\n");
}

TEST(OrvuctlTest, BadInputGivesOneErrorLineAndExitCodeOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string usage =
      "error: usage: orvuctl parse TEXT | parse-body FILE|- | xray-config LINK | "
      "windows-config FILE|- | connect LINK | status | stats | disconnect\n";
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
           {{"status", "extra"}, usage},
           {{"connect"}, usage},
           {{"connect", "a", "b"}, usage},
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
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "orvuctl talks only to a service running as root";
    // The engine keeps the traffic total in the user's settings: a fresh store.
    setenv("XDG_CONFIG_HOME", m_config.path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ORVU_PIPE");
    unsetenv("XDG_CONFIG_HOME");
  }
  static void useService(const FakePipeServer& server) {
    setenv("ORVU_PIPE", server.path().c_str(), 1);
  }

  TempDir m_config;
};

#ifdef ORVUCTL_WITH_ENGINE
// The engine announces the end of a disconnect before the answer is printed.
const std::string kDisconnected = "status: disconnected\n";
#else
const std::string kDisconnected;
#endif

TEST_F(OrvuctlServiceTest, ServiceCommandsSendOneRequestAndPrintTheAnswer) {
  for (const std::string op : {"status", "stats", "disconnect"}) {
    // Whatever follows the first line is not part of the answer.
    FakePipeServer svc({{"{\"ok\":true,  \"state\":\"idle\"}\nignored\n"}});
    useService(svc);
    const auto r = runCtl({op});
    EXPECT_EQ(r.exitCode, 0) << op << ": " << r.err;
    EXPECT_EQ(r.out, (op == "disconnect" ? kDisconnected : "") +
                         "{\"ok\":true,\"state\":\"idle\"}\n")
        << op;
    EXPECT_EQ(r.err, "") << op;
    EXPECT_EQ(svc.requests(), std::vector<std::string>{"{\"op\":\"" + op + "\"}"}) << op;
  }
}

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
      EXPECT_EQ(r.out, op == "disconnect" ? kDisconnected : "") << c.name << " " << op;
      EXPECT_EQ(r.err, "error: no answer from the service\n") << c.name << " " << op;
    }
  }
  // Each command asked once.
  EXPECT_EQ(silent.requests().size(), 3u);
  EXPECT_EQ(notJson.requests().size(), 3u);
}

const std::string kLoopbackLink =
    "vless://6f1c2a3e-1b2c-4d5e-8f90-123456789abc@127.0.0.1:8443?type=tcp#Loop%20One";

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
  const Case cases[] = {
      {"link that does not convert", "vless://u@127.0.0.1:1?type=", "{\"ok\":true}\n", 1, "",
       "error: Xray streamSettings.network must not be empty\n", {}},
      {"refused, with the service's detail", kLoopbackLink,
       R"({"ok":false,"error":"xray exited during startup","detail":"line one\nline two"})"
       "\n",
       1, "status: connecting\nstatus: error\n",
       "error: xray exited during startup\nline one\nline two\n", {"connect", "disconnect"}},
      {"connected", kLoopbackLink, "{\"ok\":true,\"state\":\"connected\"}\n", 0,
       "status: connecting\nstatus: connected\n{\"ok\":true,\"state\":\"connected\"}\n", "",
       {"connect"}},
      {"no service", kLoopbackLink, std::nullopt, 1, "status: connecting\nstatus: error\n",
       "error: the Orvu VPN service is not running. Reinstall the app, or start \"Orvu VPN "
       "Service\" from Services.\n",
       {}},
  };
#else
  const Case cases[] = {
      {"without the engine", kLoopbackLink, "{\"ok\":true}\n", 1, "",
       "error: connect needs the app's engine (build with ORVU_BUILD_GUI)\n", {}},
  };
#endif
  TempDir dir;
  for (const Case& c : cases) {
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
    if (ops.empty() || ops[0] != "connect") continue;

    // The connect carries the prepared configuration pinned to the literal
    // address, and the link's name as the label.
    const auto sent = nlohmann::ordered_json::parse(requests[0]);
    const auto pinned = pinServerIp(shareLinkToXrayConfig(c.link).config,
                                    [](const std::string&, std::chrono::milliseconds) {
                                      return std::vector<std::string>{};
                                    });
    EXPECT_EQ(sent["config"], prepareWindowsConfig(pinned.config, pinned.serverIp)) << c.name;
    EXPECT_EQ(sent["serverIp"], "127.0.0.1") << c.name;
    EXPECT_EQ(sent["label"], "Loop One") << c.name;
  }
}

}  // namespace
}  // namespace orvu
