// The service engine, and the whole session (controller and engine), against
// the real orvusvc in debug mode, with Debian's v2ray as the core and a
// tun2socks stand-in that holds a real TUN device. The whole program runs as
// the first process of fresh network, PID and mount namespaces: routes change
// only there, nothing links them to the host's network, and every process in
// them is one this program started. Where a test needs an "internet", a peer
// namespace of its own on the far end of the machine's link plays it.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controllers/vpn_controller.h"
#include "core/share_link_converter.h"
#include "core/vpn_models.h"
#include "geoip_dat.h"
#include "platform/preferences.h"
#include "services/advanced_settings.h"
#include "services/service_engine.h"
#include "test_process.h"
#include "tun2socks_stand_in.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

// Set once main has moved the program into its private namespaces.
bool g_isolated = false;

constexpr const char* kServerIp = "203.0.113.7";  // nothing answers there
constexpr const char* kLink =
    "vless://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@203.0.113.7:443?type=tcp&security=none#Test";
constexpr auto kPollInterval = 300ms;

// ---- the namespace ----

std::string runIp(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  orvu::test::RunResult r = orvu::test::runProcess(argv, 10s);
  if (r.exitCode == 0) return "";
  std::string line;
  for (const std::string& a : argv) line += a + " ";
  return line + "failed: " + r.output;
}

// One veth link whose both ends stay in the namespace, and a default route
// through 192.0.2.254 on it: a machine's network that reaches nothing. Made
// again when a test's peer took the link's far end away with it; empty on
// success.
std::string ensureMachineNetwork() {
  if (runIp({"link", "show", "dev", "eth-test"}).empty()) return std::string();
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"link", "set", "lo", "up"},
           {"link", "add", "eth-test", "type", "veth", "peer", "name", "eth-peer"},
           {"addr", "add", "192.0.2.1/24", "dev", "eth-test"},
           {"link", "set", "eth-peer", "up"},
           {"link", "set", "eth-test", "up"},
           {"route", "add", "default", "via", "192.0.2.254", "metric", "100"},
       }) {
    if (std::string failed = runIp(step); !failed.empty()) return failed;
  }
  return std::string();
}

// Live processes whose kernel name or argv[0] is `name`.
std::vector<pid_t> processesNamed(const std::string& name) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    const std::string cmdline = orvu::test::readFile(dir + "/cmdline");
    if (cmdline.empty()) continue;  // zombies and kernel threads
    std::string comm = orvu::test::readFile(dir + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    const std::string base = fs::path(argv0).filename().string();
    if (comm == name || base == name) found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}

// UDP datagrams to an address the tunnel's half-default routes send into the
// adapter, where the stand-in reads and drops them.
bool sendDatagrams(int count, size_t payload) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "198.51.100.7", &to.sin_addr);
  const std::string data(payload, 'x');
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    ok = sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(data.size());
  }
  close(s);
  return ok;
}

// One request line to the service's socket and its decoded answer, without
// the app's pipe client.
std::optional<Json> askRaw(const std::string& socketPath, const Json& request) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  const std::string line = request.dump() + "\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    for (char buf[4096]; answer.find('\n') == std::string::npos;) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  if (answer.find('\n') == std::string::npos) return std::nullopt;
  Json decoded = Json::parse(answer.substr(0, answer.find('\n')), nullptr, false);
  if (!decoded.is_object()) return std::nullopt;
  return decoded;
}

std::string stateOf(const std::optional<Json>& answer) {
  if (!answer || !answer->contains("state") || !(*answer)["state"].is_string()) return "(none)";
  return (*answer)["state"].get<std::string>();
}

// Runs Qt's event loop until `done` holds or `limit` passes; `done`'s last answer.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (done()) return true;
  QEventLoop loop;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
    if (done() || std::chrono::steady_clock::now() >= deadline) loop.quit();
  });
  tick.start(10);
  loop.exec();
  return done();
}

// Lets the engine's timers run for `span` and reports nothing.
void spinFor(std::chrono::milliseconds span) {
  spinUntil([] { return false; }, span);
}

// What the engine sends on its three streams.
struct Recorder {
  explicit Recorder(orvu::ServiceEngine& engine) {
    QObject::connect(&engine, &orvu::ServiceEngine::statusChanged, &context,
                     [this](orvu::VpnStatus s) { statuses.push_back(std::string(orvu::name(s))); });
    QObject::connect(&engine, &orvu::ServiceEngine::trafficChanged, &context,
                     [this](qint64 bytes) { traffic.push_back(bytes); });
    QObject::connect(&engine, &orvu::ServiceEngine::latencyChanged, &context,
                     [this](int ms) { latencies.push_back(ms); });
  }
  QObject context;
  std::vector<std::string> statuses;
  std::vector<qint64> traffic;
  std::vector<int> latencies;
};

orvu::VpnServer testServer(const std::string& link = kLink) {
  orvu::VpnServer server;
  server.id = "test";
  server.name = "Test";
  server.host = kServerIp;
  server.port = 443;
  server.link = link;
  return server;
}

