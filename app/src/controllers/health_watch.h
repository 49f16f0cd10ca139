// Whether traffic really flows through the tunnel: while connected, a check
// at every interval through it, and the servers found dark, each left alone
// for a while so a failover does not go straight back to them.
#pragma once

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "controllers/controller_timings.h"
#include "core/vpn_models.h"
#include "platform/app_settings.h"
#include "platform/http_client.h"

namespace orvu {

class HealthWatch : public QObject {
  Q_OBJECT

 public:
  HealthWatch(const AppSettings& settings, const ControllerTimings& timings,
              QObject* parent = nullptr);
  ~HealthWatch() override;

  // Checks from now on, every interval, with the count of failures cleared.
  void start();
  void stop();
  bool running() const { return m_timer != nullptr; }
  int failuresInARow() const { return m_failures; }

  // Left out of failovers until the block time has passed.
  void block(const std::string& serverId);
  bool isBlocked(const std::string& serverId) const;

 signals:
  // As many checks in a row as the timings allow failed.
  void dark();
  // A check passed: traffic flows.
  void healthy();

 private:
  void check();

  const AppSettings& m_settings;
  const ControllerTimings& m_timings;
  std::unique_ptr<QTimer> m_timer;
  // Shared with the check in flight, which may outlive a stop.
  std::shared_ptr<HttpClient> m_client;
  // Bumped by every start and stop: a check of an earlier run is ignored.
  quint64 m_run = 0;
  bool m_inFlight = false;
  int m_failures = 0;
  QHash<QString, QDateTime> m_blockedUntil;
};

// The server of `key` a failover goes to: of `protocol`, not skipped, the
// lowest measured latency first, then the unmeasured in the key's order.
std::optional<VpnServer> nextServer(const VpnKey& key, VpnProtocol protocol,
                                    const std::function<bool(const std::string&)>& skip);

}  // namespace orvu
