// The whole tunnel against a real kernel, a real core (Debian's v2ray) and a
// tun2socks stand-in that holds a real TUN device, each scenario inside fresh
// network, PID and mount namespaces with no link to the host's network.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <memory>

#include "netconfig.h"
#include "netns_scenario.h"
#include "sysrun.h"
#include "tunnel.h"

namespace orvusvc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using netns::Checks;
using netns::eventually;
using netns::processesNamed;

constexpr const char* kServer = "203.0.113.7";  // only ever looked up in the routing table
constexpr auto kScenarioLimit = 60s;

std::string stateOf(const Tunnel& tunnel) { return std::string(stateText(tunnel.State())); }

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One scenario's world: the machine's network, a program directory, the real
// runner and network layer, and a tunnel over them.
struct World {
  fs::path dataDir;
  fs::path binDir;
  SystemRunner runner{std::chrono::seconds(10)};
  std::unique_ptr<NetConfig> net;
  std::shared_ptr<Tunnel> tunnel;

  std::string show(const std::vector<std::string>& args) { return runner.runOut("ip", args); }
  std::string log() { return netns::readText((dataDir / "service.log").string()); }
};

// False when the namespace could not be prepared (already reported).
bool setUp(Checks& c, World& w, const fs::path& dataDir) {
  w.dataDir = dataDir;
  w.binDir = dataDir / "bin";
  const std::string failed = netns::setUpMachineNetwork(w.runner);
  if (!c.check(failed.empty(), failed)) return false;
  // A persistent adapter, so that routes into it outlive the stand-in and only
  // the teardown's deletions can remove them.
  if (!c.check(w.runner.run("ip", {"tuntap", "add", "dev", "Orvu", "mode", "tun"}).ok,
               "ip tuntap add Orvu")) {
    return false;
  }
  if (!c.check(netns::makeProgramDir(w.binDir.string()), "program directory")) return false;
  w.net = makeLinuxNetConfig(w.runner, dataDir.string());
  Tunnel::Options options;
  const std::string bin = w.binDir.string();
  options.binaryDir = [bin]() -> Result<std::string> { return bin; };
  options.dataDir = dataDir.string();
  w.tunnel = Tunnel::create(*w.net, w.runner, options);
  return true;
}

// The post-connect check of the `n`th connect has run.
bool postConnectRan(World& w, size_t n) {
  return eventually([&] { return occurrences(w.log(), "[svc] ipv6-block:") >= n; }, 10s);
}

// The stand-in holds the adapter open: a persistent device answers the
// address command before that, so the start-up does not wait for it.
bool adapterHeld(World& w) {
  return eventually(
      [&] {
        return !contains(w.show({"link", "show", "dev", "Orvu"}), "NO-CARRIER");
      },
      10s);
}

// No route, IPv6 block or tunnel program of a connect is left.
void expectNothingLeft(Checks& c, World& w, const std::string& when) {
  for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/1", "203.0.113.7/32"}) {
    std::string left = w.show({"-4", "route", "show", "exact", prefix});
    c.check(left.empty(), when + ": " + prefix + " left: " + left);
  }
  for (const char* prefix : {"::/1", "8000::/1"}) {
    std::string left = w.show({"-6", "route", "show", "exact", prefix});
    c.check(left.empty(), when + ": " + prefix + " left: " + left);
  }
  for (const char* name : {"xray", "tun2socks"}) {
    c.check(eventually([&] { return processesNamed(name).empty(); }, 3s),
            when + ": a " + name + " process is left");
  }
}

// Sends one datagram to a documentation address; only the half-default routes
// decide where it goes, and inside the namespace that is the stand-in's reader.
bool sendDatagram(size_t payload) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "198.51.100.7", &to.sin_addr);
  std::string data(payload, 'x');
  bool ok = sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(data.size());
  close(s);
  return ok;
}

// Runs `scenario` isolated with a fresh data directory that holds its log.
void runScenario(const std::function<void(Checks&, World&)>& scenario) {
  char dirTemplate[] = "/tmp/orvu-tunnel-netns-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const fs::path dataDir = dirTemplate;
  setenv("ORVU_DATA_DIR", dataDir.c_str(), 1);
  std::vector<std::string> failures = netns::runIsolated(
      [&](Checks& c) {
        World w;
        if (setUp(c, w, dataDir)) scenario(c, w);
      },
      kScenarioLimit);
  for (const std::string& f : failures) ADD_FAILURE() << f;
  if (!failures.empty()) {
    std::cerr << "service.log:\n" << netns::readText((dataDir / "service.log").string());
  }
  unsetenv("ORVU_DATA_DIR");
  fs::remove_all(dataDir);
}