// A fresh orvusvc per test, in its own program and data directories. The
// program is a copy, since the service looks for the core next to its own
// resolved path.
class EngineAgainstService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_isolated) GTEST_SKIP() << "needs root for private network, PID and mount namespaces";
    ASSERT_EQ(ensureMachineNetwork(), "");
    ASSERT_FALSE(m_dir.path().empty());
    ASSERT_TRUE(fs::exists("/usr/bin/v2ray")) << "Debian's v2ray is the core of these tests";
    m_program = m_dir.file("program");
    m_data = m_dir.file("data");
    m_socket = m_dir.file("orvu.sock");
    fs::create_directories(m_program);
    const fs::path copy = fs::path(m_program) / "orvusvc";
    fs::copy_file(ORVUSVC_PATH, copy);
    fs::permissions(copy, fs::perms::owner_all);
    ASSERT_EQ(symlink("/usr/bin/v2ray", (m_program + "/xray").c_str()), 0) << strerror(errno);
    putProgram("tun2socks", orvu::test::tun2socksStandIn());
    // The prepared configuration's routing names "geoip:private".
    ASSERT_TRUE(orvu::test::writePrivateGeoipDat(m_program));
  }

  void TearDown() override {
    if (HasFailure() && !m_data.empty()) {
      std::fprintf(stderr, "service.log:\n%s\n", serviceLog().c_str());
    }
    stopService();
  }

  void startService() {
    std::string error;
    m_service = orvu::test::TestProcess::start(
        {m_program + "/orvusvc", "debug"}, m_dir.file("orvusvc.out"),
        {{"ORVU_DATA_DIR", m_data}, {"ORVU_PIPE", m_socket}, {"V2RAY_LOCATION_ASSET", m_program}},
        &error);
    ASSERT_TRUE(m_service) << error;
    // The socket exists a moment before it listens: wait for an answer.
    std::optional<Json> answer;
    for (int i = 0; i < 400 && !answer && m_service->running(); ++i) {
      answer = askRaw(m_socket, {{"op", "status"}});
      if (!answer) std::this_thread::sleep_for(25ms);
    }
    ASSERT_EQ(stateOf(answer), "idle") << m_service->output();
  }

  // Tears the tunnel down, ends the service and whatever it left; every
  // process of this namespace is this program's, and orphans come to it as
  // the namespace's first process.
  void stopService() {
    if (!m_service) return;
    askRaw(m_socket, {{"op", "disconnect"}});
    m_service->stop(500ms);
    m_service.reset();
    for (const char* name : {"xray", "tun2socks"}) {
      for (pid_t pid : processesNamed(name)) kill(pid, SIGKILL);
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline &&
           !(processesNamed("xray").empty() && processesNamed("tun2socks").empty())) {
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      std::this_thread::sleep_for(10ms);
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  void putProgram(const std::string& name, const std::string& text) {
    const std::string path = m_program + "/" + name;
    fs::remove(path);
    ASSERT_TRUE(orvu::test::writeFile(path, text));
    fs::permissions(path, fs::perms::owner_all);
  }

  orvu::EngineOptions options(const std::string& pipePath) const {
    orvu::EngineOptions o;
    o.pipe.path = pipePath;  // the expected account stays root
    o.resolver = [](const std::string&, std::chrono::milliseconds) {
      return std::vector<std::string>{};  // literal addresses only: no DNS here
    };
    o.connectLimit = 20s;
    o.disconnectLimit = 10s;
    o.statsLimit = 5s;
    o.statusLimit = 5s;
    o.statsInterval = kPollInterval;
    o.latencyInterval = kPollInterval;
    o.latencyTimeout = 250ms;
    return o;
  }

  std::string serviceLog() const { return orvu::test::readFile(m_data + "/service.log"); }
  std::optional<Json> ask(const Json& request) const { return askRaw(m_socket, request); }

  orvu::test::TempDir m_dir;
  std::string m_program, m_data, m_socket;
  std::unique_ptr<orvu::test::TestProcess> m_service;
  orvu::MemoryPreferences m_prefs;
};

const QString kTotalKey = QString::fromLatin1(orvu::TrafficTotal::kKey);

TEST_F(EngineAgainstService, StartConnectsCountsTheAdaptersTrafficAndStopAddsTheSessionToTheTotal) {
  ASSERT_NO_FATAL_FAILURE(startService());
  const qint64 earlier = 7001;  // the total of sessions before this one
  ASSERT_TRUE(m_prefs.setInt(kTotalKey, earlier));
  orvu::ServiceEngine engine(orvu::TrafficTotal(m_prefs), options(m_socket));
  Recorder rec(engine);
  EXPECT_EQ(engine.totalTrafficBytes(), earlier);
  EXPECT_FALSE(QCoro::waitFor(engine.isTunnelActive()));

  const orvu::StartResult started =
      QCoro::waitFor(engine.start(testServer(), orvu::connectOptionsFrom(m_prefs)));
  ASSERT_TRUE(started.ok()) << started.error->toStdString();
  EXPECT_EQ(rec.statuses, (std::vector<std::string>{"connecting", "connected"}));
  EXPECT_EQ(engine.status(), orvu::VpnStatus::connected);
  EXPECT_EQ(engine.serverIp(), std::optional<std::string>(kServerIp));
  EXPECT_THAT(serviceLog(), HasSubstr("[svc] connect requested (Test)"));
  EXPECT_TRUE(QCoro::waitFor(engine.isTunnelActive()));
  EXPECT_EQ(stateOf(ask({{"op", "status"}})), "connected");

  // Each datagram enters the adapter as one IPv4 packet: 20 + 8 header bytes.
  constexpr int kDatagrams = 5;
  constexpr size_t kPayload = 200;
  constexpr qint64 kSent = kDatagrams * static_cast<qint64>(kPayload + 28);
  ASSERT_TRUE(sendDatagrams(kDatagrams, kPayload)) << strerror(errno);
  ASSERT_TRUE(
      spinUntil([&] { return !rec.traffic.empty() && rec.traffic.back() >= earlier + kSent; }, 10s))
      << "last traffic event: " << (rec.traffic.empty() ? -1 : rec.traffic.back());
  EXPECT_GE(engine.sessionTraffic(), kSent);
  EXPECT_EQ(rec.traffic.back(), earlier + engine.sessionTraffic());
  EXPECT_EQ(engine.totalTrafficBytes(), rec.traffic.back());
  EXPECT_EQ(m_prefs.getInt(kTotalKey).valueOr(-1), earlier) << "stored only when the session ends";

  // The server address is routed around the tunnel to a gateway that never
  // answers, so every probe fails.
  ASSERT_TRUE(spinUntil([&] { return !rec.latencies.empty(); }, 10s));
  EXPECT_THAT(rec.latencies, ::testing::Each(999));

  const qint64 session = engine.sessionTraffic();
  QCoro::waitFor(engine.stop());
  EXPECT_EQ(rec.statuses, (std::vector<std::string>{"connecting", "connected", "disconnected"}));
  EXPECT_EQ(m_prefs.getInt(kTotalKey).valueOr(-1), earlier + session);
  EXPECT_EQ(engine.sessionTraffic(), 0);
  EXPECT_EQ(engine.totalTrafficBytes(), earlier + session);
  EXPECT_FALSE(QCoro::waitFor(engine.isTunnelActive()));
  EXPECT_EQ(stateOf(ask({{"op", "status"}})), "idle");

  // The timers ended with the session: several intervals bring no event.
  const size_t trafficEvents = rec.traffic.size(), latencyEvents = rec.latencies.size();
  spinFor(4 * kPollInterval);
  EXPECT_EQ(rec.traffic.size(), trafficEvents);
  EXPECT_EQ(rec.latencies.size(), latencyEvents);
  EXPECT_EQ(rec.statuses.size(), 3u);
}

TEST_F(EngineAgainstService,
       EachFailureOfTheTunnelGivesItsKindWithTheServicesWordsThenDisconnects) {
  using orvu::ConnectError;
  ASSERT_NO_FATAL_FAILURE(startService());
  struct Case {
    std::string name;
    std::string program;  // replaced by a script that prints `lines` and fails, or removed
    std::vector<std::string> lines;  // none: the program is removed
    ConnectError kind;
    std::string error;  // the service's message for that failure, or its start
  };
  const std::vector<Case> cases = {
      {"the core ends during start-up",
       "xray",
       {"core: cannot load", "core: giving up"},
       ConnectError::coreExited,
       "xray exited during startup"},
      {"tun2socks ends during start-up",
       "tun2socks",
       {"tun: no device", "tun: giving up"},
       ConnectError::adapterNoAddress,
       "tun2socks exited during startup"},
      {"the core is missing", "xray", {}, ConnectError::coreMissing, "xray not found \u2014"},
      {"tun2socks is missing",
       "tun2socks",
       {},
       ConnectError::tun2socksMissing,
       "tun2socks would not start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(m_program + "/xray");
    ASSERT_EQ(symlink("/usr/bin/v2ray", (m_program + "/xray").c_str()), 0);
    putProgram("tun2socks", orvu::test::tun2socksStandIn());
    if (c.lines.empty()) {
      fs::remove(m_program + "/" + c.program);
    } else {
      std::string script = "#!/bin/sh\n";
      for (const std::string& line : c.lines) script += "echo '" + line + "' >&2\n";
      putProgram(c.program, script + "exit 1\n");
    }
    const size_t logBefore = serviceLog().size();

    orvu::ServiceEngine engine(orvu::TrafficTotal(m_prefs), options(m_socket));
    Recorder rec(engine);
    const orvu::StartResult started =
        QCoro::waitFor(engine.start(testServer(), orvu::connectOptionsFrom(m_prefs)));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.failure.kind, c.kind) << orvu::name(started.failure.kind);
    EXPECT_EQ(engine.lastFailure().kind, c.kind);
    EXPECT_THAT(started.failure.message.toStdString(), ::testing::StartsWith(c.error));
    if (!c.lines.empty()) {
      const std::string detail = c.lines[0] + "\n" + c.lines[1];
      EXPECT_EQ(started.failure.detail.toStdString(), detail) << "the program's last lines kept";
      EXPECT_EQ(started.error->toStdString(), c.error + "\n" + detail);
    }
    EXPECT_EQ(rec.statuses, (std::vector<std::string>{"connecting", "error"}));
    EXPECT_EQ(engine.status(), orvu::VpnStatus::error);

    // The engine's disconnect came after the failed connect.
    const std::string log = serviceLog().substr(logBefore);
    const size_t failed = log.find("[svc] connect FAILED: " + c.error);
    ASSERT_NE(failed, std::string::npos) << log;
    EXPECT_NE(log.find("[svc] disconnect requested", failed), std::string::npos) << log;
    EXPECT_EQ(stateOf(ask({{"op", "status"}})), "idle");
    EXPECT_TRUE(m_prefs.getInt(kTotalKey).missing());
  }
}

TEST_F(EngineAgainstService, AConfigurationTheServiceRefusesIsConfigRefused) {
  ASSERT_NO_FATAL_FAILURE(startService());
  // A control plane: nothing the app makes, and nothing the service lets the core open.
  Json config = Json::parse(orvu::baseXrayConfig(testServer().link).value_or("{}"));
  config["api"] = {{"tag", "api"}, {"services", {"HandlerService"}}};
  orvu::ServiceEngine engine(orvu::TrafficTotal(m_prefs), options(m_socket));
  Recorder rec(engine);
  const orvu::StartResult started =
      QCoro::waitFor(engine.startRaw(config.dump(), "Raw", orvu::connectOptionsFrom(m_prefs)));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.failure.kind, orvu::ConnectError::configRefused)
      << started.error->toStdString();
  EXPECT_THAT(started.failure.message.toStdString(), ::testing::StartsWith("config rejected"));
  EXPECT_EQ(rec.statuses, (std::vector<std::string>{"connecting", "error"}));
  EXPECT_EQ(stateOf(ask({{"op", "status"}})), "idle");
}

