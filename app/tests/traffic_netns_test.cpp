// HTTP through a prepared document: a client core runs what the app would send
// to the service, a server core stands in for the VPN server, and a SOCKS5
// request on the tunnel port reaches a local web page. Everything runs in a
// fresh network namespace that has only its own loopback device.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "geoip_dat.h"
#include "resolver/ipv4_resolver.h"
#include "core/share_link_converter.h"
#include "core/tunnel_config.h"
#include "socket_server.h"
#include "test_process.h"
#include "core/base64.h"

namespace orvu {
namespace {

using std::chrono::milliseconds;
using Json = nlohmann::ordered_json;

constexpr const char* kV2ray = "/usr/bin/v2ray";
// The server's inbound and the client's share link both use this id; they must agree for the
// server to accept the client.
constexpr const char* kUuid = "8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f";
// Finding this text in an answer shows that it came from TinyHttpServer and not from a core's own
// error page.
constexpr const char* kPageToken = "orvu-traffic-ok-7d1e";
constexpr const char* kTargetHost = "example.test";

// Writes to stderr because the scenario runs in a forked child, whose test assertions would not
// reach the parent; only the exit code and these lines do.
void say(const std::string& line) { std::fprintf(stderr, "[netns] %s\n", line.c_str()); }

// ---- the namespace ----

bool bringLoopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  if (ok) {
    // The flags were read first so that the others are kept when these two are added.
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  }
  close(fd);
  return ok;
}

// Refuses to go on unless loopback is the only device: no path may lead out.
bool onlyLoopbackExists() {
  struct if_nameindex* names = if_nameindex();
  if (!names) return false;
  bool onlyLo = true;
  // The array ends with an entry whose index is 0.
  for (struct if_nameindex* n = names; n->if_index != 0; ++n) {
    if (std::strcmp(n->if_name, "lo") != 0) onlyLo = false;
  }
  if_freenameindex(names);
  return onlyLo;
}

// ---- sockets on 127.0.0.1 ----

int connectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Ten seconds bound each blocking call on the socket, so a core that accepts but never answers
  // cannot hang the scenario.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// send() may take only part of the data, so the loop goes on from what was sent. MSG_NOSIGNAL
// turns a closed peer into an error return where SIGPIPE would end the process.
bool sendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Never reads past `count`: bytes of the next part of the reply stay in the socket for the next
// call. A close or timeout before `count` bytes gives false.
bool recvExact(int fd, std::string& out, size_t count) {
  out.clear();
  while (out.size() < count) {
    char buf[256];
    const ssize_t n = recv(fd, buf, std::min(sizeof buf, count - out.size()), 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// A close, an error and a timeout all end the reading alike, and what came so far is returned. The
// limit is checked before each read, so the result can exceed it by less than one buffer.
std::string recvUntilClosed(int fd, size_t limit) {
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// An HTTP GET through a SOCKS5 proxy, the name resolved by the proxy (socks5h).
std::optional<std::string> httpGetThroughSocks5(int socksPort, const std::string& host,
                                                std::string* why) {
  const int fd = connectLoopback(socksPort);
  if (fd < 0) {
    *why = "cannot connect to the SOCKS port";
    return std::nullopt;
  }
  // Every failure after the connection is made leaves through here, so the descriptor is closed.
  auto fail = [&](const std::string& reason) -> std::optional<std::string> {
    *why = reason;
    close(fd);
    return std::nullopt;
  };
  std::string reply;
  // The greeting is version 5, one method offered, method 0 (no authentication); the proxy must
  // pick that one. The explicit lengths are needed because the strings contain zero bytes.
  if (!sendAll(fd, std::string("\x05\x01\x00", 3)) || !recvExact(fd, reply, 2) ||
      reply != std::string("\x05\x00", 2))
    return fail("SOCKS greeting refused");

  // Version 5, CONNECT, a reserved zero, then address type 3, a name preceded by its length in one
  // byte. For example.test that byte is 12, so the host may have at most 255 characters.
  std::string request("\x05\x01\x00\x03", 4);
  request.push_back(static_cast<char>(host.size()));
  request += host;
  request += std::string("\x00\x50", 2);  // port 80
  if (!sendAll(fd, request) || !recvExact(fd, reply, 4)) return fail("no SOCKS connect reply");
  if (reply[1] != 0) return fail("SOCKS connect failed, code " + std::to_string(reply[1]));
  // The proxy's bound address and port follow the four bytes just read. They are not used, but
  // must be drained or they would appear in front of the HTTP answer.
  size_t rest = 0;
  std::string lengthByte;
  switch (reply[3]) {
    case 1:
      rest = 4 + 2;
      break;
    case 4:
      rest = 16 + 2;
      break;
    case 3:
      if (!recvExact(fd, lengthByte, 1)) return fail("short SOCKS reply");
      // The cast keeps a length above 127 from turning negative; the 2 is for the port.
      rest = static_cast<unsigned char>(lengthByte[0]) + 2u;
      break;
    default:
      return fail("bad SOCKS address type");
  }
  if (!recvExact(fd, reply, rest)) return fail("short SOCKS reply");

  // "Connection: close" makes the server end the connection, which is how recvUntilClosed() knows
  // the answer is complete.
  if (!sendAll(fd, "GET /page HTTP/1.1\r\nHost: " + host +
                       "\r\nUser-Agent: orvu-test\r\nConnection: close\r\n\r\n"))
    return fail("cannot send the HTTP request");
  std::string response = recvUntilClosed(fd, 1 << 20);
  close(fd);
  return response;
}

// Serves one fixed page to every request and remembers the Host each asked for.
class TinyHttpServer {
 public:
  // Listens on a port the kernel picks. The thread starts last, after the port is stored, so a
  // failed start leaves no thread and the destructor only has the socket to close.
  bool start() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m_fd, 16) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return false;
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { serve(); });
    return true;
  }

  ~TinyHttpServer() {
    // The order matters: the thread polls m_fd until it sees the flag, so the descriptor may be
    // closed only after the join.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) close(m_fd);
  }

  int port() const { return m_port; }
  std::vector<std::string> hosts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hosts;
  }

 private:
  void serve() {
    // Connections are served one at a time on this thread. The receive timeout keeps a silent
    // client from blocking the others, and the destructor's join, for long.
    test::acceptUntilStopped(m_stop, m_fd, milliseconds(100), [this](int client) {
      timeval tv{5, 0};
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string request;
      char buf[1024];
      // Reads to the blank line that ends the headers, or gives up at 16 KB; a request may arrive
      // in several pieces.
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
        const ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const size_t h = request.find("\r\nHost: ");
      if (h != std::string::npos) {
        // The search starts after the line break that precedes "Host:". For "GET /page HTTP/1.1"
        // followed by the Host line, h is 18 and end is 38, so 12 characters from position 26 are
        // taken: example.test.
        const size_t end = request.find("\r\n", h + 2);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hosts.push_back(request.substr(h + 8, end - h - 8));
      }
      const std::string body = std::string("<html><body>") + kPageToken + "</body></html>\n";
      // The host is recorded before the answer goes out, so a client that has the page can already
      // find its entry in hosts().
      sendAll(client, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      close(client);
    });
  }

  int m_fd = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  // Guards m_hosts, which the serving thread appends to while the scenario's thread reads it.
  std::mutex m_mutex;
  std::vector<std::string> m_hosts;
};

// ---- the scenario, run in the namespace ----

struct Scenario {
  const char* name;
  // The server core's inbound for a port; the share link that reaches it.
  Json (*serverInbound)(int port);
  std::string (*link)(int port);
};

// The redirect sends every connection leaving the server core to the local page, whatever
// destination the client asked for. That is how a request for example.test on port 80 ends at
// `httpPort` on loopback.
Json serverConfig(const Json& inbound, int httpPort) {
  return {{"log", {{"loglevel", "warning"}}},
          {"inbounds", Json::array({inbound})},
          {"outbounds",
           {{{"protocol", "freedom"},
             {"settings", {{"redirect", "127.0.0.1:" + std::to_string(httpPort)}}}}}}};
}

std::string outputOf(const test::TestProcess& p) { return p.output(); }

// Returns 0 on success, 2 when the namespace cannot be set up and 1 when a later step fails. The
// early returns rely on destructors to stop whatever is already running.
int runScenario(const Scenario& s, const std::string& dir) {
  // Must come before any thread or program is started: those created afterwards inherit the new
  // namespace, earlier ones would stay in the old one.
  if (unshare(CLONE_NEWNET) != 0) {
    say(std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno));
    return 2;
  }
  if (!bringLoopbackUp()) return say("cannot bring lo up"), 2;
  if (!onlyLoopbackExists()) return say("the new namespace has more than lo; stopping"), 2;

  TinyHttpServer web;
  if (!web.start()) return say("cannot start the web server"), 1;

  // Picked inside the namespace, where only this scenario's own programs can compete for the port.
  const int serverPort = test::freeTcpPort();
  const std::string serverPath = dir + "/server.json";
  test::writeFile(serverPath, serverConfig(s.serverInbound(serverPort), web.port()).dump(2));
  std::string error;
  auto server =
      test::TestProcess::start({kV2ray, "-config", serverPath}, dir + "/server.log", {}, &error);
  if (!server) return say("server core: " + error), 1;
  if (!test::waitForTcpPort(serverPort, milliseconds(15000))) {
    say("server core did not listen:\n" + outputOf(*server));
    return 1;
  }

  const XrayConfigResult converted = shareLinkToXrayConfig(s.link(serverPort));
  if (!converted.ok()) return say("conversion failed: " + converted.error), 1;
  const PinnedConfig pinned = pinServerIp(converted.config, &resolveIpv4);
  if (pinned.serverIp != "127.0.0.1") return say("server address not pinned"), 1;
  const std::string clientConfig = prepareTunnelConfig(pinned.config, pinned.serverIp);
  const std::string clientPath = dir + "/client.json";
  test::writeFile(clientPath, clientConfig);
  // The asset directory is the scenario's own, where the test has written the small geoip.dat.
  auto client = test::TestProcess::start({kV2ray, "-config", clientPath}, dir + "/client.log",
                                         {{"V2RAY_LOCATION_ASSET", dir}}, &error);
  if (!client) return say("client core: " + error), 1;
  // This port is fixed, but a copy in use on the host does not clash because the namespace has its
  // own ports.
  if (!test::waitForTcpPort(kTunnelSocksPort, milliseconds(15000))) {
    say("client core did not listen on the tunnel port:\n" + outputOf(*client));
    return 1;
  }

  // A few tries absorb the cores' start-up; each one is bounded by socket limits.
  std::string why;
  std::optional<std::string> response;
  for (int attempt = 0; attempt < 3 && !response; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(milliseconds(500));
    response = httpGetThroughSocks5(kTunnelSocksPort, kTargetHost, &why);
    // An answer without the token counts as a failed try. `why` keeps the reason of the last one
    // for the report below.
    if (response && response->find(kPageToken) == std::string::npos) {
      why = "unexpected answer: " + response->substr(0, 300);
      response.reset();
    }
  }
  int result = 0;
  if (!response) {
    say(why);
    result = 1;
  } else if (response->rfind("HTTP/1.1 200", 0) != 0) {
    say("not a 200 answer: " + response->substr(0, 300));
    result = 1;
  } else {
    // The last entry belongs to the latest request, so earlier tries do not disturb the check.
    const std::vector<std::string> hosts = web.hosts();
    if (hosts.empty() || hosts.back() != kTargetHost) {
      say("the page was not asked for by name");
      result = 1;
    }
  }
  if (result != 0) {
    say("client document:\n" + clientConfig);
    say("server core log:\n" + outputOf(*server));
    say("client core log:\n" + outputOf(*client));
  }
  client->stop();
  server->stop();
  return result;
}

// Runs the scenario in a child that owns the namespace; the child's exit code
// is the verdict.
int runInFreshNamespace(const Scenario& s, const std::string& dir) {
  // Empties the stdio buffers before the fork; otherwise buffered text would be copied and could
  // be printed by both processes.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Stays 1 if an exception cuts the scenario short.
    int code = 1;
    try {
      code = runScenario(s, dir);
    } catch (const std::exception& e) {
      say(std::string("exception: ") + e.what());
    }
    std::fflush(nullptr);
    // Leaves without returning into the test framework, and without running destructors of objects
    // copied from the parent, such as the test's TempDir, which the parent still needs.
    _exit(code);
  }
  // Polling with a deadline also covers a hang that no socket limit inside the scenario catches.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // Death by a signal becomes 128 plus its number, so a crash cannot pass for the success value
    // 0.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      say("scenario timed out; stopping it");
      // Its cores die with it (parent-death signal) and the namespace with them.
      kill(pid, SIGKILL);
      // Reaps the killed child before the caller removes the directory its logs are in.
      waitpid(pid, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
}

// Method and password go into both the server's inbound and the link, so the two ends agree.
const std::string kSsMethod = "chacha20-ietf-poly1305";
const std::string kSsPassword = "orvu-netns-secret";

const Scenario kScenarios[] = {
    {"vless over websocket",
     [](int port) -> Json {
       return {{"listen", "127.0.0.1"},
               {"port", port},
               {"protocol", "vless"},
               {"settings", {{"clients", {{{"id", kUuid}}}}, {"decryption", "none"}}},
               {"streamSettings", {{"network", "ws"}, {"wsSettings", {{"path", "/orvu-ws"}}}}}};
     },
     [](int port) {
       // The path is percent-encoded here: %2Forvu-ws must decode to the /orvu-ws the inbound
       // above expects.
       return std::string("vless://") + kUuid + "@127.0.0.1:" + std::to_string(port) +
              "?type=ws&path=%2Forvu-ws&encryption=none#netns-ws";
     }},
    {"shadowsocks aead",
     [](int port) -> Json {
       return {
           {"listen", "127.0.0.1"},
           {"port", port},
           {"protocol", "shadowsocks"},
           {"settings", {{"method", kSsMethod}, {"password", kSsPassword}, {"network", "tcp"}}}};
     },
     [](int port) {
       // The link carries "method:password" in base64 before the @.
       return "ss://" + base64Encode(kSsMethod + ":" + kSsPassword, true, false) +
              "@127.0.0.1:" + std::to_string(port) + "#netns-ss";
     }},
};

TEST(TrafficNetnsTest, HttpFlowsThroughThePreparedConfig) {
  // Lacking root skips the test, while a missing core below fails it.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  ASSERT_EQ(access(kV2ray, X_OK), 0) << kV2ray << " is missing: run scripts/setup";

  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    // Each scenario has its own directory, owned by this process, so it is removed even when the
    // child is killed.
    test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(test::writePrivateGeoipDat(dir.path()));
    // EXPECT lets the remaining scenarios run after one fails.
    EXPECT_EQ(runInFreshNamespace(s, dir.path()), 0) << "see the [netns] lines above";
  }
}

}  // namespace
}  // namespace orvu