#define ORVU_NEEDS_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create network and PID namespaces"

TEST(TunnelNetnsTest, ConnectRoutesCountsReconnectsAndDisconnectsCleanly) {
  ORVU_NEEDS_ROOT();
  runScenario([](Checks& c, World& w) {
    auto err = w.tunnel->Connect(netns::kCoreConfig, kServer, "netns");
    if (!c.check(!err, "connect failed: " + (err ? err->message() : "") + " / " +
                           w.tunnel->LastDetail())) {
      return;
    }
    c.check(w.tunnel->State() == TunnelState::Connected,
            "state after connect: " + stateOf(*w.tunnel));
    c.check(contains(w.show({"-4", "addr", "show", "dev", "Orvu"}), "inet 10.253.0.1/24"),
            "10.253.0.1/24 on Orvu");
    for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/1"}) {
      std::string routes = w.show({"-4", "route", "show", "exact", prefix});
      c.check(contains(routes, "via 10.253.0.1 dev Orvu metric 1"), prefix + (": " + routes));
    }
    std::string host = w.show({"-4", "route", "show", "exact", "203.0.113.7/32"});
    c.check(contains(host, "via 192.0.2.254 dev eth-test"), "host route: " + host);
    c.check(w.net->leakProbe() == "Orvu", "probe: " + w.net->leakProbe());

    c.check(postConnectRan(w, 1), "the post-connect check never ran");
    c.check(contains(w.log(), "[svc] ipv6-block: ON"), "IPv6 block not ON");
    c.check(w.tunnel->State() == TunnelState::Connected,
            "state after the check: " + stateOf(*w.tunnel));

    // The kernel counts what it routes into the adapter as sent.
    c.check(adapterHeld(w), "the stand-in never opened the adapter");
    const auto before = w.tunnel->Stats();
    c.check(sendDatagram(200), "datagram not sent");
    c.check(eventually([&] { return w.tunnel->Stats().second - before.second >= 228; }, 3s),
            "sent bytes moved by " + std::to_string(w.tunnel->Stats().second - before.second));

    // A second connect replaces the running tunnel.
    const std::vector<pid_t> firstCore = processesNamed("xray");
    std::atomic<bool> done{false};
    std::vector<std::string> seen;
    std::thread watcher([&] {
      while (!done) {
        std::string s = stateOf(*w.tunnel);
        if (seen.empty() || seen.back() != s) seen.push_back(s);
        std::this_thread::sleep_for(1ms);
      }
    });
    err = w.tunnel->Connect(netns::kCoreConfig, kServer, "again");
    done = true;
    watcher.join();
    c.check(!err, "second connect failed: " + (err ? err->message() : ""));
    std::string states;
    for (const std::string& s : seen) states += s + " ";
    c.check(std::find(seen.begin(), seen.end(), "connecting") != seen.end() &&
                w.tunnel->State() == TunnelState::Connected,
            "states of the second connect: " + states);
    const std::vector<pid_t> secondCore = processesNamed("xray");
    c.check(secondCore.size() == 1 && firstCore.size() == 1 && secondCore != firstCore,
            "one new core replaces the old one");
    c.check(processesNamed("tun2socks").size() == 1, "one tun2socks after the second connect");
    c.check(postConnectRan(w, 2), "the second post-connect check never ran");

    w.tunnel->Disconnect();
    c.check(w.tunnel->State() == TunnelState::Idle,
            "state after disconnect: " + stateOf(*w.tunnel));
    c.check(w.tunnel->Stats() == std::make_pair<int64_t, int64_t>(0, 0), "stats when idle");
    expectNothingLeft(c, w, "after disconnect");
  });
}

