// The tunnel's lifecycle against stand-in programs and a recording network
// layer: validation, start-up failures, teardown, the post-connect check and
// children that die on their own.
#include "tunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "paths_log.h"
#include "route_record.h"
#include "server.h"
#include "socks_account.h"
#include "support/fakes.h"
#include "support/free_port.h"

namespace orvusvc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fakes::FakeNet;
using fakes::NullRunner;
using fakes::RouteChanges;

// Asked its version, prints NAME.version. Otherwise prints 45 lines and
// writes its arguments to NAME.args, then, as its "mode"
// file says: exits, listens on the port of its "port" file (itself or through
// a child: "delegate"), or just sleeps.
constexpr const char* kStandIn = R"(#!/usr/bin/python3
import os, socket, sys, time
here = os.path.dirname(os.path.abspath(__file__))
name = os.path.basename(__file__)
if sys.argv[1:] == ["version"]:  # what NAME.version holds, if there is one
    if os.path.exists(os.path.join(here, name + ".version")):
        print(open(os.path.join(here, name + ".version")).read(), flush=True)
    sys.exit(0)
mode = open(os.path.join(here, name + ".mode")).read().strip()
for i in range(45):
    print(name + " line " + str(i), flush=True)
    print("", flush=True)
open(os.path.join(here, name + ".args"), "w").write("\n".join(sys.argv[1:]))
open(os.path.join(here, name + ".ready"), "w").close()
if mode == "exit":
    sys.exit(3)
if mode == "delegate":  # the port is opened by a child, not by this process
    if os.fork() != 0:
        time.sleep(3600)
    mode = "listen"
if mode == "listen":
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", int(open(os.path.join(here, "port")).read())))
    s.listen(16)
    while True:
        c, _ = s.accept()
        c.close()
time.sleep(3600)
)";

// Records what it is asked into the network layer's list, so a test sees the
// block's place among the routes and programs.
class FakeFirewall : public Firewall {
 public:
  explicit FakeFirewall(FakeNet& net) : m_net(net) {}
  bool fail = false;  // set only while no tunnel task runs
  // Set: the filter cannot be reached, so it can be neither asked nor changed.
  std::string unreachable;

  std::optional<Error> engage(const BlockPolicy& p) override {
    std::string what = std::string(p.killSwitch ? "block" : "guard") +
                       (p.adapterUp ? "+tunnel" : "") + (p.allowLan ? "+lan" : "");
    for (const std::string& e : p.endpoints) what += " " + e;
    m_net.record(what);
    if (fail) return Error("nft: not found");
    if (!unreachable.empty()) return Error(unreachable);
    hold(p);
    return std::nullopt;
  }
  std::optional<Error> lift() override {
    m_net.record("lift");
    if (!unreachable.empty()) return Error(unreachable);
    hold(std::nullopt);
    return std::nullopt;
  }
  FilterState state() override {
    if (!unreachable.empty()) return {FilterState::Unknown, unreachable};
    return {engaged() ? FilterState::On : FilterState::Off, {}};
  }
  bool engaged() { return held().has_value(); }

  // The tunnel's own tasks change it from their threads.
  std::optional<BlockPolicy> held() {
    std::lock_guard lock(m_mu);
    return m_held;
  }
  void hold(std::optional<BlockPolicy> p) {
    std::lock_guard lock(m_mu);
    m_held = std::move(p);
  }

 private:
  FakeNet& m_net;
  std::mutex m_mu;
  std::optional<BlockPolicy> m_held;
};

using fakes::freePort;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kConfig =
    R"({"log":{"loglevel":"debug"},"inbounds":[{"tag":"in","listen":"0.0.0.0","port":10087,"protocol":"socks"}],"outbounds":[{"tag":"proxy","protocol":"freedom"}]})";

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("orvu-tunnel-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "data");
    setenv("ORVU_DATA_DIR", (dir / "data").c_str(), 1);
    port = freePort();
    std::ofstream(dir / "bin" / "port") << port;
    install(xrayProgramName(), "listen");
    install(tun2socksProgramName(), "sleep");
    Tunnel::Options o;
    o.binaryDir = [this]() -> Result<std::string> { return (dir / "bin").string(); };
    o.dataDir = (dir / "data").string();
    o.socksPort = port;
    o.socksWait = 5s;
    o.addressPause = 10ms;
    o.firewall = firewall();
    o.routeEvents = changes.source();
    o.gatewaySettle = kSettle;
    tunnel = Tunnel::create(net, runner, o);
    options = o;
  }
  virtual Firewall* firewall() { return nullptr; }
  void TearDown() override {
    tunnel->Shutdown();
    tunnel.reset();
    fs::remove_all(dir);
  }
  void install(const std::string& name, const std::string& mode) {
    const fs::path p = dir / "bin" / name;
    fs::remove(dir / "bin" / (name + ".ready"));
    std::ofstream(p) << kStandIn;
    fs::permissions(p, fs::perms::owner_all);
    std::ofstream(dir / "bin" / (name + ".mode")) << mode;
  }
  template <class Pred>
  bool eventually(Pred pred) {
    for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(10ms);
    return pred();
  }

  static inline int counter = 0;
  fs::path dir;
  int port = 0;
  static constexpr auto kSettle = 100ms;
  FakeNet net;
  NullRunner runner;
  RouteChanges changes;
  Tunnel::Options options;
  std::shared_ptr<Tunnel> tunnel;
};

