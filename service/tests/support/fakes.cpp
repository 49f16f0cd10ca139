/*
 * Stands in for the network layer, the command runner, the native calls and the route watches,
 * answering from memory instead of touching the machine. The network and command fakes note a call
 * first and then answer from what the test scripted, so a call that fails still shows up in the
 * record. The native fake also changes its small model, so a later call sees the effect of an
 * earlier one. Route watches share one counter under one lock, and each compares it with the last
 * value it saw.
 */
#include "fakes.h"

#include <algorithm>
#include <cstdio>

namespace orvusvc::fakes {

// The hook runs before the lock is taken, so it may call saw() or count() without deadlocking. At
// that moment the call is not yet in the list.
void FakeNet::record(const std::string& call) {
  if (onCall) onCall(call);
  std::lock_guard lock(m_mu);
  m_calls.push_back(call);
}

// Reading and emptying happen under one lock, so a call recorded by another thread lands either in
// this batch or in the next.
std::vector<std::string> FakeNet::taken() {
  std::lock_guard lock(m_mu);
  return std::exchange(m_calls, {});
}

// Takes no lock itself: count() does, and m_mu is not recursive.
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

// The call is recorded before the hook runs, so a test can see "address" while beforeAddress still
// holds the tunnel up.
bool FakeNet::setAdapterAddress() {
  record("address");
  if (beforeAddress) beforeAddress();
  return adapterOk;
}

std::string FakeNet::readDefaultGateway() {
  // Must come before the lock below, because record() locks the same mutex.
  record("gateway");
  std::lock_guard lock(m_mu);
  return m_gateway;
}

std::pair<int64_t, int64_t> FakeNet::readAdapterBytes() {
  record("bytes");
  std::lock_guard lock(m_mu);
  return m_bytes;
}

std::vector<std::string> FakeNet::localAddresses() {
  std::lock_guard lock(m_mu);
  return m_local;
}

void FakeNet::setLocal(std::vector<std::string> addresses) {
  std::lock_guard lock(m_mu);
  m_local = std::move(addresses);
}

std::string FakeNet::leakProbe() {
  record("probe");
  std::lock_guard lock(m_mu);
  return m_leak;
}

CommandOutcome RecordingRunner::run(const std::string& name, const std::vector<std::string>& args,
                                    const std::vector<std::string>& accepted) {
  Line line = record(name, args);
  // Only run() adds here, while runOut() adds to m_lines as well. The two lists match index by
  // index only as long as runOut() is not used: one runOut() and then one run() give two lines but
  // one accepted entry.
  m_accepted.push_back(accepted);
  auto scripted = m_outcomes.find(line);
  CommandOutcome out = scripted != m_outcomes.end() ? scripted->second : CommandOutcome{true, ""};
  // An accepted text anywhere in the output turns a scripted failure into success: output "table
  // not found" with "not found" accepted gives ok. The output itself is kept.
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

// One watch on the shared state. It holds the state by shared pointer, so it stays usable after
// the RouteChanges that made it is gone.
class RouteChanges::Events : public RouteEvents {
 public:
  explicit Events(std::shared_ptr<State> state) : m_state(std::move(state)) {
    std::lock_guard lock(m_state->mu);
    // Starts from the current count, so announcements made before the watch was opened are not
    // reported to it.
    m_seen = m_state->announced;
    ++m_state->opened;
  }

  // True means a change since the last true; false means the limit passed or the watch was closed,
  // and closing wins over a pending change. Announcements between two waits merge: with m_seen at
  // 2 and the counter at 5, one wait returns true and the next one waits for a sixth.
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
      // Counted once however often close() is called, so closed() can be compared with opened().
      if (!m_closed) ++m_state->closed;
      m_closed = true;
    }
    // The condition variable is shared, so every waiting watch wakes; those neither closed nor
    // behind the counter go back to waiting.
    m_state->cv.notify_all();
  }

 private:
  std::shared_ptr<State> m_state;
  uint64_t m_seen = 0;
  bool m_closed = false;  // under the state's lock
};

void RouteChanges::announce() {
  {
    // The counter changes under the lock, so a watch between checking its condition and going to
    // sleep can't miss the announcement.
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
  // Captures the state rather than `this`, so the function may be called after this object is
  // destroyed.
  return [state = m_state] { return std::make_unique<Events>(state); };
}

}  // namespace orvusvc::fakes