// Only root (or the group orvuvpn, absent here) may use the service's socket.
TEST_F(EngineAgainstService, AClientThatIsNotRootIsRefusedAccess) {
  ASSERT_NO_FATAL_FAILURE(startService());
  // The folder lets anyone reach the socket, so the socket's own mode decides.
  fs::permissions(fs::path(m_socket).parent_path(), fs::perms::all);
  const pid_t child = fork();
  ASSERT_GE(child, 0) << strerror(errno);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    orvu::ServicePipe::Failure failure = orvu::ServicePipe::Failure::none;
    orvu::ServicePipe::ExchangeOptions options;
    options.path = m_socket;
    const bool answered =
        orvu::ServicePipe::exchangeLine("{\"op\":\"status\"}", options, &failure).has_value();
    _exit(answered ? 101 : static_cast<int>(failure));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(orvu::ServicePipe::Failure::accessDenied));
}

TEST_F(EngineAgainstService, NoServiceGivesServiceNotRunning) {
  // Nothing listens at this path.
  const std::string nobody = m_dir.file("nobody.sock");
  struct Case {
    const char* name;
    std::function<QCoro::Task<orvu::StartResult>(orvu::ServiceEngine&)> start;
  };
  const std::vector<Case> cases = {
      {"start", [](orvu::ServiceEngine& e) { return e.start(testServer(), {}); }},
      {"startRaw",
       [](orvu::ServiceEngine& e) {
         return e.startRaw(orvu::baseXrayConfig(testServer().link).value_or(""), "Raw", {});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvu::ServiceEngine engine(orvu::TrafficTotal(m_prefs), options(nobody));
    Recorder rec(engine);
    const orvu::StartResult started = QCoro::waitFor(c.start(engine));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(*started.error, orvu::ServiceEngine::kServiceNotRunning);
    EXPECT_EQ(started.failure.kind, orvu::ConnectError::serviceNotRunning);
    EXPECT_EQ(rec.statuses, (std::vector<std::string>{"connecting", "error"}));
    EXPECT_EQ(engine.status(), orvu::VpnStatus::error);
    EXPECT_FALSE(QCoro::waitFor(engine.isTunnelActive()));
  }
}

TEST_F(EngineAgainstService, LinkThatDoesNotConvertSendsNoStatusAndNoRequest) {
  ASSERT_NO_FATAL_FAILURE(startService());
  for (const std::string link : {
           "vless://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@203.0.113.7:443?type=&security=none",
           "vless://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@[203.0.113.7:443?type=tcp",
           "vless://8c0f2a4e-6a1b-4c3d\n@203.0.113.7:443?type=tcp",
           "vmess://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@203.0.113.7:443",
       }) {
    SCOPED_TRACE(link);
    const orvu::XrayConfigResult converted = orvu::shareLinkToXrayConfig(link);
    ASSERT_FALSE(converted.ok());
    orvu::ServiceEngine engine(orvu::TrafficTotal(m_prefs), options(m_socket));
    Recorder rec(engine);
    const orvu::StartResult started =
        QCoro::waitFor(engine.start(testServer(link), orvu::connectOptionsFrom(m_prefs)));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error->toStdString(), converted.error);
    EXPECT_THAT(rec.statuses, ::testing::IsEmpty());
    EXPECT_EQ(engine.status(), orvu::VpnStatus::disconnected);
    EXPECT_EQ(engine.lastAnswer(), std::nullopt) << "the service answered a request";
  }
  const std::string log = serviceLog();
  EXPECT_THAT(log, Not(HasSubstr("connect requested")));
  EXPECT_THAT(log, Not(HasSubstr("disconnect requested")));
}

// A tunnel taken away while the engine reports `connected`: by a disconnect
// that is not the engine's, or by the core dying under the service.
TEST_F(EngineAgainstService, TunnelEndedBehindTheEnginesBackEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(startService());
  struct Case {
    std::string name;
    std::function<void()> takeAway;
    std::string serviceState, status;
    orvu::ConnectError kind = orvu::ConnectError::none;
  };
  const std::vector<Case> cases = {
      {"another client disconnects",
       [&] {
         std::optional<Json> answer = ask({{"op", "disconnect"}});
         ASSERT_TRUE(answer);
         EXPECT_EQ((*answer)["ok"], true);
       },
       "idle", "disconnected"},
      {"the core is killed",
       [&] {
         const std::vector<pid_t> core = processesNamed("xray");
         ASSERT_EQ(core.size(), 1u);
         ASSERT_EQ(kill(core[0], SIGKILL), 0);
       },
       "error", "error", orvu::ConnectError::tunnelDied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvu::ServiceEngine engine(orvu::TrafficTotal(m_prefs), options(m_socket));
    Recorder rec(engine);
    const orvu::StartResult started =
        QCoro::waitFor(engine.start(testServer(), orvu::connectOptionsFrom(m_prefs)));
    ASSERT_TRUE(started.ok()) << started.error->toStdString();
    ASSERT_TRUE(QCoro::waitFor(engine.isTunnelActive()));

    ASSERT_NO_FATAL_FAILURE(c.takeAway());
    ASSERT_TRUE(spinUntil([&] { return rec.statuses.size() > 2; }, 10s));
    EXPECT_EQ(rec.statuses, (std::vector<std::string>{"connecting", "connected", c.status}));
    if (c.status == "error") {
      EXPECT_EQ(engine.lastFailure().kind, c.kind) << orvu::name(engine.lastFailure().kind);
      EXPECT_EQ(engine.lastFailure().detail.toStdString(),
                ask({{"op", "status"}}).value_or(Json::object()).value("detail", ""))
          << "the service's detail kept";
    }
    EXPECT_EQ(stateOf(ask({{"op", "status"}})), c.serviceState);
    EXPECT_FALSE(QCoro::waitFor(engine.isTunnelActive()));

    // The polls and probes stopped with it, and the session was not stored.
    const size_t trafficEvents = rec.traffic.size(), latencyEvents = rec.latencies.size();
    spinFor(4 * kPollInterval);
    EXPECT_EQ(rec.traffic.size(), trafficEvents);
    EXPECT_EQ(rec.latencies.size(), latencyEvents);
    EXPECT_EQ(rec.statuses.size(), 3u);
    EXPECT_TRUE(m_prefs.getInt(kTotalKey).missing());
  }
}

// ---- the whole session ----

constexpr const char* kInternet = "198.18.0.1";  // the peer's "internet" host
constexpr const char* kOtherLink =
    "vless://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@203.0.113.8:443?type=tcp&security=none#Other";

// The peer: counts every TCP connection that reaches it on port 80 into a file.
constexpr const char* kPeer = R"(#!/usr/bin/python3
import os, socket, sys
out = sys.argv[1]
t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind(("0.0.0.0", 80)); t.listen(64)
open(os.path.join(out, "ready"), "w").close()
count = 0
while True:
    c, _ = t.accept(); c.close()
    count += 1
    with open(os.path.join(out, "tcp-80.new"), "w") as f:
        f.write(str(count))
    os.replace(os.path.join(out, "tcp-80.new"), os.path.join(out, "tcp-80"))
)";

// Whether a TCP connect to `address`:80 completes within `limit`.
bool tcpConnects(const char* address, std::chrono::milliseconds limit) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  inet_pton(AF_INET, address, &to.sin_addr);
  bool done = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  if (!done && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    done = poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
           getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  close(fd);
  return done;
}

// Tries a TCP connection to the internet host every few milliseconds on a
// thread of its own, as any program on the machine would; bounded in count.
class Prober {
 public:
  explicit Prober(const char* address = kInternet)
      : m_thread([this, address] {
          for (int i = 0; i < 5000 && !m_stop; ++i) {
            ++m_tries;
            if (tcpConnects(address, 100ms)) ++m_reached;
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  ~Prober() { stop(); }
  void stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  int tries() const { return m_tries; }
  int reached() const { return m_reached; }

 private:
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_tries{0}, m_reached{0};
  std::thread m_thread;
};

// The app's session as the app makes it, against the real service. The
// geo-IP and connectivity-check addresses are a closed loopback port.
class SessionAgainstService : public EngineAgainstService {
 protected:
  void TearDown() override {
    if (m_controller) {
      QCoro::waitFor(m_controller->session().disconnectTunnel());
      m_controller.reset();
    }
    m_engine.reset();
    EngineAgainstService::TearDown();
    if (m_peer > 0) {
      kill(m_peer, SIGKILL);
      waitpid(m_peer, nullptr, 0);
    }
  }

  orvu::VpnController& makeSession(orvu::ControllerTimings timings,
                                   QString checkUrl = QStringLiteral("http://127.0.0.1:9")) {
    orvu::AppSettings settings = orvu::AppSettings::compiled();
    for (QString* url : {&settings.backendBaseUrl, &settings.connectivityCheckBaseUrl,
                         &settings.geoIpPrimaryBaseUrl, &settings.geoIpFallbackBaseUrl}) {
      *url = QStringLiteral("http://127.0.0.1:9");
    }
    settings.connectivityCheckBaseUrl = checkUrl;
    m_engine =
        std::make_unique<orvu::ServiceEngine>(orvu::TrafficTotal(m_prefs), options(m_socket));
    m_controller = std::make_unique<orvu::VpnController>(*m_engine, m_prefs, m_http, settings,
                                                         std::move(timings));
    return *m_controller;
  }

  // Imports `link` and selects its one server.
  void select(const std::string& link) {
    orvu::VpnController& c = *m_controller;
    ASSERT_TRUE(QCoro::waitFor(c.keys().importFromRaw(QString::fromStdString(link))));
    for (const orvu::VpnKey& key : c.keys().keys()) {
      for (const orvu::VpnServer& server : key.servers) {
        if (link.find("@" + server.host + ":") != std::string::npos) {
          c.keys().selectServer(server);
          return;
        }
      }
    }
    FAIL() << "no server for " << link;
  }

  // The peer namespace on the far end of the machine's link: the home router
  // (192.0.2.254) and an internet host. Its veth end goes with it.
  std::string setUpPeer(const char* program = kPeer, std::vector<std::string> extra = {}) {
    const std::string counts = m_dir.file("peer");
    fs::create_directories(counts);
    const std::string script = m_dir.file("peer.py");
    if (!orvu::test::writeFile(script, program)) return "cannot write the peer";
    std::vector<std::string> argv{"python3", script, counts};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    m_peer = fork();
    if (m_peer == 0) {
      if (unshare(CLONE_NEWNET) != 0) _exit(126);
      execv("/usr/bin/python3", cargv.data());
      _exit(127);
    }
    if (!spinUntil([&] { return fs::exists(counts + "/ready"); }, 10s)) return "no peer";
    if (std::string failed = runIp({"link", "set", "eth-peer", "netns", std::to_string(m_peer)});
        !failed.empty()) {
      return failed;
    }
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"link", "set", "lo", "up"},
             {"addr", "add", "192.0.2.254/24", "dev", "eth-peer"},
             {"addr", "add", std::string(kInternet) + "/32", "dev", "lo"},
             {"link", "set", "eth-peer", "up"},
         }) {
      std::vector<std::string> argv{"nsenter", "-t", std::to_string(m_peer), "-n", "ip"};
      argv.insert(argv.end(), step.begin(), step.end());
      if (orvu::test::runProcess(argv, 10s).exitCode != 0) return "nsenter ip failed";
    }
    return "";
  }

  int peerCount() const {
    return std::atoi(orvu::test::readFile(m_dir.file("peer/tcp-80")).c_str());
  }

  size_t connectsLogged() const {
    const std::string log = serviceLog();
    size_t n = 0;
    for (size_t at = log.find("[svc] connect requested"); at != std::string::npos;
         at = log.find("[svc] connect requested", at + 1)) {
      ++n;
    }
    return n;
  }

  orvu::HttpClient m_http;
  std::unique_ptr<orvu::ServiceEngine> m_engine;
  std::unique_ptr<orvu::VpnController> m_controller;
  pid_t m_peer = -1;
};

TEST_F(SessionAgainstService, UnderTheKillSwitchNothingReachesTheInternetThroughARetryOrASwitch) {
  ASSERT_EQ(setUpPeer(), "");
  // The core opens its port only after the first attempt's watchdog fired: the
  // watchdog retries while the service is still starting the first. The
  // service's question of the version is answered at once.
  const std::string slowOnce = m_dir.file("slow-once");
  putProgram("xray", "#!/bin/sh\nif [ \"$*\" != version ] && [ ! -e " + slowOnce + " ]; then : > " +
                         slowOnce + "; sleep 4; fi\nexec /usr/bin/v2ray \"$@\"\n");
  ASSERT_NO_FATAL_FAILURE(startService());
  orvu::ControllerTimings timings;
  timings.watchdog = 3s;
  orvu::VpnController& c = makeSession(timings);
  QCoro::waitFor(c.setKillSwitch(true));
  ASSERT_NO_FATAL_FAILURE(select(kLink));

  // Without the block the prober reaches the internet host: it would see a gap.
  ASSERT_TRUE(tcpConnects(kInternet, 2s)) << "the peer does not answer";
  ASSERT_TRUE(spinUntil([&] { return peerCount() >= 1; }, 5s));
  const int before = peerCount();

  QCoro::Task<orvu::StartResult> first = c.session().connectTunnel();
  ASSERT_TRUE(spinUntil(
      [&] {
        const std::optional<Json> status = ask({{"op", "status"}});
        return status && status->value("killSwitch", false);
      },
      5s))
      << "the block never went in";
  Prober prober;
  ASSERT_TRUE(spinUntil([&] { return c.session().retriedOnce(); }, 10s)) << "no watchdog retry";
  // Connected by the watchdog's connect, not by the first one it replaced.
  ASSERT_TRUE(spinUntil([&] { return connectsLogged() == 2 && c.session().connected(); }, 20s))
      << orvu::name(c.session().status()) << ": " << c.session().failure().text().toStdString();
  spinFor(1s);
  EXPECT_TRUE(c.session().connected());

  // A switch to another server replaces the tunnel under the block.
  ASSERT_NO_FATAL_FAILURE(select(kOtherLink));
  QCoro::waitFor(c.selectServer(c.keys().selectedServer().value()));
  ASSERT_TRUE(spinUntil([&] { return c.session().connected(); }, 20s));
  EXPECT_EQ(connectsLogged(), 3u);
  spinFor(500ms);
  prober.stop();
  EXPECT_GT(prober.tries(), 20);
  EXPECT_EQ(prober.reached(), 0) << "connections got out while the block should hold";
  EXPECT_EQ(peerCount(), before);
  EXPECT_THAT(serviceLog(), Not(HasSubstr("[svc] disconnect requested")))
      << "no step of the session lifted the block";

  // The user's disconnect lifts it: the same prober gets through again.
  QCoro::waitFor(c.session().disconnectTunnel());
  EXPECT_TRUE(tcpConnects(kInternet, 2s));
  EXPECT_TRUE(spinUntil([&] { return peerCount() > before; }, 5s));
}

TEST_F(SessionAgainstService, ACoreThatExitsAtOnceEndsTheAttemptAtOnce) {
  putProgram("xray", "#!/bin/sh\necho 'core: cannot load the configuration' >&2\nexit 1\n");
  ASSERT_NO_FATAL_FAILURE(startService());
  // The product's own watchdog and grace.
  orvu::VpnController& c = makeSession(orvu::ControllerTimings{});
  ASSERT_NO_FATAL_FAILURE(select(kLink));
  std::vector<std::string> shown;
  QObject context;  // the recording ends with the test's body
  QObject::connect(&c, &orvu::VpnController::changed, &context, [&] {
    const std::string now(orvu::name(c.session().status()));
    if (shown.empty() || shown.back() != now) shown.push_back(now);
  });

  QCoro::Task<orvu::StartResult> attempt = c.session().connectTunnel();
  // Well inside the 12 s grace a failure that may pass would be held for.
  ASSERT_TRUE(spinUntil([&] { return c.session().status() == orvu::VpnStatus::error; }, 8s))
      << "still " << orvu::name(c.session().status());
  EXPECT_EQ(c.session().failure().kind, orvu::ConnectError::coreExited)
      << orvu::name(c.session().failure().kind);
  EXPECT_THAT(c.session().failure().detail.toStdString(),
              HasSubstr("core: cannot load the configuration"));
  EXPECT_FALSE(c.session().watchdogArmed());
  spinFor(1s);
  EXPECT_EQ(connectsLogged(), 1u) << "waiting or a retry cannot mend it";
  EXPECT_EQ(c.session().status(), orvu::VpnStatus::error);
  const auto from = std::find(shown.begin(), shown.end(), "connecting");
  EXPECT_EQ(std::vector<std::string>(from, shown.end()),
            (std::vector<std::string>{"connecting", "error"}))
      << "never \"Not connected\" between";
}

// ---- failover through a tunnel that carries TCP ----

// The internet host: answers the connectivity check with a 204 and serves a
// subscription of the two servers; every connection that arrives from the
// machine's own address came outside the tunnel and is counted.
constexpr const char* kCheckPeer = R"(#!/usr/bin/python3
import http.server, os, sys, threading
out = sys.argv[1]
sub = sys.argv[2].encode()
lock = threading.Lock()
outside = 0
class Handler(http.server.BaseHTTPRequestHandler):
    def setup(self):
        global outside
        super().setup()
        if self.client_address[0] == "192.0.2.1":
            with lock:
                outside += 1
                with open(os.path.join(out, "outside.new"), "w") as f:
                    f.write(str(outside))
                os.replace(os.path.join(out, "outside.new"), os.path.join(out, "outside"))
    def do_GET(self):
        if self.path == "/sub":
            self.send_response(200)
            self.send_header("Content-Length", str(len(sub)))
            self.end_headers()
            self.wfile.write(sub)
        else:
            self.send_response(204)
            self.end_headers()
    def log_message(self, *_):
        pass
server = http.server.ThreadingHTTPServer(("0.0.0.0", 80), Handler)
open(os.path.join(out, "ready"), "w").close()
server.serve_forever()
)";

