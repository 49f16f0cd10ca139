// The core's SOCKS port against other local programs, with the real orvusvc
// and Debian's v2ray as the core in namespaces of the program's own (see
// service_netns.h): a squatter of another account on the port before a
// connect, and SOCKS greetings to the connected core.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "service_netns.h"

namespace orvusvc::netns {
namespace {

// The digits are repeated in kPortMessage and in the --proxy value expected further down, so a new
// port has to be changed in all three places.
constexpr int kPort = 10087;
const std::string kPortMessage = "port 10087 is in use by another program";

std::string code(const std::optional<Json>& answer) { return field(answer, "code"); }

// A process of the account "nobody" holding 127.0.0.1:10087 or *:10087
// until it is ended; -1 when it could not.
pid_t squatAsNobody(bool anyAddress, bool listening) {
  // The child writes one byte once its socket is bound, and listening if asked, so the parent
  // returns only when the port is really held.
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    // Groups go first and the user id last: once setuid has given up root, the process may no
    // longer change its groups.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(anyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(2);
    if (listening && listen(fd, 16) != 0) _exit(3);
    if (write(ready[1], "r", 1) != 1) _exit(4);
    for (;;) pause();
  }
  // The parent's copy of the write end must go before the read. Otherwise a child that exits early
  // would never bring end of file, and the read would block forever.
  close(ready[1]);
  char got = 0;
  const bool ok = pid > 0 && read(ready[0], &got, 1) == 1;
  close(ready[0]);
  // The child is killed and reaped here, so a failed setup leaves no process behind. A failed fork
  // skips this, and pid is already -1 then.
  if (!ok && pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// Sends `greeting` to the core's port and returns what came back within a
// moment, at most `want` bytes; empty when the core closed without a word.
std::string socksExchange(int fd, const std::string& greeting, size_t want) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would end
  // the whole test program.
  if (send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(greeting.size())) {
    return "";
  }
  std::string got;
  pollfd p{fd, POLLIN, 0};
  // The 3000 ms apply to each wait, not to the exchange. Silence ends the loop like a close does,
  // and whatever arrived before is returned.
  while (got.size() < want && poll(&p, 1, 3000) == 1) {
    char buf[64];
    const ssize_t n = recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The caller owns the returned descriptor and closes it; -1 means the connection was not made.
int dialCore() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A SOCKS5 greeting offering `method`; for user/password (2) the
// credentials follow as RFC 1929 has them. The core's last answer.
std::string greet(char method, const std::string& user = "", const std::string& pass = "") {
  const int fd = dialCore();
  if (fd < 0) return "(no connection)";
  std::string reply = socksExchange(fd, std::string("\x05\x01", 2) + method, 2);
  if (method == '\x02' && reply == std::string("\x05\x02", 2)) {
    // Each length is a single byte, so user and password may have at most 255 characters. User
    // "nobody" gives 01 06, the six letters, then the password's length and the password.
    const std::string auth = std::string(1, '\x01') + static_cast<char>(user.size()) + user +
                             static_cast<char>(pass.size()) + pass;
    reply = socksExchange(fd, auth, 2);
  }
  close(fd);
  return reply;
}

std::vector<std::string> commandLineOf(pid_t pid) {
  std::vector<std::string> args;
  const std::string text = readText("/proc/" + std::to_string(pid) + "/cmdline");
  for (size_t at = 0; at < text.size();) {
    // Arguments end with a NUL each: "a\0b\0" gives "a" from 0 to 1, "b" from 2 to 3, and at
    // reaches 4, the size. A last argument without a NUL runs to the end of the text, as substr
    // cuts the count down.
    const size_t end = text.find('\0', at);
    args.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return args;
}

using CorePort = RunningServiceTest;

TEST_F(CorePort, ASquatterOfAnotherAccountFailsTheConnectWhichNeverSaysConnected) {
  struct Case {
    std::string name;
    bool anyAddress, listening;
  };
  // The third case differs for a probe that dials: connections to a port bound but not listening
  // are refused, although another bind to it still fails.
  for (const Case& k : std::vector<Case>{
           {"listening on 127.0.0.1", false, true},
           {"listening on any address", true, true},
           {"bound to 127.0.0.1, not listening", false, false},
       }) {
    SCOPED_TRACE(k.name);
    const pid_t squatter = squatAsNobody(k.anyAddress, k.listening);
    ASSERT_GT(squatter, 0);
    std::atomic<bool> done{false}, sawConnected{false};
    // Status is polled while connect() blocks below, to notice a "connected" reported on the way
    // to the failure.
    std::thread watch([&] {
      while (!done) {
        if (field(m_svc.ask({{"op", "status"}}, 5s), "state") == "connected") sawConnected = true;
        std::this_thread::sleep_for(20ms);
      }
    });
    const std::optional<Json> answer = m_svc.connect();
    // The loop ends only through this flag, so it is set before the join. No ASSERT may stand
    // between the thread's start and the join: its early return would destroy a joinable thread
    // and terminate the program.
    done = true;
    watch.join();
    EXPECT_EQ(field(answer, "error"), kPortMessage) << (answer ? answer->dump() : "no answer");
    EXPECT_EQ(code(answer), "portInUse");
    EXPECT_FALSE(sawConnected);
    const std::optional<Json> status = m_svc.ask({{"op", "status"}});
    EXPECT_EQ(field(status, "state"), "error");
    EXPECT_EQ(code(status), "portInUse");
    // The core never started, and nothing of the tunnel is left.
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // Waiting for the killed process makes sure its socket is gone before the next case binds the
    // same port.
    kill(squatter, SIGKILL);
    waitpid(squatter, nullptr, 0);
  }
  // With the last squatter gone the same service must connect, and its status must no longer carry
  // the earlier failure's code.
  const std::optional<Json> answer = m_svc.connect();
  EXPECT_EQ(field(answer, "state"), "connected") << (answer ? answer->dump() : "no answer");
  EXPECT_EQ(code(m_svc.ask({{"op", "status"}})), "(none)");
  m_svc.ask({{"op", "disconnect"}});
}

TEST_F(CorePort, TheConnectedCoreAnswersOnlyItsAccountWhichOnlyTun2socksWasGiven) {
  const std::optional<Json> answer = m_svc.connect();
  ASSERT_EQ(field(answer, "state"), "connected") << (answer ? answer->dump() : "no answer");
  // With exceptions off, broken JSON gives a discarded value, which the is_object check turns into
  // a plain test failure.
  const Json config = Json::parse(readText(m_svc.data() + "/xray-config.json"), nullptr, false);
  ASSERT_TRUE(config.is_object());
  const Json& settings = config["inbounds"][0]["settings"];
  ASSERT_EQ(settings.value("auth", ""), "password");
  const std::string user = settings["accounts"][0].value("user", "");
  const std::string pass = settings["accounts"][0].value("pass", "");
  // Empty values would also spoil the later checks: searching the log for an empty password always
  // finds a match.
  ASSERT_FALSE(user.empty() || pass.empty());
  const std::vector<pid_t> tun = processesNamed("tun2socks");
  ASSERT_EQ(tun.size(), 1u);
  const std::vector<std::string> args = commandLineOf(tun[0]);
  const auto proxy = std::find(args.begin(), args.end(), "--proxy");
  ASSERT_NE(proxy, args.end());
  // The argument after --proxy must exist before proxy[1] is read.
  ASSERT_NE(proxy + 1, args.end());
  EXPECT_EQ(proxy[1], "socks5://" + user + ":" + pass + "@127.0.0.1:10087");

  // The explicit lengths keep the NUL in passOk; built from the bare literal it would be one byte
  // long.
  const std::string noMethod("\x05\xff", 2), passOk("\x01\x00", 2);
  struct Case {
    std::string name;
    std::function<std::string()> greeting;
    bool accepted;
  };
  // Each refused login changes one thing only: the right user with one character added to the
  // password, or the right password under another user.
  for (const Case& k : std::vector<Case>{
           {"no authentication", [] { return greet('\x00'); }, false},
           {"a wrong password", [&] { return greet('\x02', user, pass + "x"); }, false},
           {"another user", [&] { return greet('\x02', "nobody", pass); }, false},
           {"the service's account", [&] { return greet('\x02', user, pass); }, true},
       }) {
    SCOPED_TRACE(k.name);
    const std::string reply = k.greeting();
    // A refusal such as 05 ff or 01 01 passes, while 05 00 and 01 00 fail through their zero
    // second byte. "(no connection)" fails too, so a core that cannot be reached does not count as
    // refusing.
    if (k.accepted) {
      EXPECT_EQ(reply, passOk);
    } else {
      // Refused in words (no acceptable method, a failed login) or by closing.
      EXPECT_TRUE(reply.empty() || reply == noMethod || (reply.size() == 2 && reply[1] != 0))
          << "reply of " << reply.size() << " bytes";
      EXPECT_NE(reply, std::string("\x05\x00", 2));
    }
  }
  EXPECT_EQ(m_svc.log().find(pass), std::string::npos);
  m_svc.ask({{"op", "disconnect"}});
}

}  // namespace
}  // namespace orvusvc::netns
