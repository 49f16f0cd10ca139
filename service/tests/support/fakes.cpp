#include "fakes.h"

#include <algorithm>

namespace orvusvc::fakes {

void FakeNet::record(const std::string& call) {
  if (onCall) onCall(call);
  std::lock_guard lock(m_mu);
  m_calls.push_back(call);
}

std::vector<std::string> FakeNet::taken() {
  std::lock_guard lock(m_mu);
  return std::exchange(m_calls, {});
}

bool FakeNet::saw(const std::string& call) { return count(call) > 0; }

size_t FakeNet::count(const std::string& call) {
  std::lock_guard lock(m_mu);
  return static_cast<size_t>(std::count(m_calls.begin(), m_calls.end(), call));
}

void FakeNet::setGateway(std::string gateway) {
  std::lock_guard lock(m_mu);
  m_gateway = std::move(gateway);
}

void FakeNet::setLeak(std::string via) {
  std::lock_guard lock(m_mu);
  m_leak = std::move(via);
}

void FakeNet::setBytes(int64_t rx, int64_t tx) {
  std::lock_guard lock(m_mu);
  m_bytes = {rx, tx};
}

bool FakeNet::setAdapterAddress() {
  record("address");
  if (beforeAddress) beforeAddress();
  return adapterOk;
}

std::string FakeNet::readDefaultGateway() {
  record("gateway");
  std::lock_guard lock(m_mu);
  return m_gateway;
}

std::pair<int64_t, int64_t> FakeNet::readAdapterBytes() {
  record("bytes");
  std::lock_guard lock(m_mu);
  return m_bytes;
}

std::string FakeNet::leakProbe() {
  record("probe");
  std::lock_guard lock(m_mu);
  return m_leak;
}

CommandOutcome RecordingRunner::run(const std::string& name, const std::vector<std::string>& args,
                                    const std::vector<std::string>& accepted) {
  Line line = record(name, args);
  m_accepted.push_back(accepted);
  auto scripted = m_outcomes.find(line);
  CommandOutcome out = scripted != m_outcomes.end() ? scripted->second : CommandOutcome{true, ""};
  for (const std::string& text : accepted) {
    if (out.output.find(text) != std::string::npos) out.ok = true;
  }
  return out;
}

std::string RecordingRunner::runOut(const std::string& name, const std::vector<std::string>& args) {
  Line line = record(name, args);
  auto answer = m_answers.find(line);
  return answer != m_answers.end() ? answer->second : "";
}

RecordingRunner::Line RecordingRunner::record(const std::string& name,
                                              const std::vector<std::string>& args) {
  Line line{name};
  line.insert(line.end(), args.begin(), args.end());
  m_lines.push_back(line);
  return line;
}

class RouteChanges::Events : public RouteEvents {
 public:
  explicit Events(std::shared_ptr<State> state) : m_state(std::move(state)) {
    std::lock_guard lock(m_state->mu);
    m_seen = m_state->announced;
    ++m_state->opened;
  }

  bool wait(std::chrono::milliseconds limit) override {
    std::unique_lock lock(m_state->mu);
    m_state->cv.wait_for(lock, limit, [&] { return m_closed || m_state->announced != m_seen; });
    if (m_closed || m_state->announced == m_seen) return false;
    m_seen = m_state->announced;
    return true;
  }
  bool notifies() const override { return true; }
  void close() override {
    {
      std::lock_guard lock(m_state->mu);
      if (!m_closed) ++m_state->closed;
      m_closed = true;
    }
    m_state->cv.notify_all();
  }

 private:
  std::shared_ptr<State> m_state;
  uint64_t m_seen = 0;
  bool m_closed = false;  // under the state's lock
};

void RouteChanges::announce() {
  {
    std::lock_guard lock(m_state->mu);
    ++m_state->announced;
  }
  m_state->cv.notify_all();
}

int RouteChanges::opened() {
  std::lock_guard lock(m_state->mu);
  return m_state->opened;
}

int RouteChanges::closed() {
  std::lock_guard lock(m_state->mu);
  return m_state->closed;
}

std::function<std::unique_ptr<RouteEvents>()> RouteChanges::source() {
  return [state = m_state] { return std::make_unique<Events>(state); };
}

}  // namespace orvusvc::fakes