constexpr const char* kUuid = "8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f";
// The internet host of these tests: outside every private range, so the core
// sends it through the server rather than straight out; it exists only in the
// peer namespace, which has no link to any other network.
#define FAR_HOST "192.0.3.1"

std::string vlessServerConfig(const std::string& address) {
  Json inbound = {
      {"listen", address},
      {"port", 443},
      {"protocol", "vless"},
      {"settings", {{"clients", Json::array({{{"id", kUuid}}})}, {"decryption", "none"}}},
      {"streamSettings", {{"network", "tcp"}}}};
  Json config = {{"log", {{"loglevel", "warning"}}},
                 {"inbounds", Json::array({inbound})},
                 {"outbounds", Json::array({{{"protocol", "freedom"}}})}};
  return config.dump();
}

class FailoverAgainstService : public SessionAgainstService {
 protected:
  void TearDown() override {
    SessionAgainstService::TearDown();
    m_servers.clear();
    for (pid_t pid : processesNamed("redsocks")) kill(pid, SIGKILL);
    orvu::test::runProcess({"nft", "delete", "table", "ip", "orvu_stand_in"}, 5s);
  }

  // The peer with two VLESS servers, 198.18.0.11 and .12, beside the internet host.
  std::string setUpServers() {
    const std::string sub = std::string("vless://") + kUuid +
                            "@198.18.0.11:443?type=tcp&security=none#Tokyo\n" + "vless://" + kUuid +
                            "@198.18.0.12:443?type=tcp&security=none#Osaka\n";
    if (std::string failed = setUpPeer(kCheckPeer, {sub}); !failed.empty()) return failed;
    for (const char* address : {FAR_HOST, "198.18.0.11", "198.18.0.12"}) {
      if (orvu::test::runProcess({"nsenter", "-t", std::to_string(m_peer), "-n", "ip", "addr",
                                  "add", std::string(address) + "/32", "dev", "lo"},
                                 10s)
              .exitCode != 0) {
        return "cannot add " + std::string(address);
      }
      if (std::string(address) == FAR_HOST) continue;
      const std::string config = m_dir.file(std::string("server-") + address + ".json");
      if (!orvu::test::writeFile(config, vlessServerConfig(address))) return "cannot write";
      std::string error;
      auto server = orvu::test::TestProcess::start(
          {"nsenter", "-t", std::to_string(m_peer), "-n", "/usr/bin/v2ray", "-config", config},
          config + ".out", {}, &error);
      if (!server) return error;
      m_servers[address] = std::move(server);
    }
    for (const char* address : {"198.18.0.11", "198.18.0.12"}) {
      const bool up = spinUntil(
          [&] {
            return orvu::test::runProcess({"nsenter", "-t", std::to_string(m_peer), "-n", "ss",
                                           "-Htln", std::string("src ") + address + ":443"},
                                          5s)
                       .output.find(address) != std::string::npos;
          },
          10s);
      if (!up) return std::string("the server at ") + address + " never listened";
    }
    return "";
  }

