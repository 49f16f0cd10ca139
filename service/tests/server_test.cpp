// The control pipe against the real listener (a Unix socket on Linux, the
// named pipe on Windows) and a real tunnel whose outside world is faked.
#include "server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "paths_log.h"
#include "support/fakes.h"
#include "support/tunnel_state.h"
#include "version.h"

#ifdef _WIN32
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include "subprocess.h"
#else
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "support/free_port.h"
#endif

namespace orvusvc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using fakes::FakeNet;
using fakes::NullRunner;

// Longest request line, in bytes and without its terminator, that the tests expect to be answered.
// One byte more must get the connection closed without an answer.
constexpr size_t kLimit = 270336;

// ---- A client of the pipe, with timeouts so a broken server fails a test
// instead of hanging it. ----

enum class Got { data, closed, timeout };

#ifdef _WIN32
// The handle is opened for overlapped I/O so that each read and write can be given a time limit.
// Both wait on the one event m_ev, so a Client must not send and read at the same time from two
// threads.
class Client {
 public:
  // Tries up to `attempts` times and returns null when none succeeds. A missing name costs 10 ms a
  // try, so the default 200 tries give a server about 2 s to appear. Pass 1 to check that a name
  // is gone without that delay.
  static std::unique_ptr<Client> open(const std::string& name, int attempts = 200) {
    const std::wstring w = widen(name);
    for (int i = 0; i < attempts; ++i) {
      HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
      if (h != INVALID_HANDLE_VALUE) return std::unique_ptr<Client>(new Client(h));
      // Busy means the name exists but every instance is taken, so it pays to wait for a free one.
      // For other errors, such as a name that does not exist yet, there is nothing to wait on and
      // the loop just sleeps.
      if (GetLastError() == ERROR_PIPE_BUSY)
        WaitNamedPipeW(w.c_str(), 100);
      else
        std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }
  ~Client() {
    CloseHandle(m_h);
    CloseHandle(m_ev);
  }
  // Writes at most 65536 bytes at a time and drops what was taken from the front of `data`. False
  // means an error or a piece that stalled for 10 s; earlier pieces may already have reached the
  // server.
  bool send(std::string_view data) {
    while (!data.empty()) {
      OVERLAPPED ov{};
      ov.hEvent = m_ev;
      DWORD n = 0;
      if (!WriteFile(m_h, data.data(), static_cast<DWORD>(std::min<size_t>(data.size(), 65536)), &n,
                     &ov)) {
        if (GetLastError() != ERROR_IO_PENDING) return false;
        if (WaitForSingleObject(m_ev, 10000) != WAIT_OBJECT_0) {
          // Cancelling only asks for the write to stop. The blocking GetOverlappedResult then
          // waits until the system has finished with `ov`, which lives on this stack frame;
          // returning sooner would leave it writing to memory that is no longer ours.
          CancelIoEx(m_h, &ov);
          GetOverlappedResult(m_h, &ov, &n, TRUE);
          return false;
        }
        // A pending write has its byte count only here, and the loop needs that count to move
        // `data` on.
        if (!GetOverlappedResult(m_h, &ov, &n, FALSE)) return false;
      }
      data.remove_prefix(n);
    }
    return true;
  }
  // Makes one read and appends what arrives to `out`, which may be part of a line or several
  // lines. Splitting them is left to Lines.
  Got readSome(std::string* out, std::chrono::milliseconds wait) {
    char buf[65536];
    OVERLAPPED ov{};
    ov.hEvent = m_ev;
    DWORD n = 0;
    if (!ReadFile(m_h, buf, sizeof buf, &n, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING) return Got::closed;
      if (WaitForSingleObject(m_ev, static_cast<DWORD>(wait.count())) != WAIT_OBJECT_0) {
        CancelIoEx(m_h, &ov);
        // The read may complete just before the cancel reaches it. The call then succeeds, and the
        // bytes are kept by falling through to the append; reporting a timeout would lose them.
        if (!GetOverlappedResult(m_h, &ov, &n, TRUE)) return Got::timeout;
      } else if (!GetOverlappedResult(m_h, &ov, &n, FALSE)) {
        return Got::closed;
      }
    }
    if (n == 0) return Got::closed;
    out->append(buf, n);
    return Got::data;
  }

  HANDLE handle() const { return m_h; }

 private:
  // The event is manual-reset, as overlapped operations expect: starting a read or write clears it
  // and completion sets it, and a wait does not use the signal up before GetOverlappedResult looks
  // at it.
  explicit Client(HANDLE h) : m_h(h), m_ev(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  HANDLE m_h;
  HANDLE m_ev;
};
#else
class Client {
 public:
  // The unnamed second parameter is ignored. It lets the tests call open(name, 1) on both
  // platforms; here there is a single connect, and null when it fails. The path must fit sun_path
  // together with its terminating zero.
  static std::unique_ptr<Client> open(const std::string& path, int = 1) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return nullptr;
    }
    return std::unique_ptr<Client>(new Client(fd));
  }
  ~Client() { close(m_fd); }
  // Waits up to 10 s for room before each piece. MSG_DONTWAIT keeps a full socket buffer from
  // blocking past that limit, and EAGAIN simply goes round again. MSG_NOSIGNAL turns a write to a
  // closed connection into an error, where SIGPIPE would end the whole test program.
  bool send(std::string_view data) {
    while (!data.empty()) {
      pollfd p{m_fd, POLLOUT, 0};
      if (poll(&p, 1, 10000) != 1) return false;
      const ssize_t n = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) return false;
      if (n > 0) data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  Got readSome(std::string* out, std::chrono::milliseconds wait) {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return Got::timeout;
    char buf[65536];
    const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
    // Zero is an orderly end and a negative value an error such as a reset. Both mean that the
    // server is finished with this connection.
    if (n <= 0) return Got::closed;
    out->append(buf, static_cast<size_t>(n));
    return Got::data;
  }
  // Lets a test half-close the connection with shutdown(), which send and readSome cannot express.
  int fd() const { return m_fd; }

 private:
  explicit Client(int fd) : m_fd(fd) {}
  int m_fd;
};
#endif

// Reads whole lines off a client.
class Lines {
 public:
  // Keeps a reference, so the client must outlive it. Bytes read beyond one line wait in m_buf for
  // the next call, so use a single Lines for a connection's whole life; a second one would miss
  // them.
  explicit Lines(Client& c) : m_client(c) {}
  // The next line without "\n"; none when the server closed or stayed silent.
  std::optional<std::string> next(std::chrono::milliseconds wait = 10s) {
    // The deadline covers the whole line. A server that trickles bytes cannot stretch the wait
    // with each read.
    const auto until = Clock::now() + wait;
    for (;;) {
      // The buffer is searched before the socket is read, because two answers can arrive in one
      // read. The second is then returned without waiting for data that will not come.
      if (auto nl = m_buf.find('\n'); nl != std::string::npos) {
        std::string line = m_buf.substr(0, nl);
        m_buf.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left <= 0ms) return std::nullopt;
      if (m_client.readSome(&m_buf, left) != Got::data) return std::nullopt;
    }
  }
  // Whether the server closes (true) rather than stays open, sending nothing.
  Got endWithin(std::chrono::milliseconds wait) {
    const Got g = m_client.readSome(&m_buf, wait);
    // Bytes left over from an earlier read count as data even when the connection has just ended.
    // Got::closed therefore means that the server closed and that no unexpected output came before
    // it.
    return g == Got::data || !m_buf.empty() ? Got::data : g;
  }

