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
      "windows-config FILE|- | status | stats | disconnect\n";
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
       }) {
    const auto r = runCtl(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// A one-connection stand-in for the service's socket: records the request
// line and answers with `answer` (nothing when empty).
class FakeService {
 public:
  FakeService(const std::string& path, std::string answer) {
    m_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(m_fd, 1);
    m_thread = std::thread([this, answer] {
      int c = accept(m_fd, nullptr, nullptr);
      if (c < 0) return;
      for (char ch; recv(c, &ch, 1, 0) == 1;) {
        m_request += ch;
        if (ch == '\n') break;
      }
      if (!answer.empty()) send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(c);
    });
  }
  ~FakeService() {
    m_thread.join();
    close(m_fd);
  }
  // Valid once the client has finished.
  std::string request() {
    m_thread.join();
    m_thread = std::thread([] {});
    return m_request;
  }

 private:
  int m_fd = -1;
  std::thread m_thread;
  std::string m_request;
};

TEST(OrvuctlTest, ServiceCommandsSendOneRawLineAndPrintTheAnswer) {
  TempDir dir;
  const std::string sock = dir.file("svc.sock");
  setenv("ORVU_PIPE", sock.c_str(), 1);
  for (const std::string op : {"status", "stats", "disconnect"}) {
    FakeService svc(sock, "{\"ok\":true,\"state\":\"idle\"}\nignored\n");
    const auto r = runCtl({op});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "{\"ok\":true,\"state\":\"idle\"}\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(svc.request(), "{\"op\":\"" + op + "\"}\n");
    unlink(sock.c_str());
  }

  {
    FakeService silent(sock, "");
    const auto r = runCtl({"status"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "error: no answer from the service at " + sock + "\n");
    silent.request();
    unlink(sock.c_str());
  }

  const auto r = runCtl({"status"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: could not reach the service at " + sock + ": No such file or directory\n");
  unsetenv("ORVU_PIPE");
}

}  // namespace
}  // namespace orvu