// A group member could once delete a route of the machine's own: a connect to
// an address the machine routes itself, then a disconnect, took the first
// route to it. Now ours alone goes, and the machine's own addresses are refused.
TEST(TunnelNetnsTest, AMachineRouteToTheServerSurvivesAConnectAndDisconnect) {
  ORVU_NEEDS_ROOT();
  runScenario([](Checks& c, World& w) {
    const std::vector<std::string> machine = {"-4", "route", "show", "exact", "198.51.100.9/32"};
    c.check(
        w.runner.run("ip", {"route", "add", "198.51.100.9", "dev", "eth-test", "scope", "link"}).ok,
        "machine route");
    const std::string before = w.show(machine);
    for (const char* label : {"first", "second"}) {
      auto err = w.tunnel->Connect(netns::kCoreConfig, "198.51.100.9", label);
      if (!c.check(!err, std::string("connect: ") + (err ? err->message() : ""))) return;
      c.check(contains(w.show(machine), "via 192.0.2.254 dev eth-test metric 1"),
              "our route beside the machine's: " + w.show(machine));
      c.check(postConnectRan(w, label == std::string("first") ? 1 : 2), "post-connect check");
      w.tunnel->Disconnect();
      c.check(w.show(machine) == before, "after the disconnect: " + w.show(machine));
    }
    for (const char* own : {"192.0.2.1", "192.0.2.254", "127.0.0.1"}) {
      const auto err = w.tunnel->Connect(netns::kCoreConfig, own, "own");
      c.check(err && err->code() == "serverAddressRefused" &&
                  err->message().rfind("server address refused: ", 0) == 0,
              std::string(own) + ": " + (err ? err->message() : "connected"));
    }
    c.check(w.show(machine) == before, "after the refusals: " + w.show(machine));
    c.check(w.tunnel->State() == TunnelState::Idle, "state: " + stateOf(*w.tunnel));
  });
}

TEST(TunnelNetnsTest, StartupFailuresReportAndLeaveNothing) {
  ORVU_NEEDS_ROOT();
  runScenario([](Checks& c, World& w) {
    // Prints two lines of its own, then lets v2ray reject the configuration.
    const std::string failingCore =
        "#!/bin/sh\necho 'core: loading'\necho 'core: giving up'\nexec /usr/bin/v2ray \"$@\"\n";
    // A transport the service's check allows but Debian's v2ray does not know.
    const std::string rejectedConfig =
        R"({"inbounds":[{"port":10087,"protocol":"socks"}],)"
        R"("outbounds":[{"protocol":"vless","streamSettings":{"network":"xhttp"}}]})";
    struct Case {
      std::string name;
      std::function<void()> arrange;
      std::string config, error;
      std::vector<std::string> detail;  // parts of it; none means empty
      TunnelState state = TunnelState::Error;
    };
    const fs::path xray = w.binDir / "xray", tun = w.binDir / "tun2socks";
    const std::vector<Case> cases = {
        {"core exits",
         [&] {
           fs::remove(xray);
           std::ofstream(xray) << failingCore;
           fs::permissions(xray, fs::perms::owner_all);
         },
         rejectedConfig,
         "xray exited during startup",
         {"core: loading\ncore: giving up", "unknown transport protocol: xhttp"}},
        {"tun2socks missing",
         [&] {
           // From idle: a connect that cannot find its programs changes nothing.
           w.tunnel->Disconnect();
           netns::makeProgramDir(w.binDir.string());
           fs::remove(tun);
         },
         netns::kCoreConfig,
         "tun2socks would not start: tun2socks is missing — expected it in " + w.binDir.string(),
         {"core: loading\ncore: giving up"},  // the last run's, as nothing changed
         TunnelState::Idle},
    };
    for (const Case& k : cases) {
      k.arrange();
      auto err = w.tunnel->Connect(k.config, kServer, k.name);
      c.check(err && err->message() == k.error,
              k.name + ": error " + (err ? err->message() : "none"));
      c.check(w.tunnel->State() == k.state, k.name + ": state " + stateOf(*w.tunnel));
      const std::string detail = w.tunnel->LastDetail();
      if (k.detail.empty()) c.check(detail.empty(), k.name + ": detail " + detail);
      for (const std::string& part : k.detail) {
        c.check(contains(detail, part), k.name + ": detail lacks " + part + ": " + detail);
      }
      expectNothingLeft(c, w, k.name);
    }
  });
}