 private:
  Client& m_client;
  std::string m_buf;
};

// ---- The tunnel's outside world ----

const std::string kConfig =
    R"({"inbounds":[{"tag":"in","listen":"127.0.0.1","port":10087,"protocol":"socks"}],"outbounds":[{"tag":"proxy","protocol":"freedom"}]})";

// The config travels as a JSON string inside the JSON request, so dump() escapes its quotes.
// dump() without an indent puts no line break in the text, so the added "\n" is the only one and
// ends the request.
std::string connectLine(const std::string& ip = "198.51.100.7") {
  nlohmann::ordered_json j = {
      {"op", "connect"}, {"config", kConfig}, {"serverIp", ip}, {"label", "Test"}};
  return j.dump() + "\n";
}

// Builds the exact text of an answer, with the version last. Tests compare whole strings, so the
// order of keys and the absence of extra keys are checked too. The comma appears only when there
// are fields before the version.
std::string answer(const std::string& fields) {
  return "{" + fields + std::string(fields.empty() ? "" : ",") + "\"version\":\"" +
         kServiceVersion + "\"}";
}

// The random part keeps test programs that run side by side apart, and the counter keeps calls
// within one program apart even if the random numbers repeat.
std::string uniqueTag() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return std::to_string(rd()) + "-" + std::to_string(counter++);
}

// Polls `pred` every 20 ms. The last call after the deadline catches a condition that came true
// during the final sleep, and means `pred` runs at least once even with no time to wait.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds wait = 10s) {
  for (const auto until = Clock::now() + wait; Clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    if (pred()) return true;
  }
  return pred();
}

// Each test gets its own folder, pipe name and tunnel. A test that needs other tunnel settings
// calls makeTunnel() before start(), and one that needs another pipe name sets pipeName before
// start(), because both are read there.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data folder is passed through an environment variable, which belongs to the whole
    // process, so two of these tests cannot run at once in one process. A Linux socket is a file
    // inside this folder, while a Windows pipe lives outside the file system and needs a unique
    // name of its own.
    dir = fs::temp_directory_path() / ("orvu-server-" + uniqueTag());
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "data");
#ifdef _WIN32
    _putenv_s("ORVU_DATA_DIR", (dir / "data").string().c_str());
    pipeName = "\\\\.\\pipe\\OrvuVPN.test-" + uniqueTag();
#else
    setenv("ORVU_DATA_DIR", (dir / "data").c_str(), 1);
    pipeName = (dir / "pipe").string();
#endif
  }

  // The accept loop ends first, then the tunnel, and the folder both use goes last. The error code
  // keeps a file that cannot be removed from throwing out of the teardown.
  void TearDown() override {
    stop();
    if (tunnel) tunnel->Shutdown();
    tunnel.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void makeTunnel(std::chrono::milliseconds socksWait = 2s, int socksPort = 10087) {
    Tunnel::Options o;
    const fs::path bin = dir / "bin";
    // The program folder is looked up through a function and not fixed here, so tests can install
    // programs after the tunnel has been made. `bin` is captured by copy because the lambda
    // outlives this call.
    o.binaryDir = [bin] { return binaryDirFrom(bin.string()); };
    o.dataDir = (dir / "data").string();
    o.socksWait = socksWait;
    o.socksPort = socksPort;
    o.addressPause = 10ms;
    tunnel = Tunnel::create(net, runner, o);
  }

  // Without a limit, the server's own.
  void start(std::optional<std::chrono::milliseconds> idleLimit = 60s) {
    // Keeps a tunnel that the test has already made with its own wait and port.
    if (!tunnel) makeTunnel();
    server = std::make_unique<Server>(tunnel, pipeName);
    if (idleLimit) server->setIdleLimit(*idleLimit);
    // Listening before the thread starts means that a client can connect as soon as start()
    // returns. On failure the ASSERT leaves only this helper, not the test, and no thread has been
    // started for stop() to join.
    ASSERT_EQ(server->Listen(), std::nullopt);
    serving = std::thread([this] { server->Serve(); });
  }

  // Close() makes Serve() return, the join waits for that, and only then is the server destroyed,
  // since the thread uses it to the end. Each step checks its own state, so stop() may run twice
  // or after a test has joined the thread itself.
  void stop() {
    if (server) server->Close();
    if (serving.joinable()) serving.join();
    server.reset();
  }

  // An ASSERT cannot be used in a function that returns a value, so a failure is recorded and null
  // is returned. Callers have to check for it.
  std::unique_ptr<Client> client() {
    auto c = Client::open(pipeName);
    EXPECT_TRUE(c) << "could not open " << pipeName;
    return c;
  }

  // One request on a connection of its own.
  std::string ask(const std::string& line) {
    // The connection closes on return. Failures come back as bracketed text that cannot equal a
    // JSON answer, so callers see them as an ordinary mismatch.
    auto c = client();
    if (!c || !c->send(line)) return "(send failed)";
    return Lines(*c).next().value_or("(no answer)");
  }

  fs::path dir;
  std::string pipeName;
  // Declared before `tunnel`, as `runner` is, and so destroyed after it: the tunnel is created
  // with both of them.
  FakeNet net;
  NullRunner runner;
  std::shared_ptr<Tunnel> tunnel;
  std::unique_ptr<Server> server;
  std::thread serving;
};

