// The service's outside world for tests: a network layer that records what it
// is asked, command runners that run nothing, and route changes on demand.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native_net.h"
#include "netconfig.h"
#include "route_events.h"
#include "sysrun.h"

namespace orvusvc::fakes {

// Records each call as a short line ("address", "host S via G", "add P", ...)
// and answers as its fields say. The tunnel's own threads call it too, so
// what they read is set through the setters.
class FakeNet : public NetConfig {
 public:
  bool adapterOk = true;  // set only while no tunnel task runs
  bool halfDefaultOk = true;
  bool hostRouteOk = true;
  std::function<void()> beforeAddress;  // lets a test wait for a child first
  // Sees every call as it is recorded; set before the tunnel's tasks run.
  std::function<void(const std::string&)> onCall;

  void record(const std::string& call);
  // The calls so far, which are then forgotten.
  std::vector<std::string> taken();
  bool saw(const std::string& call);
  size_t count(const std::string& call);

  void setGateway(std::string gateway);
  void setLeak(std::string via);
  void setBytes(int64_t rx, int64_t tx);

  bool setAdapterAddress() override;
  void cleanupSweep() override { record("sweep"); }
  std::string readDefaultGateway() override;
  std::pair<int64_t, int64_t> readAdapterBytes() override;
  std::string leakProbe() override;
  // Not recorded: a read with no effect on the machine.
  std::vector<std::string> localAddresses() override;
  void setLocal(std::vector<std::string> addresses);

 private:
  bool addHostRoute(const std::string& server, const std::string& gw) override {
    record("host " + server + " via " + gw);
    return hostRouteOk;
  }
  bool setAdapterMetric() override {
    record("metric");
    return true;
  }
  bool setAdapterDns() override {
    record("dns");
    return true;
  }
  bool addHalfDefault(const std::string& prefix) override {
    record("add " + prefix);
    return halfDefaultOk;
  }
  void deleteHalfDefaults() override { record("delete halves"); }
  void deleteHostRoute(const std::string& server, const std::string& gw) override {
    record("delete host " + server + " via " + gw);
  }
  std::string applyIPv6Block() override {
    record("ipv6");
    return "ON";
  }

  std::mutex m_mu;
  std::vector<std::string> m_calls;
  std::string m_gateway = "192.0.2.254";
  std::string m_leak = kAdapterName;
  std::pair<int64_t, int64_t> m_bytes{1000, 500};
  std::vector<std::string> m_local{"127.0.0.1", "192.0.2.10"};
};

// Runs nothing: every command fails and prints nothing.
class NullRunner : public CommandRunner {
 public:
  CommandOutcome run(const std::string&, const std::vector<std::string>&,
                     const std::vector<std::string>&) override {
    return {};
  }
  std::string runOut(const std::string&, const std::vector<std::string>&) override { return ""; }
};

// Records every command; scripted outcomes by exact command line, success
// otherwise.
class RecordingRunner : public CommandRunner {
 public:
  using Line = std::vector<std::string>;  // the program name, then its arguments

  CommandOutcome run(const std::string& name, const std::vector<std::string>& args,
                     const std::vector<std::string>& accepted) override;
  std::string runOut(const std::string& name, const std::vector<std::string>& args) override;

  // Outcome of `run` for the exact command line (program first).
  void fail(Line line, std::string output = "") {
    m_outcomes[std::move(line)] = {false, std::move(output)};
  }
  void answer(Line line, std::string text) { m_answers[std::move(line)] = std::move(text); }

  const std::vector<Line>& lines() const { return m_lines; }
  const std::vector<std::vector<std::string>>& accepted() const { return m_accepted; }

 private:
  Line record(const std::string& name, const std::vector<std::string>& args);

  std::vector<Line> m_lines;
  std::vector<std::vector<std::string>> m_accepted;
  std::map<Line, CommandOutcome> m_outcomes;
  std::map<Line, std::string> m_answers;
};

// The Windows calls against a small model of the machine: a routing table,
// adapters by GUID, processes. Records each call as one line ("addRoute 0x7
// 0.0.0.0/1 via 0.0.0.0 metric 1") and fails the call a test names.
class RecordingNativeNet : public NativeNet {
 public:
  static constexpr uint32_t kFailure = 87;  // ERROR_INVALID_PARAMETER

  std::map<std::string, uint64_t> adapters;  // LUID by GUID
  std::map<uint64_t, std::string> aliases;
  std::vector<NativeRoute> table;
  uint64_t bestRoute = 0;  // the interface every GetBestRoute2 answers
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> bytes;
  std::vector<std::string> local;
  std::vector<NativeProcess> running;
  bool legacyRule = false;
  // The call with this index (from 0, counted since the last take) fails.
  std::optional<size_t> failAt;

  std::vector<std::string> take();
  size_t callCount();

  uint32_t luidOfGuid(const std::string& guid, uint64_t& luid) override;
  uint32_t aliasOfLuid(uint64_t luid, std::string& alias) override;
  uint32_t addAddress(uint64_t luid, const std::string& address, int prefixLength) override;
  uint32_t setInterfaceMetric(uint64_t luid, uint32_t metric) override;
  uint32_t setDnsServer(const std::string& guid, const std::string& server) override;
  uint32_t addRoute(const NativeRoute& route) override;
  uint32_t deleteRoute(const NativeRoute& route) override;
  uint32_t routes(std::vector<NativeRoute>& out) override;
  uint32_t bestRouteLuid(const std::string& destination, uint64_t& luid) override;
  uint32_t counters(uint64_t luid, uint64_t& received, uint64_t& sent) override;
  uint32_t localAddresses(std::vector<std::string>& out) override;
  uint32_t processes(std::vector<NativeProcess>& out) override;
  uint32_t terminate(uint32_t pid, const std::string& image) override;
  uint32_t removeFirewallRule(const std::string& name) override;
  std::string describe(uint32_t code) override { return "error " + std::to_string(code); }

  static std::string routeText(const NativeRoute& r);

 private:
  // Records the call; true when it is the one to fail.
  bool call(std::string line);

  std::mutex m_mu;
  std::vector<std::string> m_calls;
};

// Route changes when the test says so. Every watch the tunnel opens listens
// to the same announcements; a watch may outlive this object.
class RouteChanges {
 public:
  void announce();
  // How many watches were opened, and how many of them are closed.
  int opened();
  int closed();
  // What the tunnel's options take.
  std::function<std::unique_ptr<RouteEvents>()> source();

 private:
  class Events;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t announced = 0;
    int opened = 0;
    int closed = 0;
  };
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace orvusvc::fakes
