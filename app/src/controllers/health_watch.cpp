#include "controllers/health_watch.h"

#include <QCoroTask>
#include <QPointer>
#include <QUrl>

namespace orvu {

HealthWatch::HealthWatch(const AppSettings& settings, const ControllerTimings& timings,
                         QObject* parent)
    : QObject(parent), m_settings(settings), m_timings(timings) {}

HealthWatch::~HealthWatch() { stop(); }

void HealthWatch::start() {
  stop();
  m_timer = std::make_unique<QTimer>();
  QObject::connect(m_timer.get(), &QTimer::timeout, this, [this] { check(); });
  m_timer->start(m_timings.healthInterval);
}

void HealthWatch::stop() {
  ++m_run;
  m_failures = 0;
  m_inFlight = false;
  if (m_timer) {
    // May be called from the timer's own handler, where deleting it is unsafe.
    m_timer->stop();
    m_timer.release()->deleteLater();
  }
}

void HealthWatch::block(const std::string& serverId) {
  m_blockedUntil.insert(QString::fromStdString(serverId),
                        m_timings.now().addMSecs(m_timings.blockFor.count()));
}

bool HealthWatch::isBlocked(const std::string& serverId) const {
  const auto it = m_blockedUntil.constFind(QString::fromStdString(serverId));
  return it != m_blockedUntil.constEnd() && m_timings.now() < *it;
}

void HealthWatch::check() {
  // A check that outlasts the interval is still the one that counts.
  if (m_inFlight) return;
  m_inFlight = true;
  if (!m_client) m_client = std::make_shared<HttpClient>();
  const quint64 run = m_run;
  [](QPointer<HealthWatch> self, std::shared_ptr<HttpClient> client, QUrl url,
     std::chrono::milliseconds limit, quint64 run) -> QCoro::Task<> {
    const HttpResult answer = co_await client->get(url, {}, limit);
    if (!self || run != self->m_run) co_return;
    self->m_inFlight = false;
    // Anything but 204, a captive portal's page too, is traffic not reaching the internet.
    if (answer.ok && answer.status == 204) {
      self->m_failures = 0;
      emit self->healthy();
      co_return;
    }
    if (++self->m_failures < self->m_timings.healthFailures) co_return;
    self->m_failures = 0;
    emit self->dark();
  }(this, m_client, QUrl(m_settings.connectivityCheckBaseUrl + QStringLiteral("/generate_204")),
                                                   m_timings.healthLimit, run);
}

std::optional<VpnServer> nextServer(const VpnKey& key, VpnProtocol protocol,
                                    const std::function<bool(const std::string&)>& skip) {
  const VpnServer* best = nullptr;
  const VpnServer* firstUnmeasured = nullptr;
  for (const VpnServer& s : key.servers) {
    if (s.protocol != protocol || skip(s.id)) continue;
    // A failed probe leaves no figure of 1 ms or more: it counts as unmeasured.
    if (s.latencyMs && *s.latencyMs >= 1) {
      if (!best || *s.latencyMs < *best->latencyMs) best = &s;
    } else if (!firstUnmeasured) {
      firstUnmeasured = &s;
    }
  }
  if (best) return *best;
  if (firstUnmeasured) return *firstUnmeasured;
  return std::nullopt;
}

}  // namespace orvu