TEST_F(ServerTest, AnswersEachLineInOrderAndSkipsBlankOnes) {
  start();
  auto c = client();
  ASSERT_TRUE(c);
  Lines lines(*c);
  // Six lines in one write: four hold nothing but white space, two are requests. Exactly two
  // answers may follow. "Connect" with a capital is an unknown operation, so names are matched by
  // case.
  ASSERT_TRUE(c->send("\n  \r\n{\"op\":\"status\"}\r\n\t \n{\"op\":\"Connect\"}\n\n"));
  EXPECT_EQ(lines.next(), answer(R"("ok":true,"state":"idle")"));
  EXPECT_EQ(lines.next(),
            answer(R"("ok":false,"error":"unknown operation","code":"unknownOp","state":"idle")"));
  // Nothing was queued for the blank lines: the next answer is the next request's.
  ASSERT_TRUE(c->send("{\"op\":\"stats\"}\n"));
  EXPECT_EQ(lines.next(), answer(R"("ok":true,"state":"idle")"));
}

TEST_F(ServerTest, AnswersEveryKindOfRequestWithItsKeysInOrder) {
  start();
  const std::string unknown =
      answer(R"("ok":false,"error":"unknown operation","code":"unknownOp","state":"idle")");
  const std::string malformed =
      answer(R"("ok":false,"error":"malformed request","code":"malformedRequest","state":"idle")");
  const std::string badAddress =
      answer(R"("ok":false,"error":"serverIp must be a literal IPv4 address",)"
             R"("code":"serverAddressRefused","state":"idle")");
  const std::string idle = answer(R"("ok":true,"state":"idle")");
  struct Case {
    std::string request;
    std::string response;
  };
  // A known key of the wrong type makes the request malformed even where the operation has no use
  // for it, such as killSwitch on a status; null counts as absent, and unknown keys are ignored.
  // The nested brackets come to 200,000 bytes, under kLimit, so it is the parsing that must refuse
  // them and not the line limit.
  const std::vector<Case> cases = {
      {R"({"op":"status"})", idle},
      {R"({"op":"stats"})", idle},  // neither counter while not connected
      {R"({"op":"disconnect"})", idle},
      {R"({"op":"status","label":null,"extra":[1,{"x":2}]})", idle},
      {R"({"op":"Connect"})", unknown},
      {R"({"op":"STATUS"})", unknown},
      {R"({"op":""})", unknown},
      {R"({})", unknown},
      {R"({"Op":"status"})", unknown},
      {R"({"op":"connect","config":"{}","serverIp":"not-an-ip"})", badAddress},
      // The connect's flags are booleans or absent; they change nothing else.
      {R"({"op":"connect","config":"{}","serverIp":"x","killSwitch":false,"allowLan":null})",
       badAddress},
      {R"({"op":"connect","config":"{}","serverIp":"198.51.100.7","killSwitch":"yes"})", malformed},
      {R"({"op":"connect","config":"{}","serverIp":"198.51.100.7","allowLan":1})", malformed},
      {R"({"op":"status","killSwitch":[true]})", malformed},
      {R"({"op":1})", malformed},
      {R"({"op":"connect","config":"{}","serverIp":198})", malformed},
      {R"({"op":"connect","config":{"inbounds":[]},"serverIp":"198.51.100.7"})", malformed},
      {R"({"op":"status","label":["x"]})", malformed},
      {R"({"op":"status","label":true})", malformed},
      {R"(["op","status"])", malformed},
      {R"("status")", malformed},
      {"42", malformed},
      {"null", malformed},
      {R"({"op":"status")", malformed},
      {R"({"op":"status"} {"op":"status"})", malformed},
      {"{\"op\":\"status\",\"label\":\"\xff\"}", malformed},
      {std::string(100000, '[') + std::string(100000, ']'), malformed},
  };
  // All cases share one connection, so a malformed request must neither close it nor put later
  // answers out of step.
  auto c = client();
  ASSERT_TRUE(c);
  Lines lines(*c);
  for (const Case& k : cases) {
    // Cut to 80 characters because the longest request would fill the test log.
    SCOPED_TRACE(k.request.substr(0, 80));
    ASSERT_TRUE(c->send(k.request + "\n"));
    EXPECT_EQ(lines.next(), k.response);
  }
}