TEST_F(TunnelTest, ConnectRunsTheStepsInOrderAndChecksForLeaksAfterwards) {
  ASSERT_EQ(tunnel->Connect(kConfig, " 198.51.100.7 ", "My\nServer"), std::nullopt);
  EXPECT_EQ(tunnel->State(), "connected");
  ASSERT_TRUE(eventually([&] { return net.saw("probe"); }));
  auto calls = net.taken();
  // The host route goes in while the adapter is addressed, in either order.
  ASSERT_GE(calls.size(), 4u);
  std::sort(calls.begin() + 2, calls.begin() + 4);
  EXPECT_EQ(calls,
            (std::vector<std::string>{
                "gateway", "gateway", "address", "host 198.51.100.7 via 192.0.2.254", "metric",
                "dns", "add 0.0.0.0/1", "add 128.0.0.0/1", "bytes", "ipv6", "probe"}));
  // The core reads our rewrite, never the text as sent.
  std::ifstream written(dir / "data" / "xray-config.json");
  const auto doc = nlohmann::json::parse(written);
  EXPECT_EQ(doc["log"], (nlohmann::json{{"loglevel", "warning"}}));
  EXPECT_EQ(doc["inbounds"][0]["listen"], "127.0.0.1");

  net.setBytes(1500, 400);
  EXPECT_EQ(tunnel->Stats(), (std::pair<int64_t, int64_t>{500, 0}));

  tunnel->Disconnect();
  EXPECT_EQ(tunnel->State(), "idle");
  EXPECT_EQ(net.taken(),
            (std::vector<std::string>{"bytes", "delete halves",
                                      "delete host 198.51.100.7 via 192.0.2.254", "sweep"}));
  EXPECT_FALSE(tunnel->routeState().bypassAdded);
  EXPECT_EQ(tunnel->Stats(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_TRUE(net.taken().empty());  // no counter read when not connected
}

// A document the core of each version reads or refuses: an h2 VLESS server.
const std::string kH2Config =
    R"({"inbounds":[{"tag":"in","port":10087,"protocol":"socks"}],"outbounds":[)"
    R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"198.51.100.7",)"
    R"("port":443,"users":[{"id":"u","encryption":"none"}]}]},"streamSettings":)"
    R"({"network":"h2","security":"tls","httpSettings":{"host":["a.example"],"path":"/"},)"
    R"("tlsSettings":{"serverName":"a.example"}}}]})";

// The version is asked once, of the core in the binary folder: one that
// reports a release after the transport's removal is never started with it.
TEST_F(TunnelTest, ACoreThatNoLongerReadsTheTransportIsNeverStartedWithIt) {
  struct Case {
    const char* reported;  // none: the core prints nothing
    std::string coreVersion;
    std::string refusal;
  };
  for (const Case& c : std::vector<Case>{
           {"Xray 26.7.28 (Xray, Penetrates Everything.) Custom (go1.25.1 linux/amd64)\n"
            "A unified platform for anti-censorship.",
            "26.7.28",
            "This server uses the h2 transport, which this Xray core (v26.7.28) no longer "
            "supports"},
           {"Xray 24.12.15 (Xray, Penetrates Everything.) 4d0f2a1 (go1.23.4 linux/amd64)",
            "24.12.15",
            "This server uses the h2 transport, which this Xray core (v24.12.15) no longer "
            "supports"},
           {"Xray 24.11.30 (Xray, Penetrates Everything.) 1e0c2d3 (go1.23.3 linux/amd64)",
            "24.11.30", ""},
           {"V2Ray 5.22.0 (V2Fly, a community-driven edition of V2Ray.) Custom", "", ""},
           {nullptr, "", ""},
       }) {
    SCOPED_TRACE(c.reported ? c.reported : "nothing");
    fs::remove(dir / "bin" / (xrayProgramName() + ".version"));
    if (c.reported) std::ofstream(dir / "bin" / (xrayProgramName() + ".version")) << c.reported;
    install(xrayProgramName(), "listen");
    std::shared_ptr<Tunnel> fresh = Tunnel::create(net, runner, options);
    EXPECT_EQ(fresh->CoreVersionText(), c.coreVersion);
    net.taken();
    const auto err = fresh->Connect(kH2Config, "198.51.100.7", "Tokyo 1");
    if (c.refusal.empty()) {
      ASSERT_EQ(err, std::nullopt) << err->message();
      EXPECT_EQ(fresh->State(), "connected");
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message(), c.refusal);
      EXPECT_EQ(err->code(), "transportUnsupported");
      EXPECT_EQ(fresh->State(), "idle");
      EXPECT_FALSE(fs::exists(dir / "bin" / (xrayProgramName() + ".ready"))) << "the core ran";
      for (const std::string& call : net.taken()) {
        EXPECT_EQ(call, "gateway") << "the network was changed";
      }
    }
    fresh->Shutdown();
  }
}

// What any client reads in "status": the core's release, and while connected
// the server as the app named it and the address it was pinned to.
TEST_F(TunnelTest, StatusNamesTheCoreAndOnlyWhileConnectedTheServer) {
  std::ofstream(dir / "bin" / (xrayProgramName() + ".version"))
      << "Xray 24.11.30 (Xray, Penetrates Everything.) 1e0c2d3 (go1.23.3 linux/amd64)";
  std::shared_ptr<Tunnel> fresh = Tunnel::create(net, runner, options);
  auto status = [&] {
    return nlohmann::json::parse(handleRequestLine(*fresh, R"({"op":"status"})"));
  };
  // Read by the first connect, never by a status.
  EXPECT_FALSE(status().contains("coreVersion"));
  EXPECT_FALSE(status().contains("label"));
  ASSERT_EQ(fresh->Connect(kConfig, " 198.51.100.7 ", "Tokyo 1 \xE1\x80\x80\n"), std::nullopt);
  const nlohmann::json up = status();
  EXPECT_EQ(up.value("state", ""), "connected");
  EXPECT_EQ(up.value("label", ""), "Tokyo 1 \xE1\x80\x80");
  EXPECT_EQ(up.value("serverIp", ""), "198.51.100.7");
  EXPECT_EQ(up.value("coreVersion", ""), "24.11.30");
  fresh->Disconnect();
  EXPECT_EQ(status().value("coreVersion", ""), "24.11.30");
  EXPECT_FALSE(status().contains("label"));
  EXPECT_FALSE(status().contains("serverIp"));
  fresh->Shutdown();
}

TEST_F(TunnelTest, InvalidRequestsChangeNothing) {
  ASSERT_EQ(tunnel->Connect(kConfig, "198.51.100.7", "a"), std::nullopt);
  ASSERT_TRUE(eventually([&] { return net.saw("probe"); }));
  net.taken();
  struct Case {
    std::string config;
    std::string ip;
    std::string message;
    std::string code;
  };
  const std::string badAddress = "serverIp must be a literal IPv4 address";
  for (const Case& c : std::vector<Case>{
           {kConfig, "example.com", badAddress, "serverAddressRefused"},
           {kConfig, "2001:db8::1", badAddress, "serverAddressRefused"},
           {kConfig, "", badAddress, "serverAddressRefused"},
           {"", "198.51.100.7", "config is empty", "configRejected"},
           {std::string(262145, ' '), "198.51.100.7", "config too large (262145 bytes)",
            "configRejected"},
           {"{}", "198.51.100.7", "config rejected: config has no inbounds", "configRejected"},
           {R"({"inbounds":[{"port":1}]})", "198.51.100.7",
            "config rejected: config has no inbound on port 10087", "configRejected"},
       }) {
    const auto err = tunnel->Connect(c.config, c.ip, "x");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), c.message);
    EXPECT_EQ(err->code(), c.code);
    EXPECT_EQ(tunnel->LastCode(), "");
    EXPECT_EQ(tunnel->State(), "connected");
  }
  EXPECT_TRUE(net.taken().empty());
  // A mapped address is IPv4 and connects (after tearing the old tunnel down).
  EXPECT_EQ(tunnel->Connect(kConfig, "::ffff:198.51.100.9", "b"), std::nullopt);
  EXPECT_EQ(tunnel->routeState().pinnedIP, "198.51.100.9");
  const auto calls = net.taken();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "gateway") << "the server is checked first";
  EXPECT_EQ(calls[1], "delete halves");
}