TEST(TunnelNetnsTest, LeakFoundAfterConnectTearsDown) {
  ORVU_NEEDS_ROOT();
  runScenario([](Checks& c, World& w) {
    // A more specific route outside the tunnel, as a second network's might be.
    c.check(w.runner.run("ip", {"route", "add", "8.8.8.8/32", "via", "192.0.2.254"}).ok,
            "route for the probe");
    auto err = w.tunnel->Connect(netns::kCoreConfig, kServer, "leak");
    c.check(!err, "connect failed: " + (err ? err->message() : ""));
    c.check(eventually([&] { return w.tunnel->State() == TunnelState::Error; }, 10s),
            "state after the leak: " + stateOf(*w.tunnel));
    c.check(w.tunnel->LastDetail() == "internet-bound traffic exits via eth-test, not the tunnel",
            "detail: " + w.tunnel->LastDetail());
    c.check(contains(w.log(), "[svc] LEAK: traffic exits via"), "leak not logged");
    expectNothingLeft(c, w, "after the leak");
  });
}

TEST(TunnelNetnsTest, CoreKilledWhileConnectedEndsInError) {
  ORVU_NEEDS_ROOT();
  runScenario([](Checks& c, World& w) {
    auto err = w.tunnel->Connect(netns::kCoreConfig, kServer, "kill");
    if (!c.check(!err, "connect failed: " + (err ? err->message() : ""))) return;
    c.check(postConnectRan(w, 1), "the post-connect check never ran");
    const std::vector<pid_t> core = processesNamed("xray");
    if (!c.check(core.size() == 1, "one core running")) return;
    kill(core[0], SIGKILL);
    c.check(eventually([&] { return w.tunnel->State() == TunnelState::Error; }, 10s),
            "state after the core died: " + stateOf(*w.tunnel));
    c.check(contains(w.tunnel->LastDetail(), "V2Ray 4.34.0 started"),
            "detail: " + w.tunnel->LastDetail());
    expectNothingLeft(c, w, "after the core died");
  });
}

// Runs the driver with `args`; its first output line, waiting at most `limit`.
std::string startDriver(const std::vector<std::string>& args, pid_t& pid,
                        std::chrono::milliseconds limit) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    std::vector<std::string> all{ORVU_TUNNEL_DRIVER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (char ch; line.find('\n') == std::string::npos;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    pollfd p{fds[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0 || read(fds[0], &ch, 1) != 1) break;
    line += ch;
  }
  close(fds[0]);
  return line;
}

TEST(TunnelNetnsTest, StartAfterACrashSweepsWhatTheTunnelLeft) {
  ORVU_NEEDS_ROOT();
  runScenario([](Checks& c, World& w) {
    pid_t driver = 0;
    const std::string said =
        startDriver({"connect", w.binDir.string(), w.dataDir.string(), kServer}, driver, 30s);
    if (!c.check(said == "connected\n", "driver said: " + said)) {
      kill(driver, SIGKILL);
      waitpid(driver, nullptr, 0);
      return;
    }
    c.check(eventually(
                [&] {
                  return !w.show({"-6", "route", "show", "exact", "::/1"}).empty();
                },
                10s),
            "the IPv6 block never came up");
    c.check(adapterHeld(w), "the stand-in never opened the adapter");
    kill(driver, SIGKILL);  // the service alone: its children live on
    waitpid(driver, nullptr, 0);

    // What the crash left, so the sweep has something to remove.
    c.check(!w.show({"-4", "route", "show", "exact", "0.0.0.0/1"}).empty(), "routes survived");
    for (const char* name : {"xray", "tun2socks"}) {
      c.check(processesNamed(name).size() == 1, std::string(name) + " survived the crash " +
                                                    std::to_string(processesNamed(name).size()));
    }

    pid_t restart = 0;
    const std::string started = startDriver({"start", w.dataDir.string()}, restart, 30s);
    int status = 0;
    c.check(eventually([&] { return waitpid(restart, &status, WNOHANG) == restart; }, 30s) &&
                WIFEXITED(status) && WEXITSTATUS(status) == 0,
            "the start did not finish cleanly: " + started);
    for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/1"}) {
      std::string left = w.show({"-4", "route", "show", "exact", prefix});
      c.check(left.empty(), std::string(prefix) + " left after the start: " + left);
    }
    for (const char* prefix : {"::/1", "8000::/1"}) {
      std::string left = w.show({"-6", "route", "show", "exact", prefix});
      c.check(left.empty(), std::string(prefix) + " left after the start: " + left);
    }
    for (const char* name : {"xray", "tun2socks"}) {
      c.check(eventually([&] { return processesNamed(name).empty(); }, 3s),
              std::string(name) + " left after the start");
    }
    c.check(w.net->leakProbe() == "eth-test", "probe after the start: " + w.net->leakProbe());
  });
}

}  // namespace
}  // namespace orvusvc