TEST_F(ServerTest, FailedConnectIsReportedUntilAndAfterDisconnect) {
  start();
  // The bin folder is empty, so this call fails as the tunnel's own lookup will. Taking the
  // expected message from it avoids a second copy of the wording, and dump() then adds the quotes
  // and escapes it has inside an answer.
  const std::string notFound = binaryDirFrom((dir / "bin").string()).error().message();
  const std::string error = nlohmann::json(notFound).dump();
  auto c = client();
  ASSERT_TRUE(c);
  Lines lines(*c);
  ASSERT_TRUE(c->send(connectLine()));
  // Missing programs are found before anything changes: the tunnel stays idle.
  EXPECT_EQ(lines.next(),
            answer(R"("ok":false,"error":)" + error + R"(,"code":"coreMissing","state":"idle")"));
  // Another connection sees the same tunnel.
  EXPECT_EQ(ask("{\"op\":\"status\"}\n"), answer(R"("ok":true,"state":"idle")"));
  ASSERT_TRUE(c->send("{\"op\":\"disconnect\"}\n{\"op\":\"status\"}\n"));
  EXPECT_EQ(lines.next(), answer(R"("ok":true,"state":"idle")"));
  EXPECT_EQ(lines.next(), answer(R"("ok":true,"state":"idle")"));
}

TEST_F(ServerTest, LineLimitIsExactlyTheLongestServedLine) {
  start();
  // A status request padded to `size` bytes, without its terminator.
  auto padded = [](size_t size) {
    // The 2 stands for the closing quote and brace. For kLimit the head takes 24 bytes, which
    // leaves 270336 - 24 - 2 = 270310 bytes of "x". A size under 26 would wrap round, as the
    // arithmetic is unsigned.
    const std::string head = R"({"op":"status","label":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  struct Case {
    size_t size;
    std::string terminator;
    bool answered;
  };
  for (const Case& k : std::vector<Case>{{kLimit, "\n", true},
                                         {kLimit, "\r\n", true},
                                         {kLimit, "", true},  // the last line of the input
                                         {kLimit + 1, "\n", false},
                                         {kLimit + 1, "", false},
                                         {kLimit * 4, "\n", false}}) {
#ifdef _WIN32
    if (k.terminator.empty()) continue;  // a named pipe client cannot half-close
#endif
    SCOPED_TRACE(std::to_string(k.size) + " bytes, terminator " +
                 nlohmann::json(k.terminator).dump());
    auto c = client();
    ASSERT_TRUE(c);
    Lines lines(*c);
    // The result is ignored because the server may close in the middle of an oversized line and
    // make the send fail. What can be read afterwards decides the case.
    c->send(padded(k.size) + k.terminator);
#ifndef _WIN32
    // Ends the input but leaves the reading side open, so the server sees its last line finished
    // by end of input and can still answer it.
    if (k.terminator.empty()) shutdown(c->fd(), SHUT_WR);
#endif
    if (k.answered) {
      EXPECT_EQ(lines.next(), answer(R"("ok":true,"state":"idle")"));
    } else {
      EXPECT_EQ(lines.endWithin(10s), Got::closed);
    }
  }
}

// The limit is 400 ms and each client stays about 1.2 s. Loose bytes and blank lines must not
// extend the time, while a complete request must: six requests 200 ms apart and the final one
// below make seven answers.
TEST_F(ServerTest, ClosesConnectionsThatDoNotCompleteALineInTime) {
  start(400ms);
  struct Case {
    std::string name;
    std::function<void(Client&)> behave;  // runs for about 1.2 s
    int answers;
  };
  const std::vector<Case> cases = {
      {"silent", [](Client&) { std::this_thread::sleep_for(1200ms); }, false},
      {"trickling bytes",
       [](Client& c) {
         // Twelve steps of 100 ms, or fewer when a failed send shows that the server has closed.
         for (int i = 0; i < 12 && c.send("{"); ++i) std::this_thread::sleep_for(100ms);
       },
       0},
      {"blank lines",
       [](Client& c) {
         for (int i = 0; i < 12 && c.send("\n"); ++i) std::this_thread::sleep_for(100ms);
       },
       0},
      {"a request every 200 ms",
       [](Client& c) {
         for (int i = 0; i < 6; ++i) {
           c.send("{\"op\":\"status\"}\n");
           std::this_thread::sleep_for(200ms);
         }
       },
       7},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = client();
    ASSERT_TRUE(c);
    const auto opened = Clock::now();
    k.behave(*c);
    // Sent by every client, also those that should have been closed by now. For them no answer may
    // come back, so the result of the send does not matter.
    c->send("{\"op\":\"status\"}\n");
    Lines lines(*c);
    int answers = 0;
    while (lines.next(3s)) ++answers;
    EXPECT_EQ(answers, k.answers);
    if (k.answers == 0) {
      EXPECT_GE(Clock::now() - opened, 400ms);
    }
  }
  EXPECT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
}

// The system's own account counts only against the total, so this runs as
// any other: an ordinary user on Linux, the test's user under Windows.
TEST_F(ServerTest, AnAccountBeyondItsShareIsToldBusyAtOnceAndTheRestAreServed) {
#ifndef _WIN32
  if (geteuid() == 0) GTEST_SKIP() << "root's connections count only against the total";
#endif
  start();
  // These clients send nothing. The default idle limit of 60 s keeps them connected for the length
  // of the test, so their places stay taken.
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 16; ++i) {
    silent.push_back(client());
    ASSERT_TRUE(silent.back());
  }
  // A connect can succeed before the server has accepted it. Waiting for the count makes sure that
  // all 16 places are taken when the extra client arrives.
  ASSERT_TRUE(eventually([&] { return server->connectionCount() == 16; }));
  auto extra = client();
  ASSERT_TRUE(extra);
  Lines told(*extra);
  EXPECT_EQ(told.next(2s),
            answer(R"("ok":false,"error":"too many connections from this account","code":"busy",)"
                   R"("state":"idle")"));
  EXPECT_EQ(told.endWithin(2s), Got::closed);
  // The client that was turned away takes no place, and the 16 before it keep theirs.
  EXPECT_EQ(server->connectionCount(), 16u);
  silent.pop_back();
  ASSERT_TRUE(eventually([&] { return server->connectionCount() == 15; }));
  EXPECT_EQ(ask("{\"op\":\"status\"}\n"), answer(R"("ok":true,"state":"idle")"));
}