TEST_F(TunnelTest, StartFailuresTearDownAndExplain) {
  struct Case {
    std::function<void()> arrange;
    std::string message;
    bool detailFromChild;
    std::string code;
  };
  const std::vector<Case> cases = {
      {[&] { install(xrayProgramName(), "exit"); }, "xray exited during startup", true,
       "coreExited"},
      {[&] { install(xrayProgramName(), "sleep"); },
       "xray is running but never accepted on 127.0.0.1:" + std::to_string(port), true,
       "coreNeverAccepted"},
      {[&] {
         install(tun2socksProgramName(), "exit");
         net.adapterOk = false;
         // The stand-in must have ended before the attempts run out, however
         // slowly it starts.
         net.beforeAddress = [&] {
           const fs::path ready = dir / "bin" / (tun2socksProgramName() + ".ready");
           eventually([&] { return fs::exists(ready); });
           std::this_thread::sleep_for(300ms);
         };
       },
       "tun2socks exited during startup", true, "tun2socksExited"},
      {[&] {
         net.adapterOk = false;
         // Its lines must be out before the attempts run out, however slowly
         // the stand-in starts on a busy machine.
         net.beforeAddress = [&] {
           eventually(
               [&] { return fs::exists(dir / "bin" / (tun2socksProgramName() + ".ready")); });
         };
       },
       "the \"Orvu\" adapter never appeared — is wintun.dll next to tun2socks.exe?", true,
       "adapterNoAddress"},
      {[&] { net.halfDefaultOk = false; }, "could not point the default route at the tunnel", false,
       "routesFailed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    install(xrayProgramName(), "listen");
    install(tun2socksProgramName(), "sleep");
    net.adapterOk = net.halfDefaultOk = true;
    net.beforeAddress = nullptr;
    c.arrange();
    net.taken();
    const auto err = tunnel->Connect(kConfig, "198.51.100.7", "x");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), c.message);
    EXPECT_EQ(err->code(), c.code);
    EXPECT_EQ(tunnel->State(), "error");
    EXPECT_EQ(tunnel->LastCode(), c.code);
    const std::string detail = tunnel->LastDetail();
    if (c.detailFromChild) {
      // The last 40 non-blank lines of the child that failed.
      EXPECT_NE(detail.find("line 44"), std::string::npos) << detail;
      EXPECT_EQ(detail.find("line 4\n"), std::string::npos) << detail;
    } else {
      EXPECT_EQ(detail, "");
    }
    const auto calls = net.taken();
    EXPECT_EQ(calls.back(), "sweep");
    EXPECT_NE(std::find(calls.begin(), calls.end(), "delete halves"), calls.end());
  }
}

TEST_F(TunnelTest, ALeakTearsDownAndSetsError) {
  net.setLeak("eth0");
  ASSERT_EQ(tunnel->Connect(kConfig, "198.51.100.7", "x"), std::nullopt);
  ASSERT_TRUE(eventually([&] { return tunnel->State() == "error"; }));
  EXPECT_EQ(tunnel->LastDetail(), "internet-bound traffic exits via eth0, not the tunnel");
  EXPECT_EQ(tunnel->LastCode(), "leakFound");
  EXPECT_TRUE(eventually([&] { return net.saw("sweep"); }));
}

TEST_F(TunnelTest, ATunnelProgramDyingWhileConnectedEndsInError) {
  for (bool killCore : {false, true}) {
    SCOPED_TRACE(killCore ? "core" : "tun2socks");
    const std::string name = killCore ? xrayProgramName() : tun2socksProgramName();
    // The first round's core left its mark; only this round's start counts.
    fs::remove(dir / "bin" / (name + ".ready"));
    ASSERT_EQ(tunnel->Connect(kConfig, "198.51.100.7", "x"), std::nullopt);
    ASSERT_TRUE(eventually([&] { return net.saw("probe"); }));
    net.taken();
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "bin" / (name + ".ready")); }));
    // Find the stand-in by its command line and end it from outside.
    bool killed = false;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::ifstream cmd(e.path() / "cmdline");
      std::string line;
      std::getline(cmd, line, '\0');
      std::string arg1;
      std::getline(cmd, arg1, '\0');
      if (arg1 == (dir / "bin" / name).string()) {
        kill(std::stoi(e.path().filename().string()), SIGKILL);
        killed = true;
      }
    }
    ASSERT_TRUE(killed);
    ASSERT_TRUE(eventually([&] { return tunnel->State() == "error"; }));
    EXPECT_NE(tunnel->LastDetail().find(name + " line 44"), std::string::npos)
        << tunnel->LastDetail();
    EXPECT_EQ(tunnel->LastCode(), killCore ? "coreExited" : "tun2socksExited");
    EXPECT_TRUE(eventually([&] { return net.saw("sweep"); }));
    tunnel->Disconnect();
    EXPECT_EQ(tunnel->LastCode(), "");
  }
}

// Ends the stand-in `name` from outside and waits until it is reaped.
void killStandIn(const fs::path& bin, const std::string& name) {
  std::vector<std::string> pids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream cmd(e.path() / "cmdline");
    std::string interpreter, script;
    std::getline(cmd, interpreter, '\0');
    std::getline(cmd, script, '\0');
    if (script == (bin / name).string()) pids.push_back(e.path().filename().string());
  }
  for (const std::string& pid : pids) kill(std::stoi(pid), SIGKILL);
  for (const std::string& pid : pids) {
    for (int i = 0; i < 300 && fs::exists("/proc/" + pid); ++i) std::this_thread::sleep_for(10ms);
  }
  // The waiter records the exit a moment after the reaping.
  std::this_thread::sleep_for(100ms);
}

