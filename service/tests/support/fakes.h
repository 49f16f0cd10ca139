// The service's outside world for tests: a network layer that records what it
// is asked, command runners that run nothing, and route changes on demand.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

 private:
  void addHostRoute(const std::string& server, const std::string& gw) override {
    record("host " + server + " via " + gw);
  }
  void setAdapterMetric() override { record("metric"); }
  void setAdapterDns() override { record("dns"); }
  bool addHalfDefault(const std::string& prefix) override {
    record("add " + prefix);
    return halfDefaultOk;
  }
  void deleteHalfDefaults() override { record("delete halves"); }
  void deleteHostRoute(const std::string& server) override { record("delete host " + server); }
  std::string applyIPv6Block() override {
    record("ipv6");
    return "ON";
  }

  std::mutex m_mu;
  std::vector<std::string> m_calls;
  std::string m_gateway = "192.0.2.254";
  std::string m_leak = kAdapterName;
  std::pair<int64_t, int64_t> m_bytes{1000, 500};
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