  int outsideCount() const {
    return std::atoi(orvu::test::readFile(m_dir.file("peer/outside")).c_str());
  }

  // A fetch of the check's address as any program would make it: through the tunnel.
  bool fetchWorks() {
    const orvu::HttpResult r = QCoro::waitFor(
        m_http.get(QUrl(QStringLiteral("http://" FAR_HOST "/generate_204")), {}, 3000ms));
    return r.ok && r.status == 204;
  }

  std::map<std::string, std::unique_ptr<orvu::test::TestProcess>> m_servers;
};

TEST_F(FailoverAgainstService, ADarkServerIsLeftForTheOtherUnderTheBlockAndTrafficFlowsAgain) {
  ASSERT_TRUE(fs::exists("/usr/sbin/redsocks")) << "Debian's redsocks carries the tunnel's TCP";
  ASSERT_EQ(setUpServers(), "");
  putProgram("tun2socks", orvu::test::tun2socksStandIn());
  ASSERT_TRUE(orvu::test::setTun2socksStandInMode(m_program, "relay-tcp"));
  ASSERT_NO_FATAL_FAILURE(startService());
  orvu::ControllerTimings timings;
  timings.healthInterval = 1s;
  timings.healthLimit = 2s;
  orvu::VpnController& c = makeSession(timings, QStringLiteral("http://" FAR_HOST ""));
  QCoro::waitFor(c.setKillSwitch(true));
  ASSERT_TRUE(QCoro::waitFor(c.keys().importFromRaw(QStringLiteral("http://" FAR_HOST "/sub"))));
  ASSERT_EQ(c.keys().keys().size(), 1u);
  ASSERT_EQ(c.keys().keys()[0].servers.size(), 2u);
  std::vector<std::string> switches;
  QObject context;
  QObject::connect(&c.session(), &orvu::SessionController::failedOver, &context,
                   [&](const orvu::VpnServer& from, const orvu::VpnServer& to) {
                     switches.push_back(from.host + ">" + to.host);
                   });

  ASSERT_TRUE(QCoro::waitFor(c.session().connectTunnel()).ok())
      << c.session().failure().text().toStdString() << "\n"
      << serviceLog();
  const std::string first = c.keys().selectedServer()->host;
  const std::string other = first == "198.18.0.11" ? "198.18.0.12" : "198.18.0.11";
  // The tunnel may take a moment to carry the first connection on a loaded machine.
  ASSERT_TRUE(spinUntil([&] { return fetchWorks(); }, 15s))
      << "no TCP through the tunnel\n"
      << orvu::test::readFile(m_program + "/tun2socks.out");
  const int outsideBefore = outsideCount();
  spinFor(3s);
  EXPECT_TRUE(switches.empty()) << "a server that answers is kept";

  Prober prober(FAR_HOST);  // any program's connections: none may leave outside the tunnel
  const auto dark = std::chrono::steady_clock::now();
  m_servers[first]->stop(200ms);
  ASSERT_TRUE(spinUntil([&] { return !switches.empty() && c.session().connected(); }, 60s))
      << orvu::name(c.session().status()) << "\n"
      << serviceLog();
  ASSERT_TRUE(spinUntil([&] { return fetchWorks(); }, 20s)) << "traffic never flowed again";
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - dark).count();
  std::fprintf(stderr, "dark to flowing: %.1f s\n", seconds);
  prober.stop();

  EXPECT_EQ(switches, std::vector<std::string>{first + ">" + other});
  EXPECT_EQ(c.keys().selectedServer()->host, other);
  EXPECT_TRUE(
      c.session().serverBlocked(c.keys().keys()[0].servers[first == "198.18.0.11" ? 0 : 1].id));
  const std::optional<Json> status = ask({{"op", "status"}});
  EXPECT_EQ(stateOf(status), "connected");
  EXPECT_TRUE(status && status->value("killSwitch", false));
  EXPECT_THAT(serviceLog(),
              HasSubstr("[svc] connect requested (" +
                        std::string(other == "198.18.0.12" ? "Osaka" : "Tokyo") + ")"));
  EXPECT_THAT(serviceLog(), Not(HasSubstr("[svc] disconnect requested")))
      << "the failover never lifted the block";
  EXPECT_GT(prober.tries(), 20);
  EXPECT_EQ(outsideCount(), outsideBefore) << "connections left outside the tunnel";

  QCoro::waitFor(c.session().disconnectTunnel());
  EXPECT_EQ(stateOf(ask({{"op", "status"}})), "idle");
  EXPECT_TRUE(spinUntil([] { return processesNamed("redsocks").empty(); }, 5s));
}