TEST_F(ServerTest, CloseEndsServeButNotTheConnectionsItAccepted) {
  start();
  auto c = client();
  ASSERT_TRUE(c);
  Lines lines(*c);
  ASSERT_TRUE(c->send("{\"op\":\"status\"}\n"));
  ASSERT_TRUE(lines.next());
  server->Close();
  serving.join();  // would hang if Close did not unblock the accept
  ASSERT_TRUE(c->send("{\"op\":\"status\"}\n"));
  EXPECT_EQ(lines.next(), answer(R"("ok":true,"state":"idle")"));
  // One attempt is enough, and it keeps the Windows client from retrying a name that should be
  // gone.
  EXPECT_EQ(Client::open(pipeName, 1), nullptr);
}

TEST_F(ServerTest, ASecondListenerOnTheSameNameFails) {
  start();
  Server other(tunnel, pipeName);
  const auto err = other.Listen();
  ASSERT_TRUE(err);
  EXPECT_NE(err->message().find(pipeName), std::string::npos) << err->message();
  // The first listener still owns the name and answers.
  EXPECT_EQ(ask("{\"op\":\"status\"}\n"), answer(R"("ok":true,"state":"idle")"));
}

#ifdef _WIN32

TEST_F(ServerTest, PipeHasTheShapeAndAccessListOfTheService) {
  start();
  auto c = client();
  ASSERT_TRUE(c);
  DWORD flags = 0, outSize = 0, inSize = 0, instances = 0;
  ASSERT_TRUE(GetNamedPipeInfo(c->handle(), &flags, &outSize, &inSize, &instances));
  // The message type is a flag bit, so its absence means a byte pipe, where one read may return
  // part of a line or several lines.
  EXPECT_EQ(flags & PIPE_TYPE_MESSAGE, 0u);
  EXPECT_EQ(outSize, 65536u);
  EXPECT_EQ(inSize, 65536u);
  // Unlimited reads back as 255 or, through the NT layer, as all ones.
  EXPECT_TRUE(instances == PIPE_UNLIMITED_INSTANCES || instances == MAXDWORD) << instances;

  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  // `dacl` points into the descriptor returned in `sd`, so only `sd` is freed at the end.
  ASSERT_EQ(GetSecurityInfo(c->handle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  // Compared in the system's own spelling, which may order the rights differently.
  auto spelled = [](PSECURITY_DESCRIPTOR d) {
    LPWSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
            d, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
      return std::string("(unreadable)");
    }
    std::string out = narrow(text);
    LocalFree(text);
    return out;
  };
  PSECURITY_DESCRIPTOR expected = nullptr;
  // In this notation D:P is an access list that inherits nothing. SY is the local system, BA the
  // administrators and IU users logged on interactively; anyone not listed is refused.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x0012019b;;;IU)", SDDL_REVISION_1, &expected, nullptr));
  EXPECT_EQ(spelled(sd), spelled(expected));
  LocalFree(expected);
  LocalFree(sd);
}

#else

// Asked its version, reports none. Otherwise prints a few lines, then, as its
// "<name>.mode" file says: exits, listens on the port of the "port" file, or
// sleeps until a "stop" file appears.
constexpr const char* kStandIn = R"(#!/usr/bin/python3
import os, socket, sys, time
here = os.path.dirname(os.path.abspath(__file__))
name = os.path.basename(__file__)
if sys.argv[1:] == ["version"]:
    sys.exit(0)
mode = open(os.path.join(here, name + ".mode")).read().strip()
for i in range(3):
    print(name + " line " + str(i), flush=True)
if mode == "exit":
    sys.stdout.buffer.write(b"not utf-8: \xff\xfe\n")
    sys.exit(3)
if mode == "listen":
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", int(open(os.path.join(here, "port")).read())))
    s.listen(16)
    while True:
        c, _ = s.accept()
        c.close()
while not os.path.exists(os.path.join(here, "stop")):
    time.sleep(0.05)
)";

using fakes::freePort;

// Counts the threads of the whole test process, clients included, so compare values only at points
// where the test's own threads are the same. Returns -1 when the line is not found.
int threadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

class ServerStandInTest : public ServerTest {
 protected:
  // Writes the same script under the given name with a mode file beside it. The script reads its
  // mode when it starts, so a later install changes the next run and not one already running. Each
  // stream is a temporary and is closed at the end of its statement, before anything can start the
  // script.
  void install(const std::string& name, const std::string& mode) {
    const fs::path p = dir / "bin" / name;
    std::ofstream(p) << kStandIn;
    fs::permissions(p, fs::perms::owner_all);
    std::ofstream(dir / "bin" / (name + ".mode")) << mode;
  }
  void TearDown() override {
    std::ofstream(dir / "bin" / "stop") << "";
    ServerTest::TearDown();
  }
};

