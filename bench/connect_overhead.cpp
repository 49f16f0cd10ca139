// The tunnel's own share of a connect: the time from Connect to "connected"
// minus the time the core takes to open its SOCKS port, split into the time to
// the first command after that (the port's next try and tun2socks's spawn),
// the commands (summed, so the host route's time overlaps the address's), the
// core's port checks (free before its start, its own after, each connect's),
// pauses after failed address attempts, and the rest (chiefly tun2socks making
// its adapter); the
// same with a core that starts slowly; the cost of Stats while connected; the
// time from a default-gateway change to traffic reaching the server again
// (two uplinks, see roaming_netns.h); and the CPU of the connected, idle
// tunnel and its gateway watch. Runs as root inside fresh namespaces with
// Debian's v2ray as the core and the tests' tun2socks stand-in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "../service/tests/netns_scenario.h"
#include "../service/tests/roaming_netns.h"
#include "firewall.h"
#include "netconfig.h"
#include "sanitise_config.h"
#include "sysrun.h"
#include "tcp_probe.h"
#include "tunnel.h"

namespace {

using namespace orvusvc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kCycles = 10;
constexpr int kSlowCoreCycles = 5;
constexpr int kStatsCalls = 100;
constexpr int kMoves = 10;
constexpr auto kIdle = 60s;
// How long the slow core waits before it starts.
constexpr const char* kSlowCoreDelay = "0.5";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Records when every command ran and whether it succeeded.
class TimingRunner : public CommandRunner {
 public:
  struct Record {
    Clock::time_point start, end;
    bool failedAddress;
  };
  explicit TimingRunner(CommandRunner& inner) : m_inner(inner) {}

  CommandOutcome run(const std::string& name, const std::vector<std::string>& args,
                     const std::vector<std::string>& accepted) override {
    const auto start = Clock::now();
    CommandOutcome out = m_inner.run(name, args, accepted);
    note(start, !out.ok && !args.empty() && args[0] == "addr");
    return out;
  }
  std::string runOut(const std::string& name, const std::vector<std::string>& args) override {
    const auto start = Clock::now();
    std::string out = m_inner.runOut(name, args);
    note(start, false);
    return out;
  }
  std::vector<Record> take() {
    std::lock_guard lock(m_mu);
    return std::exchange(m_records, {});
  }

 private:
  void note(Clock::time_point start, bool failedAddress) {
    std::lock_guard lock(m_mu);
    m_records.push_back({start, Clock::now(), failedAddress});
  }
  CommandRunner& m_inner;
  std::mutex m_mu;
  std::vector<Record> m_records;
};

bool socksAccepts() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kSocksPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  close(s);
  return ok;
}

struct Cycle {
  double total, core, overhead, pollLag, commands, addressPauses, other, disconnect;
  int commandCount;
};

