/*
 * Drives orvu::PipeClient from the outside: a scripted FakePipeServer supplies answers, requestNow
 * blocks on the coroutine, and the checks cover the decoded answer, the exact line received and
 * the time taken. The last case, left out on Windows, starts the service program itself in private
 * namespaces and asks for its status. A missing answer is std::nullopt whatever the cause, so the
 * timing bounds are what tell a refusal from a timeout.
 */
#include "services/pipe_client.h"

#include <gtest/gtest.h>

#include <QCoroTask>
#include <chrono>
#include <filesystem>
#include <thread>

#include "fake_pipe_server.h"

#ifndef _WIN32
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

orvu::PipeClient pipeTo(const FakePipeServer& server) {
  orvu::ServicePipe::ExchangeOptions options;
  options.path = server.path();
  options.expectedAccount = orvu::ServicePipe::currentAccount();
  return orvu::PipeClient(options);
}

// waitFor runs an event loop until the coroutine ends, so callers may pass a temporary pipe: it
// lives until the full expression, and thus the wait, is over.
std::optional<Json> requestNow(const orvu::PipeClient& pipe, const Json& fields,
                               std::chrono::milliseconds limit = 5s) {
  return QCoro::waitFor(pipe.request(fields, limit));
}

TEST(PipeClient, DecodesOnlyJsonObjects) {
  struct Case {
    const char* answer;
    std::optional<Json> decoded;
  };
  // Being valid JSON is not enough: the array and the bare string parse, yet must give no answer.
  const Case cases[] = {
      {"{\"ok\":true,\"state\":\"idle\"}\n", Json{{"ok", true}, {"state", "idle"}}},
      {"[1,2]\n", std::nullopt},
      {"\"ok\"\n", std::nullopt},
      {"not json\n", std::nullopt},
      {"{\"ok\":tr", std::nullopt},  // closed mid-answer
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    FakePipeServer server({{c.answer}});
    EXPECT_EQ(requestNow(pipeTo(server), {{"op", "status"}}), c.decoded) << c.answer;
  }
}

TEST(PipeClient, ConfigurationWithLineBreaksGoesAsOneCompactLine) {
  FakePipeServer server({{"{\"ok\":true}\n"}});
  const std::string config = "{\n  \"log\": {\"loglevel\": \"warning\"},\r\n  \"outbounds\": []\n}";
  // Ordered JSON keeps insertion order, so op leads the line. Line breaks inside config must leave
  // as escapes, because a raw one would cut the request in two, while the three label bytes stay
  // plain UTF-8.
  Json fields = {{"op", "connect"},
                 {"config", config},
                 {"serverIp", "203.0.113.5"},
                 {"label", "Home \xE1\x80\x80"}};
  EXPECT_EQ(requestNow(pipeTo(server), fields), Json({{"ok", true}}));
  ASSERT_TRUE(server.waitForRequests(1, 5s));
  EXPECT_EQ(server.requests()[0],
            R"({"op":"connect","config":"{\n  \"log\": {\"loglevel\": \"warning\"},\r\n  )"
            R"(\"outbounds\": []\n}","serverIp":"203.0.113.5","label":"Home )"
            "\xE1\x80\x80\"}");
}

TEST(PipeClient, LateAnswerIsDiscardedWhileTheRequestStillArrives) {
  FakePipeServer server({{"{\"ok\":true}\n"}, 600ms});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(requestNow(pipeTo(server), {{"op", "disconnect"}}, 150ms), std::nullopt);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 130ms);  // Qt's coarse timers may fire 5 % early
  // Below the server's 600ms delay, so passing shows that the 150ms limit ended the wait.
  EXPECT_LT(took, 500ms);
  ASSERT_TRUE(server.waitForRequests(1, 5s));
  EXPECT_EQ(server.requests()[0], "{\"op\":\"disconnect\"}");
  // The event loop keeps serving while the late exchange finishes behind it.
  EXPECT_EQ(requestNow(pipeTo(server), {{"op", "status"}}, 5s), Json({{"ok", true}}));
}