TEST_F(ServerStandInTest, DetailAndCountersTakeTheirPlaces) {
  const int port = freePort();
  std::ofstream(dir / "bin" / "port") << port;
  makeTunnel(5s, port);
  start();
  install(xrayProgramName(), "exit");
  install(tun2socksProgramName(), "sleep");
  const std::string failed = ask(connectLine());
  const std::string detail = tunnel->LastDetail();
  ASSERT_FALSE(detail.empty());
  // Output of a child need not be UTF-8; the answer stays valid JSON.
  EXPECT_NE(detail.find("\xff"), std::string::npos);
  const std::string quoted =
      nlohmann::json(detail).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  EXPECT_EQ(failed, answer(R"("ok":false,"error":"xray exited during startup","code":"coreExited",)"
                           R"("state":"error",)"
                           R"("detail":)" +
                           quoted));
  EXPECT_EQ(ask("{\"op\":\"status\"}\n"),
            answer(R"("ok":true,"code":"coreExited","state":"error","detail":)" + quoted));
  // The old detail outlives the disconnect.
  EXPECT_EQ(ask("{\"op\":\"disconnect\"}\n"), answer(R"("ok":true,"state":"idle")"));
  EXPECT_EQ(ask("{\"op\":\"status\"}\n"), answer(R"("ok":true,"state":"idle","detail":)" + quoted));

  install(xrayProgramName(), "listen");
  install(tun2socksProgramName(), "sleep");
  // Set before the connect, so these values are the starting point from which the later counters
  // are measured.
  net.setBytes(1000, 500);
  ASSERT_EQ(ask(connectLine()), answer(R"("ok":true,"state":"connected")"));
  ASSERT_TRUE(eventually([&] { return net.saw("probe"); }));
  struct Case {
    int64_t rx, tx;
    std::string fields;
  };
  // Counters are differences from the start at 1000 and 500: 1500 received gives 500, and
  // 7000000000 sent gives 6999999500, which needs more than 32 bits. A difference of zero leaves
  // its key out.
  for (const Case& k : std::vector<Case>{
           {1000, 500, R"("ok":true,"state":"connected")"},
           {1500, 500, R"("ok":true,"state":"connected","rxBytes":500)"},
           {1000, 7000000000, R"("ok":true,"state":"connected","txBytes":6999999500)"},
           {1500, 700, R"("ok":true,"state":"connected","rxBytes":500,"txBytes":200)"},
       }) {
    net.setBytes(k.rx, k.tx);
    EXPECT_EQ(ask("{\"op\":\"stats\"}\n"), answer(k.fields));
  }
}

TEST_F(ServerStandInTest, StatusAnswersWhileAConnectWaitsAndDisconnectWaitsForIt) {
  const int port = freePort();  // nothing ever listens on it
  // The connect gives up only after these 3 s. Everything up to the 500 ms silence check has to
  // fit inside them, so a shorter wait would let the connect end first.
  makeTunnel(3s, port);
  install(xrayProgramName(), "sleep");
  install(tun2socksProgramName(), "sleep");
  start();
  auto connecting = client();
  ASSERT_TRUE(connecting);
  Lines connectAnswer(*connecting);
  const auto sent = Clock::now();
  ASSERT_TRUE(connecting->send(connectLine()));
  // Without this the status below could be answered before the connect has begun, and would say
  // "idle".
  ASSERT_TRUE(eventually([&] { return tunnel->State() == TunnelState::Connecting; }));
  EXPECT_EQ(ask("{\"op\":\"status\"}\n"), answer(R"("ok":true,"state":"connecting")"));
  EXPECT_EQ(ask("{\"op\":\"stats\"}\n"), answer(R"("ok":true,"state":"connecting")"));
  EXPECT_LT(Clock::now() - sent, 2500ms);  // answered long before the connect gave up

  auto disconnecting = client();
  ASSERT_TRUE(disconnecting);
  Lines disconnectAnswer(*disconnecting);
  ASSERT_TRUE(disconnecting->send("{\"op\":\"disconnect\"}\n"));
  // The disconnect waits for the connect to give up, then tears down.
  EXPECT_EQ(disconnectAnswer.endWithin(500ms), Got::timeout);
  const auto connectReply = connectAnswer.next();
  ASSERT_TRUE(connectReply);
  const auto reply = nlohmann::ordered_json::parse(*connectReply);
  EXPECT_EQ(reply["error"],
            "xray is running but never accepted on 127.0.0.1:" + std::to_string(port));
  // The state is read when the answer is made; the waiting disconnect may
  // already have run by then.
  EXPECT_TRUE(reply["state"] == "error" || reply["state"] == "idle") << *connectReply;
  EXPECT_EQ(reply["detail"], tunnel->LastDetail());
  EXPECT_EQ(disconnectAnswer.next(), answer(R"("ok":true,"state":"idle")"));
  EXPECT_EQ(ask("{\"op\":\"status\"}\n"), answer(R"("ok":true,"state":"idle","detail":)" +
                                                 nlohmann::json(tunnel->LastDetail()).dump()));
}

TEST_F(ServerTest, SocketIsReplacedWhenStaleAndClosedToOthers) {
  // A socket file left by a dead server.
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", pipeName.c_str());
    // Binding creates the socket file and closing the descriptor does not remove it. What remains
    // is a name that nobody answers.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  start();
  EXPECT_EQ(ask("{\"op\":\"status\"}\n"), answer(R"("ok":true,"state":"idle")"));
  struct stat st {};
  ASSERT_EQ(stat(pipeName.c_str(), &st), 0);
  // The expected mode depends on the machine: with an "orvuvpn" group the socket is open to that
  // group as well, without one to its owner alone.
  const group* g = getgrnam("orvuvpn");
  EXPECT_EQ(st.st_mode & 0777, g ? 0660u : 0600u);
  if (g) {
    EXPECT_EQ(st.st_gid, g->gr_gid);
  }
}