#ifdef ORVUCTL_PATH
// The same failover as a script sees it: `orvuctl up` with the product's own
// check interval and limits, reporting the switch on its standard output.
TEST_F(FailoverAgainstService, OrvuctlUpReportsTheFailoverWithinAMinuteAndEndsCleanOnSigterm) {
  ASSERT_TRUE(fs::exists("/usr/sbin/redsocks")) << "Debian's redsocks carries the tunnel's TCP";
  ASSERT_EQ(setUpServers(), "");
  putProgram("tun2socks", orvu::test::tun2socksStandIn());
  ASSERT_TRUE(orvu::test::setTun2socksStandInMode(m_program, "relay-tcp"));
  ASSERT_NO_FATAL_FAILURE(startService());
  const std::string config = m_dir.file("config");
  fs::create_directories(config + "/Orvu");
  ASSERT_TRUE(
      orvu::test::writeFile(config + "/Orvu/Orvu VPN.conf", "[General]\nkill_switch=true\n"));
  std::vector<std::pair<std::string, std::string>> env = {
      {"XDG_CONFIG_HOME", config},
      {"HOME", m_dir.path()},
      {"ORVU_PIPE", m_socket},
      {"ORVU_CONNECTIVITY_CHECK_BASE_URL", "http://" FAR_HOST}};
  for (const char* name :
       {"BACKEND", "GEO_IP_PRIMARY", "GEO_IP_FALLBACK", "WARP_API", "PRODUCT_SITE", "FLAG_IMAGE"}) {
    env.emplace_back(std::string("ORVU_") + name + "_BASE_URL", "http://127.0.0.1:1");
  }
  const orvu::test::RunResult imported =
      orvu::test::runProcess({ORVUCTL_PATH, "import", "http://" FAR_HOST "/sub"}, 30s, env);
  ASSERT_EQ(imported.exitCode, std::optional<int>(0)) << imported.output;

  std::string error;
  auto up = orvu::test::TestProcess::start({ORVUCTL_PATH, "up"}, m_dir.file("up.out"), env, &error);
  ASSERT_TRUE(up) << error;
  // The lines as objects, the unreadable ones (the engine's own diagnostics) left out.
  const auto lines = [&] {
    std::vector<Json> out;
    std::istringstream text(up->output());
    for (std::string line; std::getline(text, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
  };
  const auto has = [&](const std::function<bool(const Json&)>& match) {
    for (const Json& j : lines()) {
      if (match(j)) return true;
    }
    return false;
  };
  ASSERT_TRUE(spinUntil(
      [&] { return has([](const Json& j) { return j.value("status", "") == "connected"; }); }, 30s))
      << up->output() << serviceLog();
  std::string first;
  for (const Json& j : lines()) {
    if (j.value("status", "") == "connected") first = j.value("server", "");
  }
  const std::string host =
      first.find("198.18.0.11") != std::string::npos ? "198.18.0.11" : "198.18.0.12";
  // The tunnel may take a moment to carry the first connection on a loaded machine.
  ASSERT_TRUE(spinUntil([&] { return fetchWorks(); }, 15s)) << "no TCP through the tunnel";
  const int outsideBefore = outsideCount();

  Prober prober(FAR_HOST);
  const auto dark = std::chrono::steady_clock::now();
  m_servers[host]->stop(200ms);
  ASSERT_TRUE(
      spinUntil([&] { return has([](const Json& j) { return j.contains("event"); }); }, 60s))
      << up->output();
  ASSERT_TRUE(spinUntil([&] { return fetchWorks(); }, 20s)) << "traffic never flowed again";
  std::fprintf(stderr, "dark to flowing with the product's timings: %.1f s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - dark).count());
  prober.stop();
  Json event;
  for (const Json& j : lines()) {
    if (j.contains("event")) event = j;
  }
  EXPECT_EQ(event.value("event", ""), "failover");
  EXPECT_EQ(event.value("from", ""), first);
  EXPECT_NE(event.value("to", ""), first);
  EXPECT_TRUE(has([&](const Json& j) {
    return j.value("status", "") == "connected" && j.value("server", "") == event.value("to", "");
  })) << up->output();
  const std::optional<Json> status = ask({{"op", "status"}});
  EXPECT_EQ(stateOf(status), "connected");
  EXPECT_TRUE(status && status->value("killSwitch", false));
  EXPECT_THAT(serviceLog(), Not(HasSubstr("[svc] disconnect requested")));
  EXPECT_EQ(outsideCount(), outsideBefore) << "connections left outside the tunnel";

  ::kill(up->pid(), SIGTERM);
  EXPECT_EQ(up->wait(15s), std::optional<int>(0)) << up->output();
  EXPECT_EQ(lines().back().value("status", ""), "disconnected");
  EXPECT_EQ(stateOf(ask({{"op", "status"}})), "idle");
  EXPECT_TRUE(spinUntil(
      [] {
        return processesNamed("redsocks").empty() && processesNamed("xray").empty() &&
               processesNamed("tun2socks").empty();
      },
      5s))
      << "nothing of the tunnel is left";
}
#endif

// A core that reports a release after h2's removal: an h2 server fails at
// once with its own kind, and the core is never started with it.
TEST_F(SessionAgainstService, AnH2ServerOnACoreThatNoLongerReadsH2FailsAtOnceWithoutAStart) {
  const std::string started = m_dir.file("core-started");
  putProgram("xray",
             "#!/bin/sh\nif [ \"$*\" = version ]; then\n"
             "  echo 'Xray 26.7.28 (Xray, Penetrates Everything.) Custom (go1.25.1 linux/amd64)'\n"
             "  exit 0\nfi\n: > " +
                 started + "\nexec /usr/bin/v2ray \"$@\"\n");
  ASSERT_NO_FATAL_FAILURE(startService());
  orvu::VpnController& c = makeSession(orvu::ControllerTimings{});
  ASSERT_NO_FATAL_FAILURE(
      select("vless://8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f@203.0.113.7:443?type=h2&host=h.example"
             "&path=%2Fh2&security=tls#H2"));
  QCoro::Task<orvu::StartResult> attempt = c.session().connectTunnel();
  ASSERT_TRUE(spinUntil([&] { return c.session().status() == orvu::VpnStatus::error; }, 5s))
      << "still " << orvu::name(c.session().status());
  EXPECT_EQ(c.session().failure().kind, orvu::ConnectError::transportUnsupported)
      << orvu::name(c.session().failure().kind);
  EXPECT_FALSE(std::filesystem::exists(started)) << "the core was started";
  EXPECT_THAT(serviceLog(), HasSubstr("This server uses the h2 transport, which this Xray core "
                                      "(v26.7.28) no longer supports"));
  const std::optional<Json> status = ask({{"op", "status"}});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->value("coreVersion", ""), "26.7.28");
}

// The parent of the namespaces' first process passes a stop on to it.
pid_t g_child = -1;
void killChild(int) {
  if (g_child > 0) kill(g_child, SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  // Listing the tests needs no namespaces.
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;

  // Before Qt starts any thread: fork only from a single-threaded process.
  if (geteuid() == 0 && !listing) {
    if (unshare(CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWNS) != 0) {
      std::perror("unshare");
      return 1;
    }
    g_child = fork();
    if (g_child < 0) {
      std::perror("fork");
      return 1;
    }
    if (g_child > 0) {
      for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal(sig, killChild);
      int status = 0;
      while (waitpid(g_child, &status, 0) < 0 && errno == EINTR) {
      }
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A /proc of the new PID namespace, mounted where the host never sees it.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      std::perror("mount /proc");
      return 1;
    }
    g_isolated = true;
  }
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
