// The Linux network configuration against a real kernel, inside network, PID
// and mount namespaces that the test creates: no link to the host's network,
// and the sweep sees only the test's own processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netconfig.h"
#include "netns_scenario.h"
#include "sysrun.h"

namespace orvusvc {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using netns::Checks;

// The scenario's failures come back as strings, and the calling test turns them into gtest
// failures. The waits in startNamed and killedSoon, up to two seconds apiece, have to fit into
// these 90 seconds.
std::vector<std::string> runIsolated(const std::function<void(Checks&)>& scenario) {
  return netns::runIsolated(scenario, std::chrono::seconds(90));
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A long-lived stand-in that the kernel knows as `name` (the name of the link
// that was executed), with `extra` in its command line.
pid_t startNamed(const fs::path& binDir, const std::string& name,
                 const std::vector<std::string>& extra) {
  fs::path link = binDir / name;
  std::error_code ec;
  // The error is dropped because a name can be started twice, as xray and tun2socks are below; the
  // link from the first time then serves again.
  fs::create_symlink("/bin/sh", link, ec);
  // The ":" after the sleep keeps the shell from replacing itself with sleep, which would change
  // both the name and the command line the sweep looks at. What follows the script becomes the
  // shell's positional parameters, unused but visible in /proc. A forgotten process ends by itself
  // after 30 seconds.
  std::vector<std::string> args{name, "-c", "sleep 30; :"};
  args.insert(args.end(), extra.begin(), extra.end());
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(link.c_str(), argv.data());
    // Reached when execv failed. _exit leaves without running the exit handlers and buffered
    // output copied from the test process.
    _exit(127);
  }
  // The sweep must see the program, not the forked copy of this test.
  for (int i = 0; i < 200; ++i) {
    // Until execv succeeds, comm still holds the test's own name. After 200 tries of 10 ms the pid
    // is returned even without a match. The kernel cuts comm to 15 characters, so a longer name
    // would not be recognised here.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string seen;
    std::getline(comm, seen);
    if (seen == name) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pid;
}

// Whether `pid` was ended by SIGKILL within two seconds; reaps it when it was.
bool killedSoon(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    // A process that ended by itself or by another signal is reaped too, but counts as not killed.
    if (done == pid) return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A minimal IPv4/UDP packet from 10.253.0.2 to the adapter's own address.
std::vector<unsigned char> packetToAdapter(size_t payload) {
  // 20 bytes of IPv4 header and 8 of UDP header: a payload of 100 makes 128 bytes, stored high
  // byte first as 0x00 0x80.
  const size_t total = 28 + payload;
  std::vector<unsigned char> p(total, 0);
  // Version 4 and a header of five 32-bit words, which is 20 bytes without options.
  p[0] = 0x45;
  p[2] = static_cast<unsigned char>(total >> 8);
  p[3] = static_cast<unsigned char>(total);
  // The time to live; the next byte, 17, names UDP as the protocol.
  p[8] = 64;
  p[9] = 17;
  const unsigned char src[] = {10, 253, 0, 2}, dst[] = {10, 253, 0, 1};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  uint32_t sum = 0;
  // The header checksum adds the ten 16-bit words while bytes 10 and 11 are still zero, folds the
  // carries back in and stores the complement. With a payload of 100 the sum is 0x9b8e, so 0x64
  // and 0x71 are stored. The kernel drops a packet whose header checksum is wrong.
  for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<unsigned char>(~sum >> 8);
  p[11] = static_cast<unsigned char>(~sum);
  // The source port 40000 is 0x9c40, so byte 20 gets 0x9c and byte 21 gets 0x40.
  p[21] = 40000 & 0xff;
  p[20] = 40000 >> 8;
  p[23] = 9;  // discard
  // The UDP length includes its own 8 bytes: 108 for a payload of 100.
  p[24] = static_cast<unsigned char>((total - 20) >> 8);
  p[25] = static_cast<unsigned char>(total - 20);
  return p;  // UDP checksum 0: none
}

// Plays one connect, its teardown and a later sweep in order on the same namespace. The steps
// build on each other: the teardown needs the routes of the connect, and the last gateway check
// needs the first default route still there.
void scenario(Checks& c, const fs::path& dataDir) {
  SystemRunner runner(std::chrono::seconds(10));
  // Runs one ip command, records a failure with the command's output, and returns whether it
  // worked, so the chain of setup commands stops at the first that failed.
  auto ip = [&](std::vector<std::string> args) {
    CommandOutcome out = runner.run("ip", args);
    std::string line = "ip";
    for (const std::string& a : args) line += " " + a;
    return c.check(out.ok, line + " failed: " + out.output);
  };
  auto show = [&](std::vector<std::string> args) { return runner.runOut("ip", args); };

  // The machine's own network: one link, a default route, and the adapter
  // that tun2socks would have made, held open as tun2socks holds it.
  if (!(ip({"link", "set", "lo", "up"}) &&
        ip({"link", "add", "eth-test", "type", "veth", "peer", "name", "eth-peer"}) &&
        ip({"addr", "add", "192.0.2.1/24", "dev", "eth-test"}) &&
        ip({"link", "set", "eth-peer", "up"}) && ip({"link", "set", "eth-test", "up"}) &&
        ip({"route", "add", "default", "via", "192.0.2.254", "metric", "100"}) &&
        ip({"tuntap", "add", "dev", "Orvu", "mode", "tun"}))) {
    // Without this network the checks below would only repeat the failure already recorded.
    return;
  }
  int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq req{};
  // req starts zeroed and one byte is left over, so the name stays terminated.
  std::strncpy(req.ifr_name, "Orvu", IFNAMSIZ - 1);
  // IFF_NO_PI leaves out the four bytes of packet information, so a write takes the bare IP packet
  // and the byte counter moves by exactly its size.
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (!c.check(tun >= 0 && ioctl(tun, TUNSETIFF, &req) == 0, "could not attach to Orvu")) return;

  std::unique_ptr<NetConfig> net = makeLinuxNetConfig(runner, dataDir.string());
  c.check(net->readDefaultGateway() == "192.0.2.254", "gateway of the only default route");
  c.check(net->leakProbe() == "eth-test", "probe before connect: " + net->leakProbe());

  // Connect.
  c.check(net->setAdapterAddress(), "adapter address");
  c.check(contains(show({"-4", "addr", "show", "dev", "Orvu"}), "inet 10.253.0.1/24"),
          "10.253.0.1/24 on Orvu");
  // The comma matters: LOWER_UP and "state UP" do not match ",UP", the flag in the list does.
  c.check(contains(show({"link", "show", "dev", "Orvu"}), ",UP"), "Orvu is up");
  c.check(net->setAdapterAddress(), "a second address attempt still succeeds");
  // Both flags start false. Adding the routes sets them and the teardown must clear them again.
  RouteState st{"203.0.113.7", net->readDefaultGateway(), false, false};
  // The host route goes in before the half-default routes; the other way round, packets to the
  // server would go into the tunnel for a moment.
  net->addBypassRoute(st);
  c.check(st.bypassAdded, "bypassAdded");
  c.check(contains(show({"-4", "route", "show", "exact", "203.0.113.7/32"}),
                   "via 192.0.2.254 dev eth-test metric 1"),
          "host route: " + show({"-4", "route", "show", "exact", "203.0.113.7/32"}));
  // The two halves cover the whole IPv4 space and, being longer than the default route's /0, win
  // over it while it stays in place.
  c.check(net->addTunRoutes(st) && st.routesAdded, "half-default routes");
  for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/1"}) {
    std::string routes = show({"-4", "route", "show", "exact", prefix});
    c.check(contains(routes, "via 10.253.0.1 dev Orvu metric 1"), prefix + (": " + routes));
  }
  c.check(net->leakProbe() == "Orvu", "probe after connect: " + net->leakProbe());
  // Asks the kernel for its choice instead of reading the table: the /32 host route beats the /1
  // halves.
  c.check(contains(show({"-4", "route", "get", "203.0.113.7"}), "dev eth-test"),
          "the server stays outside the tunnel");

  // Counters: the kernel counts a packet written into the adapter as received.
  auto before = net->readAdapterBytes();
  std::vector<unsigned char> packet = packetToAdapter(100);
  c.check(write(tun, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size()),
          "write into the adapter");
  auto after = net->readAdapterBytes();
  // The counters are totals, so the difference is compared: 128 bytes for this packet.
  c.check(after.first - before.first == static_cast<int64_t>(packet.size()),
          "received bytes moved by " + std::to_string(after.first - before.first));

  c.check(net->blockIPv6() == "ON", "IPv6 block");
  // As with IPv4, two halves cover the whole address space and win over a default route without
  // replacing it.
  for (const char* prefix : {"::/1", "8000::/1"}) {
    c.check(contains(show({"-6", "route", "show", "exact", prefix}), "unreachable"), prefix);
  }

  // Teardown also removes what a next hop of 10.253.0.2 left.
  ip({"route", "add", "128.0.0.0/1", "via", "10.253.0.2", "dev", "Orvu", "metric", "2"});
  net->removeTunRoutes(st, /*force=*/true);
  net->removeBypassRoute(st);
  c.check(!st.routesAdded && !st.bypassAdded, "flags cleared");
  for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/1", "203.0.113.7/32"}) {
    std::string left = show({"-4", "route", "show", "exact", prefix});
    c.check(left.empty(), prefix + (" left after teardown: " + left));
  }
  // The probe falls back to eth-test only if the machine's default route was left alone.
  c.check(net->leakProbe() == "eth-test", "probe after teardown: " + net->leakProbe());

  // Sweep: routes of the four prefixes on any interface, and only our strays.
  ip({"route", "add", "0.0.0.0/1", "via", "192.0.2.254", "dev", "eth-test", "metric", "60"});
  ip({"route", "add", "128.0.0.0/1", "dev", "eth-test", "metric", "70"});
  fs::path bin = dataDir / "bin";
  fs::create_directories(bin);
  const std::string config = (dataDir / "xray-config.json").string();
  pid_t strayXray = startNamed(bin, "xray", {config});
  pid_t strayTun = startNamed(bin, "tun2socks", {"--device", "tun://Orvu"});
  // The same program and config file name in another directory: the sweep has to compare the full
  // path.
  pid_t otherXray = startNamed(bin, "xray", {"/elsewhere/xray-config.json"});
  pid_t otherTun = startNamed(bin, "tun2socks", {"--device", "tun://Other"});
  // Both telltale arguments under another program name: the arguments alone must not be enough.
  pid_t bystander = startNamed(bin, "other", {config, "tun://Orvu"});
  net->cleanupSweep();
  // These two were put on eth-test, so removing the routes of Orvu alone would leave them.
  for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/1"}) {
    std::string left = show({"-4", "route", "show", "exact", prefix});
    c.check(left.empty(), prefix + (" left after the sweep: " + left));
  }
  for (const char* prefix : {"::/1", "8000::/1"}) {
    std::string left = show({"-6", "route", "show", "exact", prefix});
    c.check(left.empty(), prefix + (" left after the sweep: " + left));
  }
  c.check(killedSoon(strayXray), "the xray of our data directory was ended");
  c.check(killedSoon(strayTun), "the tun2socks on tun://Orvu was ended");
  for (pid_t survivor : {otherXray, otherTun, bystander}) {
    // kill with signal 0 also succeeds for a process that has ended but was not reaped; waitpid
    // answering 0 shows that it still runs.
    c.check(kill(survivor, 0) == 0 && waitpid(survivor, nullptr, WNOHANG) == 0,
            "another process was left alone");
    kill(survivor, SIGKILL);
    waitpid(survivor, nullptr, 0);
  }

  // With two default routes the lower metric wins.
  ip({"route", "add", "default", "via", "192.0.2.253", "metric", "50"});
  c.check(net->readDefaultGateway() == "192.0.2.253", "gateway of the lower metric");

  close(tun);
  // ip tuntap made the adapter persistent, so closing the descriptor does not remove it.
  ip({"link", "del", "Orvu"});
}

TEST(LinuxNetConfigTest, ConnectTeardownAndSweepInANamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  // mkdtemp writes the chosen name over the X's, so this must be a writable array, and dataDir is
  // taken from it afterwards.
  char dirTemplate[] = "/tmp/orvu-netns-test-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const fs::path dataDir = dirTemplate;
  setenv("ORVU_DATA_DIR", dataDir.c_str(), 1);  // the service log of the scenario goes there

  std::vector<std::string> failures = runIsolated([&](Checks& c) { scenario(c, dataDir); });
  for (const std::string& f : failures) ADD_FAILURE() << f;
  if (!failures.empty()) {
    // The log lies in the directory removed below, so it is printed first.
    std::ifstream log(dataDir / "service.log");
    std::cerr << "service.log:\n" << log.rdbuf();
  }
  unsetenv("ORVU_DATA_DIR");
  fs::remove_all(dataDir);
}

// The machine already routes the server's address itself (a host on its own
// link): a connect to it and the disconnect must leave that route as it was,
// and the machine's own addresses are what a connect refuses.
void machineRouteScenario(Checks& c, const fs::path& dataDir) {
  SystemRunner runner(std::chrono::seconds(10));
  auto ip = [&](std::vector<std::string> args) {
    CommandOutcome out = runner.run("ip", args);
    return c.check(out.ok, "ip " + joinArgs(args) + " failed: " + out.output);
  };
  auto show = [&](std::vector<std::string> args) { return runner.runOut("ip", args); };
  if (!(ip({"link", "set", "lo", "up"}) &&
        ip({"link", "add", "eth-test", "type", "veth", "peer", "name", "eth-peer"}) &&
        ip({"addr", "add", "192.0.2.1/24", "dev", "eth-test"}) &&
        ip({"link", "set", "eth-peer", "up"}) && ip({"link", "set", "eth-test", "up"}) &&
        ip({"route", "add", "default", "via", "192.0.2.254", "metric", "100"}) &&
        ip({"route", "add", "198.51.100.9", "dev", "eth-test", "scope", "link"}) &&
        ip({"tuntap", "add", "dev", "Orvu", "mode", "tun"}))) {
    return;
  }
  // One query serves before, during and after the connect; the whole listing is compared, so a
  // changed attribute shows as well as a lost route.
  const std::vector<std::string> machine = {"-4", "route", "show", "exact", "198.51.100.9/32"};
  const std::string before = show(machine);
  c.check(contains(before, "198.51.100.9 dev eth-test scope link"), "machine route: " + before);

  std::unique_ptr<NetConfig> net = makeLinuxNetConfig(runner, dataDir.string());
  const std::vector<std::string> own = net->localAddresses();
  c.check(std::find(own.begin(), own.end(), "192.0.2.1") != own.end() &&
              std::find(own.begin(), own.end(), "127.0.0.1") != own.end(),
          "own addresses: " + joinArgs(own));
  c.check(serverAddressProblem("192.0.2.1", own, net->readDefaultGateway()).has_value() &&
              serverAddressProblem("192.0.2.254", own, net->readDefaultGateway()).has_value() &&
              !serverAddressProblem("198.51.100.9", own, net->readDefaultGateway()),
          "own address and gateway refused, the server allowed");

  // The second round starts from what the first disconnect left, with the adapter's address
  // already set.
  for (int round = 0; round < 2; ++round) {
    RouteState st{"198.51.100.9", net->readDefaultGateway(), false, false};
    c.check(net->setAdapterAddress(), "adapter address");
    net->addBypassRoute(st);
    c.check(net->addTunRoutes(st), "routes");
    // Both routes fit beside each other because their metrics differ: the machine's has none,
    // which means 0, and ours has 1.
    c.check(contains(show(machine), "via 192.0.2.254 dev eth-test metric 1"),
            "our host route beside the machine's: " + show(machine));
    net->removeTunRoutes(st, /*force=*/true);
    net->removeBypassRoute(st);
    // A removal by prefix alone could take the machine's route in place of ours.
    c.check(show(machine) == before, "after a disconnect: " + show(machine));
  }
  ip({"link", "del", "Orvu"});
}

TEST(LinuxNetConfigTest, AMachineRouteToTheServerSurvivesAConnectAndDisconnect) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  char dirTemplate[] = "/tmp/orvu-netns-test-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const fs::path dataDir = dirTemplate;
  std::vector<std::string> failures =
      runIsolated([&](Checks& c) { machineRouteScenario(c, dataDir); });
  for (const std::string& f : failures) ADD_FAILURE() << f;
  fs::remove_all(dataDir);
}