TEST_F(ServerTest, ListenMakesTheSocketFolderAndRefusesOtherFiles) {
  pipeName = (dir / "run" / "orvuvpn" / "pipe").string();
  // Only the parent is made here. The last folder is left for Listen() to create.
  fs::create_directories(dir / "run");
  start();
  struct stat st {};
  ASSERT_EQ(stat((dir / "run" / "orvuvpn").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // This drops the server but keeps the tunnel, which the second server below is built on.
  stop();

  std::ofstream(dir / "data" / "plain") << "keep";
  Server other(tunnel, (dir / "data" / "plain").string());
  ASSERT_TRUE(other.Listen());
  EXPECT_TRUE(fs::is_regular_file(dir / "data" / "plain"));
}

TEST_F(ServerTest, PeerCredentialsAreLoggedOnlyInDebugMode) {
  start();
  // False has to come first: the log is read from its beginning each time, so a line written in
  // debug mode would still be there for the other check.
  for (bool debug : {false, true}) {
    setDebugLogging(debug);
    ask("{\"op\":\"status\"}\n");
    setDebugLogging(false);
    std::ifstream log(dir / "data" / "service.log");
    const std::string text((std::istreambuf_iterator<char>(log)), {});
    // Client and server run in this same process, so the credentials of the peer are the test's
    // own.
    const std::string expected = "[svc] pipe client pid " + std::to_string(getpid()) + " uid " +
                                 std::to_string(getuid()) + " gid " + std::to_string(getgid());
    EXPECT_EQ(text.find(expected) != std::string::npos, debug) << text;
  }
}

// 200 clients at once, well-behaved and not; a probe client must keep getting
// answers, and once they are gone so are their threads.
TEST_F(ServerTest, HostileCrowdNeitherStopsTheServerNorLeavesThreads) {
  start(1s);
  ASSERT_EQ(ask("{\"op\":\"status\"}\n"), answer(R"("ok":true,"state":"idle")"));
  ASSERT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
  // Taken once the first request has been served and its connection has gone, so that threads the
  // server keeps for good are part of the baseline.
  const int idleThreads = threadCount();

  std::atomic<bool> crowdDone{false};
  std::atomic<int> wrongAnswers{0};
  std::vector<std::thread> crowd;
  for (int i = 0; i < 200; ++i) {
    // `i` is captured by value because the loop changes it while the threads run. The rest is
    // shared by reference and lives until the joins below.
    crowd.emplace_back([&, i] {
      std::mt19937 rng(i);
      auto c = Client::open(pipeName);
      if (!c) return;
      Lines lines(*c);
      // Forty clients of each kind. The generator is seeded with the client's number, so the
      // random bytes are the same on every run.
      switch (i % 5) {
        case 0:  // valid and malformed, answers read
          for (int k = 0; k < 5; ++k) {
            c->send(k % 2 ? "{\"op\":\"status\"}\n" : "{\"op\":7}\n");
            auto line = lines.next();
            const bool ok =
                line && line->find(k % 2 ? "\"ok\":true" : "malformed") != std::string::npos;
            if (!ok) ++wrongAnswers;
          }
          break;
        case 1: {  // random bytes, answers never read
          std::string junk(20000, '\0');
          for (char& ch : junk) ch = static_cast<char>(rng());
          c->send(junk);
          break;
        }
        case 2:  // silent until the server gives up on it
          // Waits for longer than the server's 1 s limit, so it is the server that ends the
          // connection.
          lines.endWithin(3s);
          break;
        case 3:  // vanishes mid-line
          c->send("{\"op\":\"sta");
          break;
        case 4:  // one oversized line
          c->send(std::string(kLimit + 10, 'x'));
          break;
      }
    });
  }
  std::thread probe([&] {
    while (!crowdDone) {
      if (ask("{\"op\":\"status\"}\n") != answer(R"("ok":true,"state":"idle")")) ++wrongAnswers;
      std::this_thread::sleep_for(20ms);
    }
  });
  // The crowd is joined before the flag is set, which keeps the probe asking for as long as any of
  // them is active. All of the test's threads must have ended before threads are counted.
  for (auto& t : crowd) t.join();
  crowdDone = true;
  probe.join();
  EXPECT_EQ(wrongAnswers, 0);
  EXPECT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
  EXPECT_TRUE(eventually([&] { return threadCount() <= idleThreads; }))
      << threadCount() << " threads, " << idleThreads << " before";
}

// The listing holds a descriptor of its own while it counts, so the result is one too high each
// time. That cancels out when two results are compared.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Runs `body` in a child process as the user and group `id`, and returns the
// child's pid. The child may use system calls only: the parent runs threads.
pid_t runAs(uid_t id, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // Raises the soft limit to the hard one, because the crowd opens 1,000 sockets on top of the
  // descriptors it inherits.
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  // The order matters: once setuid has given up root, changing groups is no longer allowed. The
  // code 100 sets this failure apart from the 0 or 1 that the bodies return.
  if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(100);
  // Ends the child without running exit handlers or flushing stream buffers copied from the
  // parent.
  _exit(body());
}

// Takes a finished address so that a forked child has no strings to build. Returns -1 on failure
// and leaves no descriptor open.
int dial(const sockaddr_un& addr) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Returns -1 for a child ended by a signal, which cannot be mistaken for an exit code.
int childExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 1,000 silent connections of one account: it keeps its share and no more,
// the others (root, another account) are answered throughout, and every
// descriptor comes back once it is gone.
TEST_F(ServerTest, ASilentCrowdOfOneAccountLeavesRoomForEveryoneElse) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as other accounts";
  start(std::nullopt);  // the service's own 2 s to send a line
  // Connecting needs search permission on the folder and write permission on the socket. Opening
  // both to everyone means that any refusal comes from the server and not from the file system.
  fs::permissions(dir, fs::perms(0755));
  ASSERT_EQ(chmod(pipeName.c_str(), 0666), 0);
  ASSERT_EQ(ask("{\"op\":\"status\"}\n"), answer(R"("ok":true,"state":"idle")"));
  ASSERT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
  const size_t idleDescriptors = openDescriptors();

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", pipeName.c_str());
  constexpr int kCrowd = 1000;
  // The crowd sends its figures through `report`. It then blocks reading `hold` until the parent
  // closes the writing end, which keeps its connections open for as long as the test needs them.
  int report[2], hold[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(hold), 0);
  static char busy[] =
      R"({"ok":false,"error":"too many connections from this account","code":"busy")";
  const pid_t crowd = runAs(65534, [&] {
    close(report[0]);
    // The child has to close its own copy of the writing end. Otherwise its read at the end would
    // never see end of file, and it would wait for ever.
    close(hold[1]);
    static int fds[kCrowd];
    int open = 0;
    for (int i = 0; i < kCrowd; ++i) {
      // A failed dial leaves `open` as it was and the next one reuses the slot, so the first
      // `open` entries are all valid.
      if ((fds[open] = dial(addr)) >= 0) ++open;
    }
    // Those turned away are told so at once; the rest hear nothing.
    struct timespec pause = {0, 500000000};
    nanosleep(&pause, nullptr);
    int turnedAway = 0;
    for (int i = 0; i < open; ++i) {
      char buf[256] = {};
      pollfd p{fds[i], POLLIN, 0};
      // The comparison covers only the beginning of the answer, as `busy` stops before the state
      // and version. Connections being served have nothing to read and are passed over at once.
      if (poll(&p, 1, 0) == 1 && recv(fds[i], buf, sizeof buf - 1, MSG_DONTWAIT) > 0 &&
          std::strncmp(buf, busy, sizeof busy - 1) == 0) {
        ++turnedAway;
      }
    }
    int figures[2] = {open, turnedAway};
    if (write(report[1], figures, sizeof figures) != sizeof figures) return 1;
    char go;
    return read(hold[0], &go, 1) >= 0 ? 0 : 1;  // holds every connection until told
  });
  ASSERT_GT(crowd, 0);
  // With the parent's copy closed, a crowd that dies early ends the read below with end of file,
  // so the test fails and does not hang.
  close(report[1]);
  close(hold[0]);

  std::atomic<bool> crowdDone{false};
  std::atomic<int> unanswered{0};
  std::atomic<size_t> mostServed{0};
  std::thread probe([&] {
    while (!crowdDone) {
      auto c = Client::open(pipeName);
      if (!c || !c->send("{\"op\":\"status\"}\n") ||
          Lines(*c).next(5s) != answer(R"("ok":true,"state":"idle")")) {
        ++unanswered;
      }
      // The probe's own connection is still open here and may be part of the count. Only this
      // thread writes the maximum, so a separate load and store are enough.
      mostServed = std::max(mostServed.load(), server->connectionCount());
      std::this_thread::sleep_for(20ms);
    }
  });
  int figures[2] = {0, 0};
  EXPECT_EQ(read(report[0], figures, sizeof figures), static_cast<ssize_t>(sizeof figures));
  // Another account while the crowd holds its share: one request, answered.
  int answerPipe[2];
  ASSERT_EQ(pipe(answerPipe), 0);
  const pid_t neighbour = runAs(65533, [&] {
    close(answerPipe[0]);
    const int fd = dial(addr);
    static const char request[] = "{\"op\":\"status\"}\n";
    if (fd < 0 || send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0) return 1;
    static char buf[512];
    size_t got = 0;
    pollfd p{fd, POLLIN, 0};
    // Stops at the end of the line, when the server closes, after 5 s of silence or when the
    // buffer is full. With nothing received the child still exits 0, and the parent's comparison
    // of the text reports the failure.
    while (got < sizeof buf - 1 && poll(&p, 1, 5000) == 1) {
      const ssize_t n = recv(fd, buf + got, sizeof buf - 1 - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (buf[got - 1] == '\n') break;
    }
    return write(answerPipe[1], buf, got) == static_cast<ssize_t>(got) ? 0 : 1;
  });
  // The parent must give up its copy before the loop below, which ends only when no writing end is
  // left open.
  close(answerPipe[1]);
  std::string neighbourAnswer;
  for (char ch; read(answerPipe[0], &ch, 1) == 1;) neighbourAnswer += ch;
  close(answerPipe[0]);
  EXPECT_EQ(childExit(neighbour), 0);
  EXPECT_EQ(neighbourAnswer, answer(R"("ok":true,"state":"idle")") + "\n");

  EXPECT_EQ(figures[0], kCrowd);
  // 16 served; all the others were told why, at once.
  EXPECT_EQ(figures[1], kCrowd - 16);
  // The service's 2 s: the silent ones it served are gone long before the crowd is.
  EXPECT_TRUE(eventually([&] { return server->connectionCount() <= 1; }, 5s))
      << server->connectionCount();
  // The probe has been running until now, which is why the wait above allows one connection.
  crowdDone = true;
  probe.join();
  EXPECT_EQ(unanswered, 0);
  // The crowd's 16, and the probe's and the neighbour's own.
  EXPECT_LE(mostServed, 16u + 4u);
  // This releases the crowd. The neighbour inherited a copy of this end too, so the crowd sees end
  // of file only because the neighbour has already exited.
  close(hold[1]);
  EXPECT_EQ(childExit(crowd), 0);
  close(report[0]);
  EXPECT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= idleDescriptors; }))
      << openDescriptors() << " descriptors, " << idleDescriptors << " when idle";
}

