// A scripted connection engine for controller tests: starts succeed, fail or
// hang as told, pings come from a table, and status events are sent by hand.
#pragma once

#include <QCoroSignal>
#include <QCoroTask>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "services/service_engine.h"
#include "services/share_link_converter.h"
#include "services/subscription_fetcher.h"

class FakeEngine : public orvu::ConnectionEngine {
 public:
  explicit FakeEngine(orvu::HttpClient& http) : m_http(http) { m_releaseTimer.setSingleShot(true); }

  // ---- script ----
  // What the next starts give: none makes them wait until release().
  std::optional<orvu::StartResult> startOutcome = orvu::StartResult{};
  // Statuses sent at the start, before its outcome (an engine sends connecting).
  bool emitConnecting = true;
  bool emitConnectedOnSuccess = true;
  bool tunnelActive = false;
  qint64 total = 0;
  std::map<std::string, int> pings;  // by server id; 999 when missing

  // ---- record ----
  std::vector<std::string> calls;  // "start:<id>", "startRaw:<label>", "stop", "ping:<id>", ...
  std::vector<orvu::VpnServer> started;
  std::vector<std::string> rawConfigs;

  void send(orvu::VpnStatus s) { emit statusChanged(s); }
  void sendLatency(int ms) { emit latencyChanged(ms); }
  void sendTraffic(qint64 bytes) { emit trafficChanged(bytes); }
  // What the service's latest answer said of its block.
  void sendBlock(bool engaged) { setBlockEngaged(engaged); }
  // Lets every waiting start finish with `outcome`.
  void release(orvu::StartResult outcome) {
    m_released = outcome;
    emit releasedSignal();
  }

  QCoro::Task<orvu::StartResult> start(orvu::VpnServer server) override {
    calls.push_back("start:" + server.id);
    started.push_back(server);
    orvu::StartResult r = co_await run();
    co_return r;
  }
  QCoro::Task<orvu::StartResult> startRaw(std::string config, std::string label) override {
    calls.push_back("startRaw:" + label);
    rawConfigs.push_back(std::move(config));
    orvu::StartResult r = co_await run();
    co_return r;
  }
  QCoro::Task<> stop() override {
    calls.push_back("stop");
    setBlockEngaged(false);  // a disconnect lifts it
    emit statusChanged(orvu::VpnStatus::disconnected);
    co_return;
  }
  QCoro::Task<bool> isTunnelActive() override {
    calls.push_back("isTunnelActive");
    co_return tunnelActive;
  }
  qint64 totalTrafficBytes() override { return total; }
  std::optional<std::string> generateBaseConfig(const orvu::VpnServer& server) const override {
    orvu::XrayConfigResult converted = orvu::shareLinkToXrayConfig(server.link);
    if (!converted.ok()) return std::nullopt;
    return converted.config;
  }
  QCoro::Task<int> ping(orvu::VpnServer server) override {
    calls.push_back("ping:" + server.id);
    auto it = pings.find(server.id);
    co_return it == pings.end() ? 999 : it->second;
  }
  QCoro::Task<std::optional<orvu::VpnServer>> resolveSsconf(orvu::VpnServer server) override {
    orvu::SubscriptionFetcher fetcher(m_http);
    std::optional<orvu::VpnServer> r = co_await fetcher.resolveSsconf(std::move(server));
    co_return r;
  }
  QCoro::Task<std::vector<orvu::VpnServer>> resolveSubscription(QString url) override {
    orvu::SubscriptionFetcher fetcher(m_http);
    std::vector<orvu::VpnServer> r = co_await fetcher.resolveSubscription(std::move(url));
    co_return r;
  }

 private:
  // A zero timer stands in for a "released" signal, which would need moc here.
  void releasedSignal() { m_releaseTimer.start(0); }

  QCoro::Task<orvu::StartResult> run() {
    if (emitConnecting) emit statusChanged(orvu::VpnStatus::connecting);
    std::optional<orvu::StartResult> outcome = startOutcome;
    if (!outcome) {
      co_await qCoro(&m_releaseTimer, &QTimer::timeout);
      outcome = m_released;
    }
    if (outcome->ok() && emitConnectedOnSuccess) emit statusChanged(orvu::VpnStatus::connected);
    if (!outcome->ok()) emit statusChanged(orvu::VpnStatus::error);
    co_return *outcome;
  }

  orvu::HttpClient& m_http;
  orvu::StartResult m_released;
  QTimer m_releaseTimer;
};