// A listening or bound socket of the test's own on 127.0.0.1 or any address.
int squat(int port, bool anyAddress, bool listening) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(anyAddress ? INADDR_ANY : INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listening && listen(fd, 4))) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(TunnelTest, TheCoresPortMustBeFreeBeforeItStartsAndItsOwnAfter) {
  struct Case {
    std::string name;
    bool anyAddress, listening;  // of a socket held before the connect
    std::string coreMode;
  };
  const std::string message = "port " + std::to_string(port) + " is in use by another program";
  for (const Case& k : std::vector<Case>{
           {"a listener on 127.0.0.1", false, true, "listen"},
           {"a listener on any address", true, true, "listen"},
           {"a socket bound, not listening", false, false, "listen"},
           {"the core's child, not the core, listens", false, false, "delegate"},
       }) {
    SCOPED_TRACE(k.name);
    const bool squatter = k.coreMode == "listen";
    const int fd = squatter ? squat(port, k.anyAddress, k.listening) : -1;
    ASSERT_TRUE(!squatter || fd >= 0);
    install(xrayProgramName(), k.coreMode);
    install(tun2socksProgramName(), "sleep");
    net.taken();
    const auto err = tunnel->Connect(kConfig, "198.51.100.7", "x");
    if (fd >= 0) close(fd);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), message);
    EXPECT_EQ(err->code(), "portInUse");
    EXPECT_EQ(tunnel->State(), "error");
    EXPECT_EQ(tunnel->LastCode(), "portInUse");
    // A squatter never sees the core start; nothing ever reaches tun2socks or the routes.
    EXPECT_EQ(fs::exists(dir / "bin" / (xrayProgramName() + ".ready")), !squatter);
    EXPECT_FALSE(fs::exists(dir / "bin" / (tun2socksProgramName() + ".ready")));
    const auto calls = net.taken();
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "add 0.0.0.0/1"), calls.end());
  }
  // Once the port is free the same tunnel connects, and again over its own
  // core's port, which the teardown frees.
  install(xrayProgramName(), "listen");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(tunnel->Connect(kConfig, "198.51.100.7", "x"), std::nullopt);
    EXPECT_EQ(tunnel->State(), "connected");
  }
}

// The account the core was given and the URL tun2socks was given.
struct GivenAccount {
  std::string user, pass, proxy;
};

GivenAccount givenAccount(const fs::path& dir, size_t inbound = 0) {
  std::ifstream config(dir / "data" / "xray-config.json");
  const auto doc = nlohmann::json::parse(config, nullptr, false);
  GivenAccount got;
  const auto& settings = doc["inbounds"][inbound]["settings"];
  if (settings.value("auth", "") != "password") return got;
  got.user = settings["accounts"][0].value("user", "");
  got.pass = settings["accounts"][0].value("pass", "");
  std::ifstream args(dir / "bin" / (tun2socksProgramName() + ".args"));
  for (std::string line; std::getline(args, line);) {
    if (line == "--proxy") std::getline(args, got.proxy);
  }
  return got;
}

TEST_F(TunnelTest, EachConnectGivesTheCoreAFreshAccountAndTun2socksItsURL) {
  const std::string twoInbounds =
      R"({"inbounds":[{"port":10087,"protocol":"socks","settings":{"auth":"noauth","udp":true}},)"
      R"({"port":1080,"protocol":"socks"}],"outbounds":[{"protocol":"freedom"}]})";
  std::vector<GivenAccount> seen;
  for (const std::string& config : {kConfig, twoInbounds}) {
    fs::remove(dir / "bin" / (tun2socksProgramName() + ".ready"));
    ASSERT_EQ(tunnel->Connect(config, "198.51.100.7", "x"), std::nullopt);
    ASSERT_TRUE(
        eventually([&] { return fs::exists(dir / "bin" / (tun2socksProgramName() + ".ready")); }));
    const GivenAccount got = givenAccount(dir);
    ASSERT_GE(got.user.size(), 16u);
    ASSERT_GE(got.pass.size(), 32u);
    EXPECT_EQ(got.proxy,
              "socks5://" + got.user + ":" + got.pass + "@127.0.0.1:" + std::to_string(port));
    for (const GivenAccount& before : seen) {
      EXPECT_NE(got.user, before.user);
      EXPECT_NE(got.pass, before.pass);
    }
    seen.push_back(got);
    // The log names the program and the address, never the secret.
    const std::string log = readText(dir / "data" / "service.log");
    EXPECT_EQ(log.find(got.pass), std::string::npos);
    EXPECT_NE(log.find("--proxy socks5://***@127.0.0.1:" + std::to_string(port)), std::string::npos)
        << log;
  }
  // No inbound of the core answers without the account, not only the one tun2socks uses.
  const GivenAccount second = givenAccount(dir, 1);
  EXPECT_EQ(second.user, seen.back().user);
  EXPECT_EQ(second.pass, seen.back().pass);
}

TEST(SocksProxyUrl, EscapesWhatTheUserPartCannotHold) {
  struct Case {
    SocksAccount account;
    std::string url;
  };
  for (const Case& k : std::vector<Case>{
           {{"u0a", "f00d"}, "socks5://u0a:f00d@127.0.0.1:10087"},
           {{"a:b", "c@d"}, "socks5://a%3Ab:c%40d@127.0.0.1:10087"},
           {{"%/ ?#", "\xc3\xbc\n"}, "socks5://%25%2F%20%3F%23:%C3%BC%0A@127.0.0.1:10087"},
           {{"-._~", ""}, "socks5://-._~:@127.0.0.1:10087"},
       }) {
    EXPECT_EQ(socksProxyUrl(k.account, 10087), k.url);
  }
  const auto a = newSocksAccount(), b = newSocksAccount();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->pass, b->pass);
  EXPECT_EQ(socksProxyUrl(*a, 1).find('%'), std::string::npos);  // nothing to escape in ours
}

TEST_F(TunnelTest, AProgramThatDiesAsTheRoutesGoInIsReportedAsItsExitNotALeak) {
  struct Case {
    std::string program;
    std::string killAt;  // the network call during which it dies
    bool connectFails;
  };
  std::mutex mu;
  std::string killAt, victim;
  net.onCall = [&](const std::string& call) {
    std::string name;
    {
      std::lock_guard lock(mu);
      if (call != killAt) return;
      name = std::exchange(victim, "");
    }
    if (name.empty()) return;
    // Its lines are out first, however slowly it starts.
    eventually([&] { return fs::exists(dir / "bin" / (name + ".ready")); });
    killStandIn(dir / "bin", name);
  };
  for (const Case& k : std::vector<Case>{
           {tun2socksProgramName(), "add 128.0.0.0/1", true},
           {xrayProgramName(), "add 128.0.0.0/1", true},
           // After the answer: the adapter goes with tun2socks, so the probe
           // finds the traffic outside.
           {tun2socksProgramName(), "ipv6", false},
           {xrayProgramName(), "ipv6", false},
       }) {
    SCOPED_TRACE(k.program + " at " + k.killAt);
    const std::string code = k.program == xrayProgramName() ? "coreExited" : "tun2socksExited";
    install(xrayProgramName(), "listen");
    install(tun2socksProgramName(), "sleep");
    fs::remove(dir / "bin" / (k.program + ".ready"));
    net.setLeak(k.connectFails ? std::string(kAdapterName) : "eth0");
    {
      std::lock_guard lock(mu);
      killAt = k.killAt;
      victim = k.program;
    }
    const auto err = tunnel->Connect(kConfig, "198.51.100.7", "x");
    if (k.connectFails) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->code(), code);
      EXPECT_EQ(err->message(), (k.program == xrayProgramName() ? "xray" : "tun2socks") +
                                    std::string(" exited during startup"));
    } else {
      EXPECT_EQ(err, std::nullopt);
    }
    ASSERT_TRUE(eventually([&] { return tunnel->State() == "error"; }));
    EXPECT_EQ(tunnel->LastCode(), code);
    EXPECT_NE(tunnel->LastDetail().find(k.program + " line 44"), std::string::npos)
        << tunnel->LastDetail();
    tunnel->Disconnect();
  }
  net.onCall = nullptr;
  EXPECT_EQ(readText(dir / "data" / "service.log").find("LEAK"), std::string::npos);
}

