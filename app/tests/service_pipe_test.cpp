#include "pipe/service_pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fake_pipe_server.h"

using namespace std::chrono_literals;
using orvu::ServicePipe::exchangeLine;
using orvu::ServicePipe::ExchangeOptions;

namespace {

ExchangeOptions to(const FakePipeServer& server) {
  ExchangeOptions options;
  options.path = server.path();
  options.expectedAccount = orvu::ServicePipe::currentAccount();
  return options;
}

TEST(PipeExchange, AnswersFromScriptedChunks) {
  const std::string big(20000, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"one chunk", {"{\"ok\":true}\n"}, "{\"ok\":true}"},
      {"split over reads",
       {"{\"ok\":", "true,\"state\":", "\"idle\"}\n"},
       "{\"ok\":true,\"state\":\"idle\"}"},
      {"longer than one read", {big + "\n"}, big},
      {"longer than one read, in pieces", {big.substr(0, 9000), big.substr(9000) + "\n"}, big},
      {"only the first line", {"first\nsecond\n", "third\n"}, "first"},
      {"trimmed", {" \t answer \r\n"}, "answer"},
      {"closed without a line feed", {"partial"}, "partial"},
      {"malformed UTF-8 replaced",
       {"a\xff"
        "b\xc3\n"},
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"valid UTF-8 kept", {"\xE1\x80\x80 \xF0\x9F\x8C\x8D\n"}, "\xE1\x80\x80 \xF0\x9F\x8C\x8D"},
      {"nothing", {}, std::nullopt},
      {"only white space", {"  \n"}, ""},
  };
  for (const Case& c : cases) {
    FakePipeServer server({c.chunks});
    EXPECT_EQ(exchangeLine("{\"op\":\"status\"}", to(server)), c.answer) << c.name;
    ASSERT_TRUE(server.waitForRequests(1, 5s)) << c.name;
    EXPECT_EQ(server.requests()[0], "{\"op\":\"status\"}") << c.name;
  }
}

TEST(PipeExchange, AnswerWithoutLineFeedIsCutAtTheCap) {
  // Far past the cap: reading stops there instead of gathering it all.
  FakePipeServer server({{std::string(orvu::ServicePipe::kAnswerCap + 300000, 'y')}});
  auto answer = exchangeLine("{\"op\":\"status\"}", to(server));
  ASSERT_TRUE(answer);
  EXPECT_GE(answer->size(), orvu::ServicePipe::kAnswerCap);
  EXPECT_LT(answer->size(), orvu::ServicePipe::kAnswerCap + orvu::ServicePipe::kReadChunk);
}