namespace orvusvc::fakes {

namespace {

std::string hex(uint64_t v) {
  // The longest text is "0x", 16 digits and the terminator, 19 bytes in all.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

// The metric is not part of a route's identity: adding the same route with another metric reports
// that it already exists, and a delete matches whatever the metric.
bool sameKey(const NativeRoute& a, const NativeRoute& b) {
  return a.luid == b.luid && a.destination == b.destination && a.prefixLength == b.prefixLength &&
         a.nextHop == b.nextHop;
}

}  // namespace

std::vector<std::string> RecordingNativeNet::take() {
  std::lock_guard lock(m_mu);
  return std::exchange(m_calls, {});
}

size_t RecordingNativeNet::callCount() {
  std::lock_guard lock(m_mu);
  return m_calls.size();
}

// The index of the call just recorded is size - 1, so failAt = 0 fails the first call after a
// take(). failAt is not cleared, so after another take() the same index fails again. The lock
// covers the record only, not the model's fields.
bool RecordingNativeNet::call(std::string line) {
  std::lock_guard lock(m_mu);
  m_calls.push_back(std::move(line));
  return failAt && *failAt == m_calls.size() - 1;
}

std::string RecordingNativeNet::routeText(const NativeRoute& r) {
  return hex(r.luid) + " " + r.destination + "/" + std::to_string(r.prefixLength) + " via " +
         r.nextHop + " metric " + std::to_string(r.metric);
}

uint32_t RecordingNativeNet::luidOfGuid(const std::string& guid, uint64_t& luid) {
  // An injected failure returns before the model is read or changed, so `luid` keeps the caller's
  // value. The other calls follow the same pattern.
  if (call("luidOfGuid " + guid)) return kFailure;
  auto it = adapters.find(guid);
  if (it == adapters.end()) return kNativeFileNotFound;
  luid = it->second;
  return kNativeOk;
}

uint32_t RecordingNativeNet::aliasOfLuid(uint64_t luid, std::string& alias) {
  if (call("aliasOfLuid " + hex(luid))) return kFailure;
  auto it = aliases.find(luid);
  if (it == aliases.end()) return kNativeFileNotFound;
  alias = it->second;
  return kNativeOk;
}

uint32_t RecordingNativeNet::addAddress(uint64_t luid, const std::string& address,
                                        int prefixLength) {
  if (call("addAddress " + hex(luid) + " " + address + "/" + std::to_string(prefixLength))) {
    return kFailure;
  }
  return kNativeOk;
}

uint32_t RecordingNativeNet::setInterfaceMetric(uint64_t luid, uint32_t metric) {
  return call("setInterfaceMetric " + hex(luid) + " " + std::to_string(metric)) ? kFailure
                                                                                : kNativeOk;
}

uint32_t RecordingNativeNet::setDnsServer(const std::string& guid, const std::string& server) {
  return call("setDnsServer " + guid + " " + server) ? kFailure : kNativeOk;
}

uint32_t RecordingNativeNet::addRoute(const NativeRoute& route) {
  if (call("addRoute " + routeText(route))) return kFailure;
  for (const NativeRoute& r : table) {
    if (sameKey(r, route)) return kNativeAlreadyExists;
  }
  table.push_back(route);
  return kNativeOk;
}

uint32_t RecordingNativeNet::deleteRoute(const NativeRoute& route) {
  if (call("deleteRoute " + routeText(route))) return kFailure;
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (sameKey(*it, route)) {
      // Erasing invalidates the iterator, so the loop must be left at once.
      table.erase(it);
      return kNativeOk;
    }
  }
  return kNativeNotFound;
}

uint32_t RecordingNativeNet::routes(std::vector<NativeRoute>& out) {
  if (call("routes")) return kFailure;
  out = table;
  return kNativeOk;
}

uint32_t RecordingNativeNet::bestRouteLuid(const std::string& destination, uint64_t& luid) {
  // The destination is only recorded; one scripted interface answers for all of them.
  if (call("bestRouteLuid " + destination)) return kFailure;
  luid = bestRoute;
  return kNativeOk;
}

uint32_t RecordingNativeNet::counters(uint64_t luid, uint64_t& received, uint64_t& sent) {
  if (call("counters " + hex(luid))) return kFailure;
  auto it = bytes.find(luid);
  if (it == bytes.end()) return kNativeFileNotFound;
  received = it->second.first;
  sent = it->second.second;
  return kNativeOk;
}

uint32_t RecordingNativeNet::localAddresses(std::vector<std::string>& out) {
  if (call("localAddresses")) return kFailure;
  out = local;
  return kNativeOk;
}

uint32_t RecordingNativeNet::processes(std::vector<NativeProcess>& out) {
  if (call("processes")) return kFailure;
  out = running;
  return kNativeOk;
}

uint32_t RecordingNativeNet::terminate(uint32_t pid, const std::string& image) {
  if (call("terminate " + std::to_string(pid) + " " + image)) return kFailure;
  for (auto it = running.begin(); it != running.end(); ++it) {
    // Both pid and image must match, so a pid that now belongs to another program is left running.
    if (it->pid == pid && it->image == image) {
      running.erase(it);
      return kNativeOk;
    }
  }
  return kNativeNotFound;
}

uint32_t RecordingNativeNet::removeFirewallRule(const std::string& name) {
  if (call("removeFirewallRule " + name)) return kFailure;
  // The name is recorded but not compared. The first removal clears the flag, so a second one
  // reports not found.
  if (!legacyRule) return kNativeNotFound;
  legacyRule = false;
  return kNativeOk;
}

}  // namespace orvusvc::fakes