TEST_F(TunnelTest, ReconnectPassesThroughConnecting) {
  ASSERT_EQ(tunnel->Connect(kConfig, "198.51.100.7", "x"), std::nullopt);
  // Read from inside the second connect: a polling thread can miss the
  // moment on a loaded machine.
  std::atomic<bool> sawConnecting{false};
  net.beforeAddress = [&] {
    if (tunnel->State() == "connecting") sawConnecting = true;
  };
  ASSERT_EQ(tunnel->Connect(kConfig, "198.51.100.8", "y"), std::nullopt);
  EXPECT_TRUE(sawConnecting);
  EXPECT_EQ(tunnel->State(), "connected");
}

TEST_F(TunnelTest, NoGatewayKeepsThePreviousOneAndNoneSkipsTheHostRoute) {
  net.setGateway("");
  ASSERT_EQ(tunnel->Connect(kConfig, "198.51.100.7", "x"), std::nullopt);
  EXPECT_FALSE(net.saw("host 198.51.100.7 via 192.0.2.254"));
  tunnel->Disconnect();
  net.setGateway("192.0.2.1");
  ASSERT_EQ(tunnel->Connect(kConfig, "198.51.100.7", "x"), std::nullopt);
  net.setGateway("");
  ASSERT_EQ(tunnel->Connect(kConfig, "198.51.100.7", "x"), std::nullopt);
  EXPECT_EQ(tunnel->routeState().origGateway, "192.0.2.1");
  EXPECT_TRUE(tunnel->routeState().bypassAdded);
}