TEST(GatewayFromIpRouteTest, LowestMetricFirstOnTies) {
  struct Case {
    std::string listing, expected;
  };
  const std::vector<Case> cases = {
      {"default via 192.0.2.254 dev eth0 proto dhcp src 192.0.2.10 metric 100 \n"
       "default via 10.0.0.1 dev wlan0 proto dhcp src 10.0.0.5 metric 600 \n",
       "192.0.2.254"},
      {"default via 10.0.0.1 dev wlan0 metric 600\ndefault via 192.0.2.254 dev eth0 metric 100\n",
       "192.0.2.254"},
      {"default via 10.0.0.1 dev a metric 5\ndefault via 10.0.0.2 dev b metric 5\n", "10.0.0.1"},
      // No metric shown means 0.
      {"default via 10.0.0.1 dev a metric 5\ndefault via 10.0.0.2 dev b\n", "10.0.0.2"},
      {"default dev wg0 scope link\nunreachable default metric 4278198272\n", ""},
      {"default via 0.0.0.0 dev a\ndefault via inet6 fe80::1 dev b\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(gatewayFromIpRoute(c.listing), c.expected) << c.listing;
}

TEST(AdapterBytesFromProcNetDevTest, ReadsTheOrvuLine) {
  const std::string head =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n"
      "    lo:    1234      10    0    0    0     0          0         0     1234      10    0    "
      "0    0     0       0          0\n";
  struct Case {
    std::string text;
    // Received bytes, the first column after the colon, then sent bytes, the ninth.
    std::pair<int64_t, int64_t> expected;
  };
  // 12345678901 does not fit into 32 bits. Orvu2 shows that the whole name has to match, and a
  // missing adapter gives zeros; the lo line in head must not be taken for it.
  const std::vector<Case> cases = {
      {head + "  Orvu:     560       4    0    0    0     0          0         0      840       6 "
              "   0    0    0     0       0          0\n",
       {560, 840}},
      // Wide counters run into the colon.
      {head + "  Orvu:12345678901 9 0 0 0 0 0 0 42 1 0 0 0 0 0 0\n", {12345678901, 42}},
      {head + "Orvu2: 1 1 0 0 0 0 0 0 2 2 0 0 0 0 0 0\n", {0, 0}},
      {head, {0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(adapterBytesFromProcNetDev(c.text), c.expected) << c.text;
}

TEST(DeviceFromRouteGetTest, NamesTheDevice) {
  EXPECT_EQ(deviceFromRouteGet("8.8.8.8 via 192.0.2.254 dev eth-test src 192.0.2.1 uid 0 \n"
                               "    cache \n"),
            "eth-test");
  // Without a gateway there is no "via", so the device stands at another position in the line.
  EXPECT_EQ(deviceFromRouteGet("8.8.8.8 dev Orvu src 10.253.0.1 uid 0 \n    cache \n"), "Orvu");
  EXPECT_EQ(deviceFromRouteGet(""), "");
}

}  // namespace
}  // namespace orvusvc
