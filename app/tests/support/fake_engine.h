// A scripted connection engine for the controller's tests and benchmarks:
// starts succeed, fail or hang as told, pings come from a table, and status
// events are sent by hand.
#pragma once

#include <QCoroSignal>
#include <QCoroTask>
#include <QTimer>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "services/service_engine.h"

class FakeEngine : public orvu::ConnectionEngine {
 public:
  FakeEngine() { m_releaseTimer.setSingleShot(true); }

  // ---- script ----
  // What the next starts give: none makes them wait until release().
  std::optional<orvu::StartResult> startOutcome = orvu::StartResult{};
  // Statuses sent at the start, before its outcome (an engine sends connecting).
  bool emitConnecting = true;
  bool emitConnectedOnSuccess = true;
  // False holds the user's disconnect open: the stop is not confirmed.
  bool stopReports = true;
  bool tunnelActive = false;
  qint64 total = 0;
  std::map<std::string, int> pings;  // by server id
  int unlistedPing = 999;
  // Off where the recording itself would be measured.
  bool recordCalls = true;

  // ---- record ----
  std::vector<std::string> calls;  // "start:<id>", "startRaw:<label>", "stop", "ping:<id>", ...
  std::vector<orvu::VpnServer> started;
  std::vector<std::string> rawConfigs;
  // What each start was asked for, in order.
  std::vector<orvu::ConnectOptions> options;

  // The calls that start or stop a tunnel, in order.
  std::vector<std::string> startsAndStops() const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.starts_with("start") || c == "stop") out.push_back(c);
    }
    return out;
  }

  void send(orvu::VpnStatus s) { emit statusChanged(s); }
  // An "error" event with why, as the engine sends one.
  void sendFailure(orvu::ConnectFailure failure) {
    setFailure(std::move(failure));
    emit statusChanged(orvu::VpnStatus::error);
  }
  void sendLatency(int ms) { emit latencyChanged(ms); }
  void sendTraffic(qint64 bytes) { emit trafficChanged(bytes); }
  // What the service's latest answer said of its block.
  void sendBlock(bool engaged) { setBlockEngaged(engaged); }
  // Lets every waiting start finish with `outcome`.
  void release(orvu::StartResult outcome) {
    m_released = outcome;
    // A zero timer stands in for a "released" signal, which would need moc here.
    m_releaseTimer.start(0);
  }

  QCoro::Task<orvu::StartResult> start(orvu::VpnServer server,
                                       orvu::ConnectOptions asked) override {
    record("start:" + server.id);
    if (recordCalls) started.push_back(server);
    if (recordCalls) options.push_back(asked);
    orvu::StartResult r = co_await run();
    co_return r;
  }
  QCoro::Task<orvu::StartResult> startRaw(std::string config, std::string label,
                                          orvu::ConnectOptions asked) override {
    record("startRaw:" + label);
    if (recordCalls) rawConfigs.push_back(std::move(config));
    if (recordCalls) options.push_back(asked);
    orvu::StartResult r = co_await run();
    co_return r;
  }
  QCoro::Task<> stop() override {
    record("stop");
    if (!stopReports) co_return;
    setBlockEngaged(false);  // a disconnect lifts it
    emit statusChanged(orvu::VpnStatus::disconnected);
  }
  QCoro::Task<bool> isTunnelActive() override {
    record("isTunnelActive");
    co_return tunnelActive;
  }
  qint64 totalTrafficBytes() override { return total; }
  QCoro::Task<int> ping(orvu::VpnServer server) override {
    record("ping:" + server.id);
    auto it = pings.find(server.id);
    co_return it == pings.end() ? unlistedPing : it->second;
  }

 private:
  void record(std::string call) {
    if (recordCalls) calls.push_back(std::move(call));
  }

  QCoro::Task<orvu::StartResult> run() {
    if (emitConnecting) emit statusChanged(orvu::VpnStatus::connecting);
    std::optional<orvu::StartResult> outcome = startOutcome;
    if (!outcome) {
      co_await qCoro(&m_releaseTimer, &QTimer::timeout);
      outcome = m_released;
    }
    if (outcome->ok() && emitConnectedOnSuccess) emit statusChanged(orvu::VpnStatus::connected);
    if (!outcome->ok()) {
      setFailure(outcome->failure);
      emit statusChanged(orvu::VpnStatus::error);
    }
    co_return *outcome;
  }

  orvu::StartResult m_released;
  QTimer m_releaseTimer;
};