TEST_F(TunnelTest, TheServersRouteFollowsTheGatewayAndWaitsOutAnOfflineSpell) {
  ASSERT_EQ(tunnel->Connect(kConfig, "198.51.100.7", "x"), std::nullopt);
  ASSERT_TRUE(eventually([&] { return net.saw("probe"); }));
  ASSERT_EQ(changes.opened(), 1);
  net.taken();
  struct Step {
    std::string gateway;
    std::vector<std::string> calls;
    std::string routedVia;  // the gateway the tunnel holds afterwards
  };
  const std::vector<Step> steps = {
      {"192.0.2.99",
       {"gateway", "delete host 198.51.100.7 via 192.0.2.254", "host 198.51.100.7 via 192.0.2.99"},
       "192.0.2.99"},
      {"192.0.2.99", {"gateway"}, "192.0.2.99"},  // a change elsewhere in the table
      {"", {"gateway"}, "192.0.2.99"},            // offline: nothing is torn down
      {"", {"gateway"}, "192.0.2.99"},
      // Back behind the same router: the route is put back, as the link may
      // have taken it.
      {"192.0.2.99",
       {"gateway", "delete host 198.51.100.7 via 192.0.2.99", "host 198.51.100.7 via 192.0.2.99"},
       "192.0.2.99"},
      {"", {"gateway"}, "192.0.2.99"},
      {"192.0.2.1",
       {"gateway", "delete host 198.51.100.7 via 192.0.2.99", "host 198.51.100.7 via 192.0.2.1"},
       "192.0.2.1"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE("gateway \"" + step.gateway + "\"");
    net.setGateway(step.gateway);
    changes.announce();
    ASSERT_TRUE(eventually([&] { return net.saw("gateway"); }));
    std::this_thread::sleep_for(50ms);  // anything the look would do after it
    EXPECT_EQ(net.taken(), step.calls);
    EXPECT_EQ(tunnel->State(), "connected");
    EXPECT_EQ(tunnel->routeState().origGateway, step.routedVia);
  }

  tunnel->Disconnect();
  EXPECT_EQ(changes.closed(), 1) << "the watch goes with the tunnel";
  net.taken();
  net.setGateway("192.0.2.7");
  changes.announce();
  std::this_thread::sleep_for(kSettle * 3);
  EXPECT_TRUE(net.taken().empty());
}

TEST_F(TunnelTest, AGatewayChangeWhileConnectingIsFollowedOnceConnected) {
  // The change lands after the connect read the gateway, before the tunnel is up.
  std::atomic<bool> changed{false};
  net.beforeAddress = [&] {
    if (changed.exchange(true)) return;
    net.setGateway("192.0.2.77");
    changes.announce();
  };
  ASSERT_EQ(tunnel->Connect(kConfig, "198.51.100.7", "x"), std::nullopt);
  EXPECT_TRUE(eventually([&] { return net.saw("host 198.51.100.7 via 192.0.2.77"); }));
  EXPECT_EQ(tunnel->routeState().origGateway, "192.0.2.77");
  EXPECT_EQ(tunnel->State(), "connected");
}

TEST_F(TunnelTest, AFlappingTableMovesTheRouteOnceItSettles) {
  ASSERT_EQ(tunnel->Connect(kConfig, "198.51.100.7", "x"), std::nullopt);
  ASSERT_TRUE(eventually([&] { return net.saw("probe"); }));
  net.taken();
  // Twenty-five changes a second for a second, alternating between two routers.
  for (int i = 0; i < 25; ++i) {
    net.setGateway(i % 2 ? "192.0.2.11" : "192.0.2.10");
    changes.announce();
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_EQ(net.count("gateway"), 0u) << "the table was read while it still changed";
  ASSERT_TRUE(eventually([&] { return net.saw("host 198.51.100.7 via 192.0.2.10"); }));
  std::this_thread::sleep_for(kSettle * 3);
  EXPECT_EQ(net.taken(),
            (std::vector<std::string>{"gateway", "delete host 198.51.100.7 via 192.0.2.254",
                                      "host 198.51.100.7 via 192.0.2.10"}));
}

TEST_F(TunnelTest, AGatewayThatIsNotAnAddressNeverReachesACommand) {
  ASSERT_EQ(tunnel->Connect(kConfig, "198.51.100.7", "x"), std::nullopt);
  ASSERT_TRUE(eventually([&] { return net.saw("probe"); }));
  for (const char* text : {"192.0.2.1; reboot", "192.0.2.300", "fe80::1", "0x7f.1", " 192.0.2.1",
                           "192.0.2.1\nreboot"}) {
    SCOPED_TRACE(text);
    net.taken();
    net.setGateway(text);
    changes.announce();
    ASSERT_TRUE(eventually([&] { return net.saw("gateway"); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(net.taken(), std::vector<std::string>{"gateway"});
    EXPECT_EQ(tunnel->routeState().origGateway, "192.0.2.254");
    EXPECT_EQ(tunnel->State(), "connected");
  }
}

TEST_F(TunnelTest, TheServersRouteIsRecordedForTheSweepOfTheNextStart) {
  const fs::path record = dir / "data" / "server-route.json";
  // Read as each route goes in: the record must already name it.
  auto atRoute = std::make_shared<std::vector<std::string>>();
  auto atRouteMu = std::make_shared<std::mutex>();
  const std::string data = (dir / "data").string();
  net.onCall = [=](const std::string& call) {
    if (call.rfind("host ", 0) != 0) return;
    const auto r = readRouteRecord(data);
    std::lock_guard lock(*atRouteMu);
    atRoute->push_back(call + (r ? " recorded " + r->server + " via " + r->gateway : ""));
  };
  ASSERT_EQ(tunnel->Connect(kConfig, "198.51.100.7", "x"), std::nullopt);
  std::ifstream in(record);
  EXPECT_EQ(nlohmann::json::parse(in),
            (nlohmann::json{{"server", "198.51.100.7"}, {"gateway", "192.0.2.254"}}));
  ASSERT_TRUE(eventually([&] { return net.saw("probe"); }));

  // The gateway moves: so does the record, before the route.
  net.setGateway("192.0.2.1");
  changes.announce();
  ASSERT_TRUE(eventually([&] { return net.saw("host 198.51.100.7 via 192.0.2.1"); }));
  {
    std::lock_guard lock(*atRouteMu);
    EXPECT_EQ(*atRoute,
              (std::vector<std::string>{
                  "host 198.51.100.7 via 192.0.2.254 recorded 198.51.100.7 via 192.0.2.254",
                  "host 198.51.100.7 via 192.0.2.1 recorded 198.51.100.7 via 192.0.2.1"}));
  }

  // The service dies here; the next start's sweep removes the route and the record.
  FakeNet next;
  sweepRecordedRoute(next, (dir / "data").string());
  EXPECT_EQ(next.taken(), std::vector<std::string>{"delete host 198.51.100.7 via 192.0.2.1"});
  EXPECT_FALSE(fs::exists(record));

  // A disconnect removes the record itself.
  tunnel->Disconnect();
  ASSERT_EQ(tunnel->Connect(kConfig, "198.51.100.8", "x"), std::nullopt);
  EXPECT_TRUE(fs::exists(record));
  tunnel->Disconnect();
  EXPECT_FALSE(fs::exists(record));
}

TEST(RouteRecordSweep, OnlyIPv4LiteralsFromTheRecordReachACommand) {
  const fs::path data = fs::temp_directory_path() / ("orvu-record-" + std::to_string(getpid()));
  fs::create_directories(data);
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"({"server":"203.0.113.7","gateway":"192.0.2.254"})",
       {"delete host 203.0.113.7 via 192.0.2.254"}},
      {R"({"server":"203.0.113.7; ip link del eth0","gateway":"192.0.2.254"})", {}},
      {R"({"server":"203.0.113.07","gateway":"192.0.2.254"})", {}},
      {R"({"server":"203.0.113.7","gateway":"-"})", {}},
      {R"({"server":["203.0.113.7"],"gateway":"192.0.2.254"})", {}},
      {R"({"server":"203.0.113.7")", {}},
      {"", {}},
  };
  for (const auto& [text, calls] : cases) {
    SCOPED_TRACE(text);
    std::ofstream(data / "server-route.json", std::ios::trunc) << text;
    FakeNet net;
    sweepRecordedRoute(net, data.string());
    EXPECT_EQ(net.taken(), calls);
    EXPECT_FALSE(fs::exists(data / "server-route.json"));
  }
  FakeNet none;
  sweepRecordedRoute(none, data.string());
  EXPECT_TRUE(none.taken().empty());
  fs::remove_all(data);
}

TEST_F(TunnelTest, DisconnectWhileIdleStillIssuesTheTeardown) {
  tunnel->Disconnect();
  EXPECT_EQ(tunnel->State(), "idle");
  EXPECT_EQ(net.taken(), (std::vector<std::string>{"delete halves", "sweep"}));
}

}  // namespace
}  // namespace orvusvc

namespace orvusvc {
namespace {

class TunnelFirewallTest : public TunnelTest {
 protected:
  Firewall* firewall() override { return &fw; }
  bool marker() { return fs::exists(dir / "data" / "killswitch.json"); }
  // The service starting again over what the last run left.
  std::shared_ptr<Tunnel> restart() { return Tunnel::create(net, runner, options); }

  FakeFirewall fw{net};
};

TEST_F(TunnelFirewallTest, TheGuardComesWithTheTunnelAndGoesWithIt) {
  ASSERT_EQ(tunnel->Connect(kConfig, "198.51.100.7", "x"), std::nullopt);
  ASSERT_TRUE(eventually([&] { return net.saw("probe"); }));
  // Whatever an earlier run left is lifted first; the guard goes in before
  // the routes send anything into the tunnel.
  auto calls = net.taken();
  ASSERT_GE(calls.size(), 5u);
  std::sort(calls.begin() + 3, calls.begin() + 5);  // address and host route run together
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "gateway", "lift", "gateway", "address", "host 198.51.100.7 via 192.0.2.254",
                       "guard+tunnel 198.51.100.7", "metric", "dns", "add 0.0.0.0/1",
                       "add 128.0.0.0/1", "bytes", "ipv6", "probe"}));
  EXPECT_FALSE(tunnel->KillSwitch());
  EXPECT_FALSE(marker());
  tunnel->Disconnect();
  EXPECT_EQ(net.taken().back(), "lift");
  EXPECT_FALSE(fw.engaged());

  // Without the switch a failure leaves traffic flowing, as it always did.
  net.setLeak("eth0");
  ASSERT_EQ(tunnel->Connect(kConfig, "198.51.100.7", "x"), std::nullopt);
  ASSERT_TRUE(eventually([&] { return tunnel->State() == "error"; }));
  EXPECT_TRUE(eventually([&] { return !fw.engaged(); }));
  EXPECT_FALSE(tunnel->KillSwitch());
  EXPECT_EQ(tunnel->LastDetail(), "internet-bound traffic exits via eth0, not the tunnel");
}