TEST(PipeClient, OverlappingRequestsEachGetTheirOwnAnswer) {
  FakePipeServer server({{"{\"ok\":true}\n"}, 200ms});
  orvu::PipeClient pipe = pipeTo(server);
  auto start = std::chrono::steady_clock::now();
  auto both = [&]() -> QCoro::Task<int> {
    // Both requests are made before the first co_await, so their 200ms delays overlap; run in turn
    // they would need at least 400ms, over the 390ms bound below.
    auto a = pipe.request({{"op", "status"}}, 5s);
    auto b = pipe.request({{"op", "stats"}}, 5s);
    int answered = (co_await a).has_value();
    answered += (co_await b).has_value();
    co_return answered;
  };
  EXPECT_EQ(QCoro::waitFor(both()), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 390ms) << "the two ran side by side";
}

TEST(PipeClient, NoServerGivesNoneAtOnce) {
  orvu::ServicePipe::ExchangeOptions options;
  options.path = "/tmp/orvu-nobody-listens.sock";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(QCoro::waitFor(orvu::PipeClient(options).request({{"op", "status"}}, 5s)), std::nullopt);
  // Far below the 5s limit: a failed connection must end the request without waiting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

#ifndef _WIN32
// orvusvc in debug mode as the first process of fresh network, PID and mount
// namespaces, so its start-up sweep sees nothing of the host.
class IsolatedService {
 public:
  // Forks twice because unshare(CLONE_NEWPID) moves only later children into the new namespace:
  // the outer process unshares, and its child becomes process 1 there. The test notices a failed
  // setup by the socket not appearing.
  IsolatedService(const std::string& dataDir, const std::string& socket) {
    m_outer = fork();
    if (m_outer != 0) return;
    if (unshare(CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(120);
    pid_t init = fork();
    if (init == 0) {
      // Ties init to the outer process; when init dies, the kernel also kills whatever else runs
      // in its PID namespace.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Mounts turn private first, or the new /proc could propagate back to the host.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        _exit(121);
      }
      std::string data = "ORVU_DATA_DIR=" + dataDir, pipe = "ORVU_PIPE=" + socket;
      char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
      char* env[] = {path, data.data(), pipe.data(), nullptr};
      char program[] = ORVUSVC_PATH, mode[] = "debug";
      char* argv[] = {program, mode, nullptr};
      execve(program, argv, env);
      _exit(127);
    }
    int status = 0;
    // The outer process has to stay alive while the service runs, since its exit would trigger the
    // death signal.
    while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  ~IsolatedService() {
    // Killing the namespace's first process's parent ends the init by its death signal.
    if (m_outer > 0) {
      kill(m_outer, SIGKILL);
      waitpid(m_outer, nullptr, 0);
    }
  }

 private:
  pid_t m_outer = -1;
};

TEST(OrvuPipeAgainstTheService, StatusOfAnIdleService) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for private namespaces";
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("orvu-pipe-svc-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path socket = dir / "orvu.sock";
  {
    IsolatedService service((dir / "data").string(), socket.string());
    for (int i = 0; i < 200 && !fs::exists(socket); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(socket)) << "the service did not open its socket";

    orvu::ServicePipe::ExchangeOptions options;
    options.path = socket.string();  // the expected account stays root
    // The socket's file appears at bind, a moment before the service listens.
    auto answer = QCoro::waitFor(orvu::PipeClient(options).request({{"op", "status"}}, 5s));
    for (int i = 0; i < 50 && !answer; ++i) {
      std::this_thread::sleep_for(50ms);
      answer = QCoro::waitFor(orvu::PipeClient(options).request({{"op", "status"}}, 5s));
    }
    ASSERT_TRUE(answer);
    // Compares the dumped text, so field order and version count too.
    EXPECT_EQ(answer->dump(), R"({"ok":true,"state":"idle","version":"1.2.0"})");
  }
  // Comes after the block so that the service's destructor has run before its directory goes.
  fs::remove_all(dir);
}
#endif

}  // namespace