// Unfinished lines share one budget: past it, the connection that would
// overdraw it is closed, a short request still gets through, and the
// budget comes back with the connections.
TEST_F(ServerTest, UnfinishedLinesShareOneBudget) {
  start();
  constexpr size_t kPartial = 260000;  // under the line limit
  // The test expects each held line to use 260000 - 4096 = 255904 bytes of an 8 MiB budget.
  // 8388608 / 255904 rounds down to 32, so of the 40 clients below 8 must be closed.
  constexpr size_t kHeld = (size_t{8} << 20) / (kPartial - 4096);
  // The second round can hold as many lines as the first only if the whole budget has been given
  // back.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<Client>> clients;
    for (size_t i = 0; i < kHeld + 8; ++i) {
      clients.push_back(client());
      ASSERT_TRUE(clients.back());
      clients.back()->send(std::string(kPartial, 'x'));
    }
    EXPECT_EQ(ask("{\"op\":\"status\"}\n"), answer(R"("ok":true,"state":"idle")"));
    // The status answered after the last line was read: whoever was closed is by now.
    size_t closed = 0;
    for (auto& c : clients) {
      std::string ignored;
      // Adds 1 for a closed connection. One that is still held has nothing to read and runs into
      // the 20 ms timeout.
      closed += c->readSome(&ignored, 20ms) == Got::closed;
    }
    EXPECT_EQ(clients.size() - closed, kHeld);
    // Closes the held connections and waits until the server has let go of them, so that the next
    // round does not start with part of the budget in use.
    clients.clear();
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
  }
}

#endif

}  // namespace
}  // namespace orvusvc