TEST_F(TunnelFirewallTest, TheKillSwitchGoesInFirstAndOutlivesAFailedTunnel) {
  ASSERT_EQ(tunnel->Connect(kConfig, "198.51.100.7", "x", {.killSwitch = true, .allowLan = true}),
            std::nullopt);
  ASSERT_TRUE(eventually([&] { return net.saw("probe"); }));
  const auto calls = net.taken();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "gateway") << "the server is checked first";
  EXPECT_EQ(calls[1], "block+lan 198.51.100.7") << "the block goes in before the core starts";
  EXPECT_EQ(calls[2], "gateway");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "block+tunnel+lan 198.51.100.7"), calls.end());
  EXPECT_TRUE(tunnel->KillSwitch());
  EXPECT_TRUE(marker());

  // A leak (as a dead core would) ends the tunnel but not the block.
  net.setLeak("eth0");
  ASSERT_EQ(tunnel->Connect(kConfig, "198.51.100.7", "x", {.killSwitch = true}), std::nullopt);
  ASSERT_TRUE(eventually([&] { return tunnel->State() == "error"; }));
  EXPECT_TRUE(tunnel->KillSwitch());
  const auto held = fw.held();
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->killSwitch);
  EXPECT_FALSE(held->adapterUp) << "the tunnel's permits go with the tunnel";
  EXPECT_EQ(tunnel->LastDetail(),
            "Traffic stays blocked until you connect again or disconnect.\n"
            "internet-bound traffic exits via eth0, not the tunnel");
  EXPECT_FALSE(net.saw("lift"));

  tunnel->Disconnect();
  EXPECT_FALSE(tunnel->KillSwitch());
  EXPECT_FALSE(fw.engaged());
  EXPECT_FALSE(marker());
}

TEST_F(TunnelFirewallTest, AConnectWithoutTheSwitchLiftsItAndAStopBySystemToo) {
  ASSERT_EQ(tunnel->Connect(kConfig, "198.51.100.7", "x", {.killSwitch = true}), std::nullopt);
  ASSERT_TRUE(eventually([&] { return net.saw("probe"); }));
  net.taken();
  ASSERT_EQ(tunnel->Connect(kConfig, "198.51.100.8", "y"), std::nullopt);
  const auto calls = net.taken();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "lift"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "guard+tunnel 198.51.100.8"), calls.end());
  EXPECT_FALSE(tunnel->KillSwitch());
  EXPECT_FALSE(marker());

  ASSERT_EQ(tunnel->Connect(kConfig, "198.51.100.7", "x", {.killSwitch = true}), std::nullopt);
  EXPECT_TRUE(tunnel->KillSwitch());
  tunnel->Shutdown();
  EXPECT_FALSE(fw.engaged());
  EXPECT_FALSE(tunnel->KillSwitch());
}

TEST_F(TunnelFirewallTest, ABlockThatCannotBeSetStopsTheConnectBeforeAnythingChanges) {
  ASSERT_EQ(tunnel->Connect(kConfig, "198.51.100.7", "x"), std::nullopt);
  ASSERT_TRUE(eventually([&] { return net.saw("probe"); }));
  net.taken();
  fw.fail = true;
  const auto err = tunnel->Connect(kConfig, "198.51.100.9", "x", {.killSwitch = true});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "kill switch could not be set: nft: not found");
  EXPECT_EQ(tunnel->State(), "connected") << "the running tunnel is untouched";
  EXPECT_EQ(net.taken(), (std::vector<std::string>{"gateway", "block 198.51.100.9"}));
  EXPECT_FALSE(tunnel->KillSwitch());

  // Without the switch the guard is still required: no tunnel without it.
  tunnel->Disconnect();
  net.taken();
  const auto guardErr = tunnel->Connect(kConfig, "198.51.100.7", "x");
  ASSERT_TRUE(guardErr);
  EXPECT_EQ(guardErr->message(), "DNS guard could not be set: nft: not found");
  EXPECT_EQ(tunnel->State(), "error");
  EXPECT_TRUE(net.saw("delete halves"));
}

TEST_F(TunnelFirewallTest, ARestartKeepsOnlyABlockItFindsInPlaceAndMeant) {
  ASSERT_EQ(tunnel->Connect(kConfig, "198.51.100.7", "x", {.killSwitch = true}), std::nullopt);
  ASSERT_TRUE(eventually([&] { return net.saw("probe"); }));
  // The service dies: nothing lifts the block.
  auto next = restart();
  net.taken();
  next->RecoverBlock();
  EXPECT_EQ(next->State(), "error");
  EXPECT_TRUE(next->KillSwitch());
  EXPECT_EQ(next->LastDetail(),
            "Traffic stays blocked until you connect again or disconnect.\n"
            "The service restarted while the kill switch was on.");
  EXPECT_EQ(net.taken(), (std::vector<std::string>{"block 198.51.100.7"}));
  next->Disconnect();
  EXPECT_FALSE(fw.engaged());
  EXPECT_FALSE(marker());

  // A marker without a block of ours makes none; only valid addresses count.
  std::ofstream(dir / "data" / "killswitch.json")
      << R"({"endpoints":["198.51.100.7","1.2.3.4; nft flush ruleset",7],"allowLan":false})";
  auto third = restart();
  third->RecoverBlock();
  EXPECT_EQ(third->State(), "idle");
  EXPECT_FALSE(fw.engaged());
  EXPECT_FALSE(marker());
  fw.hold(BlockPolicy{.killSwitch = true, .endpoints = {}});
  std::ofstream(dir / "data" / "killswitch.json")
      << R"({"endpoints":["198.51.100.7","1.2.3.4; nft flush ruleset",7],"allowLan":false})";
  third->RecoverBlock();
  ASSERT_TRUE(fw.held());
  EXPECT_EQ(fw.held()->endpoints, std::vector<std::string>{"198.51.100.7"});
  third->Disconnect();

  // A block of ours that no marker explains is removed.
  fw.hold(BlockPolicy{});
  net.taken();
  auto fourth = restart();
  fourth->RecoverBlock();
  EXPECT_EQ(net.taken(), (std::vector<std::string>{"lift"}));
  EXPECT_EQ(fourth->State(), "idle");
}