// With `adapterReady` the adapter persists before tun2socks opens it, so the
// first address attempt never has to wait for it. With `slowCore` the core
// waits half a second before it starts, and only the connect is measured.
void measure(netns::Checks& c, const std::filesystem::path& dataDir, bool adapterReady,
             bool slowCore) {
  SystemRunner system(10s);
  const std::string failed = netns::setUpMachineNetwork(system);
  if (!c.check(failed.empty(), failed)) return;
  if (adapterReady && !c.check(system.run("ip", {"tuntap", "add", "dev", "Orvu", "mode", "tun"}).ok,
                               "ip tuntap add Orvu")) {
    return;
  }
  const std::string bin = (dataDir / "bin").string();
  if (!c.check(netns::makeProgramDir(bin), "program directory")) return;
  if (slowCore) {
    const std::string xray = bin + "/xray";
    std::filesystem::remove(xray);
    std::ofstream(xray) << "#!/bin/bash\nsleep " << kSlowCoreDelay
                        << "\nexec -a \"$0\" /usr/bin/v2ray \"$@\"\n";
    if (!c.check(chmod(xray.c_str(), 0755) == 0, "chmod slow core")) return;
  }
  const int cycleCount = slowCore ? kSlowCoreCycles : kCycles;

  TimingRunner timing(system);
  std::unique_ptr<NetConfig> net = makeLinuxNetConfig(timing, dataDir.string());
  Tunnel::Options options;
  options.binaryDir = [bin]() -> Result<std::string> { return bin; };
  options.dataDir = dataDir.string();
  auto tunnel = Tunnel::create(*net, timing, options);

  std::vector<Cycle> cycles;
  std::vector<double> stats, portChecks;
  for (int i = 0; i < cycleCount; ++i) {
    if (!c.check(netns::eventually([] { return !socksAccepts(); }, 5s), "old core still up")) {
      return;
    }
    timing.take();
    std::atomic<bool> stop{false};
    Clock::time_point accepted{};
    std::thread poller([&] {
      while (!stop) {
        if (socksAccepts()) {
          accepted = Clock::now();
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    const auto t0 = Clock::now();
    auto err = tunnel->Connect(netns::kCoreConfig, "203.0.113.7", "bench");
    const auto t1 = Clock::now();
    stop = true;
    poller.join();
    if (!c.check(!err, "connect: " + (err ? err->message() : "")) ||
        !c.check(accepted != Clock::time_point{}, "the port never accepted")) {
      return;
    }

    Cycle k{};
    k.total = ms(t1 - t0);
    k.core = ms(accepted - t0);
    k.overhead = ms(t1 - accepted);
    Clock::time_point firstAfter = t1;
    int failedAddresses = 0;
    for (const auto& r : timing.take()) {
      if (r.start < accepted || r.start > t1) continue;
      firstAfter = std::min(firstAfter, r.start);
      k.commands += ms(r.end - r.start);
      ++k.commandCount;
      failedAddresses += r.failedAddress;
    }
    k.pollLag = ms(firstAfter - accepted);
    k.addressPauses =
        failedAddresses *
        std::chrono::duration<double, std::milli>(Tunnel::Options{}.addressPause).count();
    k.other = k.overhead - k.pollLag - k.commands - k.addressPauses;

    if (slowCore) {
      const auto d0 = Clock::now();
      tunnel->Disconnect();
      k.disconnect = ms(Clock::now() - d0);
      cycles.push_back(k);
      continue;
    }
    // Stats once the post-connect check is done, so the two do not overlap.
    c.check(netns::eventually(
                [&] {
                  return !system.runOut("ip", {"-6", "route", "show", "exact", "::/1"}).empty();
                },
                10s),
            "the post-connect check never ran");
    for (int j = 0; j < kStatsCalls; ++j) {
      const auto s0 = Clock::now();
      tunnel->Stats();
      stats.push_back(ms(Clock::now() - s0));
    }
    // What a connect spends on the port: the look before the core starts and
    // the owner check after, here against the running core.
    const std::vector<pid_t> core = netns::processesNamed("xray");
    for (int j = 0; j < kStatsCalls && core.size() == 1; ++j) {
      const auto s0 = Clock::now();
      localPortTaken(kSocksPort);
      c.check(localPortHeldBy(kSocksPort, core[0]), "the core's port is not the core's");
      portChecks.push_back(ms(Clock::now() - s0));
    }

    const auto d0 = Clock::now();
    tunnel->Disconnect();
    k.disconnect = ms(Clock::now() - d0);
    cycles.push_back(k);
  }

  std::printf("adapter %s%s\n",
              adapterReady ? "persistent before the connect (--adapter-ready)"
                           : "created by the tun2socks stand-in",
              slowCore ? "; the core starts after a pause of 0.5 s" : "");
  std::printf("%5s %9s %9s %9s %9s %9s %5s %9s %9s %10s\n", "cycle", "connect", "core", "overhead",
              "poll-lag", "commands", "cmds", "addr-wait", "other", "disconnect");
  auto row = [](const char* name, const Cycle& k) {
    std::printf("%5s %9.1f %9.1f %9.1f %9.1f %9.1f %5d %9.1f %9.1f %10.1f\n", name, k.total, k.core,
                k.overhead, k.pollLag, k.commands, k.commandCount, k.addressPauses, k.other,
                k.disconnect);
  };
  for (size_t i = 0; i < cycles.size(); ++i) row(std::to_string(i + 1).c_str(), cycles[i]);
  auto med = [&](auto field) {
    std::vector<double> v;
    for (const Cycle& k : cycles) v.push_back(static_cast<double>(k.*field));
    return median(v);
  };
  Cycle m{
      med(&Cycle::total),   med(&Cycle::core),       med(&Cycle::overhead),
      med(&Cycle::pollLag), med(&Cycle::commands),   med(&Cycle::addressPauses),
      med(&Cycle::other),   med(&Cycle::disconnect), static_cast<int>(med(&Cycle::commandCount))};
  row("med", m);
  std::printf("all times in ms; overhead = connect - core (first accept on 127.0.0.1:%d)\n",
              kSocksPort);
  if (slowCore) {
    std::printf("RESULT connect_overhead_slow_core %.3f ms\nRESULT core_start_slow %.3f ms\n",
                m.overhead, m.core);
    std::fflush(stdout);
    return;
  }
  std::printf("Stats while connected: median %.3f ms, max %.3f ms over %zu calls\n", median(stats),
              stats.empty() ? 0 : *std::max_element(stats.begin(), stats.end()), stats.size());
  std::printf("RESULT connect_overhead %.3f ms\nRESULT core_start %.3f ms\n", m.overhead, m.core);
  std::printf("RESULT stats_call %.3f ms\n", median(stats));
  std::printf("RESULT port_checks %.3f ms\n", median(portChecks));

  // The kill switch's block set and lifted, next to one plain ip command.
  std::unique_ptr<Firewall> firewall = makeLinuxFirewall(system, dataDir.string());
  BlockPolicy block;
  block.killSwitch = true;
  block.endpoints = {"203.0.113.7"};
  std::vector<double> engage, lift, ipCommand;
  auto timed = [](const std::function<void()>& work) {
    const auto t0 = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  for (int i = 0; i < kCycles; ++i) {
    engage.push_back(timed([&] { c.check(!firewall->engage(block), "firewall engage"); }));
    lift.push_back(timed([&] { c.check(!firewall->lift(), "firewall lift"); }));
    ipCommand.push_back(timed([&] { system.runOut("ip", {"-4", "route", "show", "default"}); }));
  }
  std::printf("RESULT firewall_engage %.3f ms\nRESULT firewall_lift %.3f ms\n", median(engage),
              median(lift));
  std::printf("RESULT ip_command %.3f ms\n", median(ipCommand));
  std::fflush(stdout);
}

// CPU time of this whole process (the tunnel and its watch) in seconds.
double processCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Connected through uplink A, the default route moves between the two ISPs,
// the old ISP losing the server each time; recovery is the time from the
// route change to the first TCP connection the server accepts. Then the
// connected tunnel idles.
void roam(netns::Checks& c, const std::filesystem::path& dataDir) {
  SystemRunner system(10s);
  const std::string failed = netns::setUpMachineNetwork(system);
  if (!c.check(failed.empty(), failed)) return;
  netns::RoamingNetwork network;
  const std::string built = network.build();
  if (!c.check(built.empty(), built)) return;
  const std::string bin = (dataDir / "bin").string();
  if (!c.check(netns::makeProgramDir(bin), "program directory")) return;
  std::unique_ptr<NetConfig> net = makeLinuxNetConfig(system, dataDir.string());
  Tunnel::Options options;
  options.binaryDir = [bin]() -> Result<std::string> { return bin; };
  options.dataDir = dataDir.string();
  auto tunnel = Tunnel::create(*net, system, options);
  auto err = tunnel->Connect(netns::kCoreConfig, netns::kRoamingServer, "bench");
  if (!c.check(!err, "connect: " + (err ? err->message() : ""))) return;
  c.check(netns::eventually(
              [&] {
                return !system.runOut("ip", {"-6", "route", "show", "exact", "::/1"}).empty();
              },
              10s),
          "the post-connect check never ran");

  std::vector<double> recovery;
  const netns::Uplink* from = &netns::kUplinkA;
  for (int i = 0; i < kMoves; ++i) {
    const netns::Uplink* to = from == &netns::kUplinkA ? &netns::kUplinkB : &netns::kUplinkA;
    if (!c.check(network.setServerPath(*to, true), "server path")) return;
    const auto t0 = Clock::now();
    network.setServerPath(*from, false);
    if (!c.check(network.useUplink(*to), "default route change")) return;
    bool reached = false;
    while (!reached && Clock::now() - t0 < 10s) reached = netns::serverAccepts(100ms);
    if (!c.check(reached, "the server was not reached within 10 s of a move")) return;
    recovery.push_back(ms(Clock::now() - t0));
    c.check(tunnel->State() == TunnelState::Connected, "not connected after a move");
    from = to;
  }
  std::printf("gateway moves:");
  for (double r : recovery) std::printf(" %.0f", r);
  std::printf(" ms\nRESULT gateway_recovery %.3f ms\nRESULT gateway_recovery_max %.3f ms\n",
              median(recovery), *std::max_element(recovery.begin(), recovery.end()));
  std::fflush(stdout);

  const double cpu0 = processCpu();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(kIdle);
  const double cpu =
      (processCpu() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("RESULT idle_cpu_tunnel %.4f %%\n", cpu * 100);
  std::fflush(stdout);
  tunnel->Disconnect();
}

}  // namespace

int main(int argc, char** argv) {
  const bool adapterReady = argc > 1 && std::string(argv[1]) == "--adapter-ready";
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root to create network and PID namespaces\n");
    return 1;
  }
  char dirTemplate[] = "/tmp/orvu-connect-bench-XXXXXX";
  if (!mkdtemp(dirTemplate)) return 1;
  const std::filesystem::path dataDir = dirTemplate;
  setenv("ORVU_DATA_DIR", dataDir.c_str(), 1);
  std::vector<std::string> failures = netns::runIsolated(
      [&](netns::Checks& c) { measure(c, dataDir, adapterReady, /*slowCore=*/false); }, 300s);
  for (auto scenario :
       {std::function<void(netns::Checks&)>(
            [&](netns::Checks& c) { measure(c, dataDir, adapterReady, /*slowCore=*/true); }),
        std::function<void(netns::Checks&)>([&](netns::Checks& c) { roam(c, dataDir); })}) {
    if (!failures.empty()) break;
    failures = netns::runIsolated(scenario, 300s);
  }
  for (const std::string& f : failures) std::fprintf(stderr, "FAILED: %s\n", f.c_str());
  std::filesystem::remove_all(dataDir);
  return failures.empty() ? 0 : 1;
}