TEST(PipeExchange, NoServerGivesNoneAtOnce) {
  ExchangeOptions options;
#ifdef _WIN32
  options.path = "\\\\.\\pipe\\orvu-nobody-listens";
#else
  options.path = "/tmp/orvu-nobody-listens.sock";
#endif
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(exchangeLine("{\"op\":\"status\"}", options), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(PipeExchange, ServerOfAnotherAccountGetsNothing) {
  FakePipeServer server({{"{\"ok\":true}\n"}});
  ExchangeOptions options = to(server);
  options.expectedAccount =
      orvu::ServicePipe::currentAccount() == orvu::ServicePipe::defaultAccount()
          ? "12345"
          : orvu::ServicePipe::defaultAccount();
  auto failure = orvu::ServicePipe::Failure::none;
  EXPECT_EQ(exchangeLine("{\"op\":\"connect\",\"config\":\"secret\"}", options, &failure),
            std::nullopt);
  EXPECT_EQ(failure, orvu::ServicePipe::Failure::notOurService);
  // The connection was opened, but the request never went out.
  EXPECT_FALSE(server.waitForRequests(1, 300ms) && !server.requests()[0].empty());
}

TEST(PipeExchange, DefaultAccountIsThePrivilegedOne) {
#ifdef _WIN32
  EXPECT_EQ(orvu::ServicePipe::defaultAccount(), "S-1-5-18");
  EXPECT_EQ(orvu::ServicePipe::defaultPath(), "\\\\.\\pipe\\OrvuVPN.v1");
#else
  EXPECT_EQ(orvu::ServicePipe::defaultAccount(), "0");
#endif
  EXPECT_FALSE(orvu::ServicePipe::currentAccount().empty());
}

}  // namespace

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <sddl.h>

#include <atomic>
#include <thread>

namespace {

// A pipe of one instance, held by another client for `holdMs`; then the
// instance is freed and serves one request with "{}".
class OneInstancePipe {
 public:
  explicit OneInstancePipe(DWORD holdMs) {
    // Owned by this user, whom the exchange below expects.
    const std::string sddl = "O:" + orvu::ServicePipe::currentAccount() + "D:(A;;GA;;;WD)";
    PSECURITY_DESCRIPTOR sd = nullptr;
    ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                         nullptr);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    m_pipe = CreateNamedPipeW(kName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536,
                              65536, 0, &sa);
    LocalFree(sd);
    m_holder =
        CreateFileW(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ConnectNamedPipe(m_pipe, nullptr);
    m_server = std::thread([this, holdMs] {
      serve(holdMs);
      m_done = true;
    });
  }
  void serve(DWORD holdMs) {
    {
      Sleep(holdMs);
      DisconnectNamedPipe(m_pipe);
      if (!ConnectNamedPipe(m_pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
      char c = 0;
      DWORD n = 0;
      while (ReadFile(m_pipe, &c, 1, &n, nullptr) && n == 1 && c != '\n') {
      }
      WriteFile(m_pipe, "{}\n", 3, &n, nullptr);
      FlushFileBuffers(m_pipe);
      DisconnectNamedPipe(m_pipe);
    }
  }
  ~OneInstancePipe() {
    // Unblocks a server waiting for its second client, once it waits.
    while (!m_done) {
      HANDLE wake =
          CreateFileW(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (wake != INVALID_HANDLE_VALUE) CloseHandle(wake);
      Sleep(50);
    }
    m_server.join();
    CloseHandle(m_holder);
    CloseHandle(m_pipe);
  }
  bool held() const { return m_pipe != INVALID_HANDLE_VALUE && m_holder != INVALID_HANDLE_VALUE; }

  static constexpr const wchar_t* kName = L"\\\\.\\pipe\\orvu-one-instance";

 private:
  HANDLE m_pipe = INVALID_HANDLE_VALUE;
  HANDLE m_holder = INVALID_HANDLE_VALUE;
  std::atomic<bool> m_done{false};
  std::thread m_server;
};

// The one-instance fixture hangs under Wine 8 (the held instance is never
// released to the waiting client); the busy-pipe tests are for real Windows.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

ExchangeOptions oneInstance(unsigned waitMs) {
  ExchangeOptions options;
  options.path = "\\\\.\\pipe\\orvu-one-instance";
  options.expectedAccount = orvu::ServicePipe::currentAccount();
  options.busyWaitMs = waitMs;
  return options;
}

// Wine lets a process name any account as a new pipe's owner; Windows only
// its own user (or, with the restore privilege, anyone).
TEST(PipeExchange, TheServerIsTrustedByThePipesOwner) {
  if (!underWine()) GTEST_SKIP() << "Windows lets this test own a pipe only as its own user";
  const std::string me = orvu::ServicePipe::currentAccount();
  struct Case {
    const char* name;
    std::string owner;
    std::string expected;  // empty: the default, LocalSystem
    bool trusted;
  };
  const Case cases[] = {
      {"owned by SYSTEM, as the service's", "S-1-5-18", "", true},
      {"owned by the expected account", me, me, true},
      {"owned by this user, SYSTEM expected", me, "", false},
      {"owned by the Administrators group", "S-1-5-32-544", "", false},
      {"owned by another user", "S-1-5-21-1-2-3-1001", me, false},
  };
  for (const Case& c : cases) {
    FakePipeServer server({{"{\"ok\":true}\n"}}, {c.owner, ""});
    ExchangeOptions options;
    options.path = server.path();
    options.expectedAccount = c.expected;
    auto failure = orvu::ServicePipe::Failure::none;
    const auto answer = exchangeLine("{\"op\":\"status\"}", options, &failure);
    if (c.trusted) {
      EXPECT_EQ(answer, "{\"ok\":true}") << c.name;
      EXPECT_EQ(failure, orvu::ServicePipe::Failure::none) << c.name;
    } else {
      EXPECT_EQ(answer, std::nullopt) << c.name;
      EXPECT_EQ(failure, orvu::ServicePipe::Failure::notOurService) << c.name;
      // Opened and closed again, with nothing written.
      EXPECT_FALSE(server.waitForRequests(1, 300ms) && !server.requests()[0].empty()) << c.name;
    }
  }
}

// Wine hands every server the client's full identity, whatever the client asked.
TEST(PipeExchange, TheServerMayIdentifyTheClientButNotActAsIt) {
  if (underWine()) GTEST_SKIP() << "Wine ignores the client's quality of service";
  FakePipeServer server({{"{}\n"}});
  EXPECT_EQ(exchangeLine("{\"op\":\"status\"}", to(server)), "{}");
  ASSERT_TRUE(server.waitForRequests(1, 5s));
  EXPECT_EQ(server.impersonationLevels(), std::vector<int>{SecurityIdentification});
}

TEST(PipeExchange, BusyPipeThatStaysBusyGivesNoneAfterAFailedWait) {
  if (underWine()) GTEST_SKIP() << "the one-instance fixture hangs under Wine";
  OneInstancePipe pipe(1000);
  ASSERT_TRUE(pipe.held());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(exchangeLine("{\"op\":\"status\"}", oneInstance(300)), std::nullopt);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2000ms);
}

TEST(PipeExchange, BusyPipeFreedDuringTheWaitIsOpenedOnTheNextAttempt) {
  if (underWine()) GTEST_SKIP() << "the one-instance fixture hangs under Wine";
  OneInstancePipe pipe(300);
  ASSERT_TRUE(pipe.held());
  EXPECT_EQ(exchangeLine("{\"op\":\"status\"}", oneInstance(2000)), "{}");
}

}  // namespace
#endif  // _WIN32