TEST_F(TunnelFirewallTest, AFilterThatCannotBeAskedIsNeverReportedAsAState) {
  ASSERT_EQ(tunnel->Connect(kConfig, "198.51.100.7", "x", {.killSwitch = true}), std::nullopt);
  ASSERT_TRUE(eventually([&] { return net.saw("probe"); }));
  const std::string gone = "could not open the filtering engine: not running";

  // The service dies, and the next start finds no filtering engine.
  fw.unreachable = gone;
  auto next = restart();
  net.taken();
  next->RecoverBlock();
  EXPECT_EQ(next->State(), "error");
  EXPECT_FALSE(next->KillSwitch()) << "a block it cannot see is not claimed";
  EXPECT_EQ(next->LastDetail(),
            "The service restarted while the kill switch was on, and the packet filter cannot be "
            "checked (" +
                gone + "): traffic may still be blocked.");
  EXPECT_FALSE(net.saw("lift")) << "the meant block is not lifted on a guess";
  EXPECT_TRUE(marker());
  // A disconnect that cannot lift keeps the marker for whoever can.
  next->Disconnect();
  EXPECT_TRUE(marker());

  // Once the engine answers again, a start renews the block and reports it.
  fw.unreachable.clear();
  auto third = restart();
  third->RecoverBlock();
  EXPECT_TRUE(third->KillSwitch());
  third->Disconnect();
  EXPECT_FALSE(marker());

  // Without a marker nothing was meant: a lift is tried, and nothing claimed.
  fw.unreachable = gone;
  auto fourth = restart();
  net.taken();
  fourth->RecoverBlock();
  EXPECT_EQ(net.taken(), (std::vector<std::string>{"lift"}));
  EXPECT_EQ(fourth->State(), "idle");
  EXPECT_FALSE(fourth->KillSwitch());
}

TEST_F(TunnelFirewallTest, AMissingProgramFailsTheConnectBeforeTheBlockGoesIn) {
  const std::string bin = (dir / "bin").string();
  bool noFolder = false;
  options.binaryDir = [&]() -> Result<std::string> {
    if (noFolder) return binaryDirFrom((dir / "elsewhere").string());
    return bin;
  };
  tunnel = restart();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no program folder", [&] { noFolder = true; },
       xrayProgramName() + " not found — expected it in " + (dir / "elsewhere" / "xray").string(),
       "coreMissing"},
      {"no core", [&] { fs::remove(dir / "bin" / xrayProgramName()); },
       xrayProgramName() + " not found — expected it in " + bin, "coreMissing"},
      {"no tun2socks", [&] { fs::remove(dir / "bin" / tun2socksProgramName()); },
       "tun2socks would not start: " + tun2socksProgramName() + " is missing — expected it in " +
           bin,
       "tun2socksMissing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool connectedBefore : {false, true}) {
      noFolder = false;
      install(xrayProgramName(), "listen");
      install(tun2socksProgramName(), "sleep");
      if (connectedBefore) {
        ASSERT_EQ(tunnel->Connect(kConfig, "198.51.100.7", "x"), std::nullopt);
        ASSERT_TRUE(eventually([&] { return net.saw("probe"); }));
      }
      c.arrange();
      net.taken();
      const auto err =
          tunnel->Connect(kConfig, "198.51.100.9", "x", {.killSwitch = true, .allowLan = true});
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message(), c.message);
      EXPECT_EQ(err->code(), c.code);
      EXPECT_EQ(tunnel->State(), connectedBefore ? "connected" : "idle");
      // Only the gateway is read, for the server address check.
      EXPECT_EQ(net.taken(), std::vector<std::string>{"gateway"}) << "nothing may change, no block";
      EXPECT_FALSE(tunnel->KillSwitch());
      EXPECT_FALSE(fw.held() && fw.held()->killSwitch);
      EXPECT_FALSE(marker());
      tunnel->Disconnect();
    }
  }
}

TEST_F(TunnelFirewallTest, AStopLiftsTheBlockBeforeTheTunnelGoesDown) {
  ASSERT_EQ(tunnel->Connect(kConfig, "198.51.100.7", "x", {.killSwitch = true}), std::nullopt);
  ASSERT_TRUE(eventually([&] { return net.saw("probe"); }));
  net.taken();
  tunnel->Shutdown();
  const auto calls = net.taken();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "lift") << "the block goes before anything that may hang";
  EXPECT_NE(std::find(calls.begin(), calls.end(), "delete halves"), calls.end());
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.rfind("block", 0) == 0; }),
            0)
      << "nothing puts the block back";
  EXPECT_FALSE(fw.engaged());
  EXPECT_FALSE(marker());
  EXPECT_FALSE(tunnel->KillSwitch());
  EXPECT_EQ(tunnel->State(), "idle");
}

TEST_F(TunnelFirewallTest, AStopDoesNotWaitOutAConnectWaitingOnItsPrograms) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string waitsFor;  // the program whose start the connect waits after
  };
  const std::vector<Case> cases = {
      {"the core never opens its port", [&] { install(xrayProgramName(), "sleep"); },
       xrayProgramName()},
      {"the adapter never appears", [&] { net.adapterOk = false; }, tun2socksProgramName()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options.socksWait = 600s;
    options.addressAttempts = 1000;
    options.addressPause = 600ms;
    tunnel = restart();
    install(xrayProgramName(), "listen");
    install(tun2socksProgramName(), "sleep");
    net.adapterOk = true;
    c.arrange();
    auto connecting = std::async(std::launch::async, [&] {
      return tunnel->Connect(kConfig, "198.51.100.7", "x", {.killSwitch = true});
    });
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "bin" / (c.waitsFor + ".ready")); }));
    tunnel->Shutdown();
    // Without the stop the connect would wait for ten minutes.
    ASSERT_EQ(connecting.wait_for(60s), std::future_status::ready);
    const auto err = connecting.get();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "the service is stopping");
    EXPECT_FALSE(fw.engaged());
    EXPECT_FALSE(marker());
    EXPECT_EQ(tunnel->State(), "idle");
    const auto refused = tunnel->Connect(kConfig, "198.51.100.7", "x");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message(), "the service is stopping");
  }
}

TEST(DialedEndpoints, TheServerAndWarpPeersGivenAsAddresses) {
  const std::string warp = R"({"outbounds":[
    {"protocol":"vless","settings":{}},
    {"protocol":"wireguard","settings":{"peers":[{"endpoint":"162.159.192.1:2408"},
      {"endpoint":"engage.example.com:2408"},{"endpoint":"198.51.100.7:500"},{"endpoint":7}]}}]})";
  EXPECT_EQ(dialedEndpoints(warp, "198.51.100.7"),
            (std::vector<std::string>{"198.51.100.7", "162.159.192.1"}));
  EXPECT_EQ(dialedEndpoints("not json", "198.51.100.7"), std::vector<std::string>{"198.51.100.7"});
}

}  // namespace
}  // namespace orvusvc
