#include "controllers/vpn_controller.h"

#include <QPointer>
#include <QSet>
#include <algorithm>
#include <functional>
#include <string_view>

#include "services/advanced_settings.h"

namespace orvu {

namespace {

const QString kKeySources = QStringLiteral("orvu_key_sources");
const QString kAutoConnectWifi = QStringLiteral("auto_connect_wifi");

}  // namespace

VpnController::VpnController(ConnectionEngine& engine, Preferences& prefs, HttpClient& http,
                             AppSettings settings, ControllerTimings timings, QObject* parent)
    : QObject(parent),
      m_engine(engine),
      m_prefs(prefs),
      m_http(http),
      m_settings(std::move(settings)),
      m_timings(std::move(timings)),
      m_warp(prefs, http, m_settings) {
  QObject::connect(&m_engine, &ConnectionEngine::statusChanged, this,
                   [this](VpnStatus s) { onEngineStatus(s); });
  QObject::connect(&m_engine, &ConnectionEngine::latencyChanged, this,
                   [this](int ms) { onEngineLatency(ms); });
  QObject::connect(&m_engine, &ConnectionEngine::trafficChanged, this,
                   [this](qint64 total) { onEngineTraffic(total); });
  QObject::connect(&m_engine, &ConnectionEngine::blockEngagedChanged, this, [this] { notify(); });
}

VpnController::~VpnController() = default;

// ---- selection ----

std::vector<const VpnServer*> VpnController::offeredServers() const {
  size_t total = 0;
  for (const VpnKey& key : m_keyList) total += key.servers.size();
  std::vector<const VpnServer*> out;
  out.reserve(total);
  // An open-addressed table of views into the key list: one allocation, and
  // nothing copied to tell a repeated id, so 10,000 servers stay well under 1 ms.
  size_t capacity = 16;
  while (capacity < total * 2) capacity *= 2;
  std::vector<const VpnServer*> table(capacity, nullptr);
  const std::hash<std::string_view> hash;
  for (const VpnKey& key : m_keyList) {
    for (const VpnServer& s : key.servers) {
      if (s.protocol != m_protocol) continue;
      size_t slot = hash(s.id) & (capacity - 1);
      while (table[slot] && table[slot]->id != s.id) slot = (slot + 1) & (capacity - 1);
      if (table[slot]) continue;
      table[slot] = &s;
      out.push_back(&s);
    }
  }
  return out;
}

std::vector<VpnServer> VpnController::serversForProtocol() const {
  const std::vector<const VpnServer*> offered = offeredServers();
  std::vector<VpnServer> out;
  out.reserve(offered.size());
  for (const VpnServer* s : offered) out.push_back(*s);
  return out;
}

const VpnKey* VpnController::selectedKey() const {
  if (m_keyList.empty()) return nullptr;
  if (m_selectedServer) {
    for (const VpnKey& key : m_keyList) {
      for (const VpnServer& s : key.servers) {
        if (s.id == m_selectedServer->id) return &key;
      }
    }
  }
  return &m_keyList.front();
}

std::optional<VpnServer> VpnController::fastest() const {
  const std::vector<const VpnServer*> servers = offeredServers();
  const VpnServer* best = nullptr;
  for (const VpnServer* s : servers) {
    // Strictly smaller only: equal latencies keep the list's order.
    if (s->latencyMs && *s->latencyMs >= 1 && (!best || *s->latencyMs < *best->latencyMs)) {
      best = s;
    }
  }
  if (best) return *best;
  if (!servers.empty()) return *servers.front();
  return std::nullopt;
}

QCoro::Task<> VpnController::selectKey(VpnKey key) {
  const VpnServer* chosen = nullptr;
  for (const VpnServer& s : key.servers) {
    if (s.protocol == m_protocol) {
      chosen = &s;
      break;
    }
  }
  if (!chosen && !key.servers.empty()) chosen = &key.servers.front();
  if (!chosen) co_return;
  m_protocol = chosen->protocol;
  m_selectedServer = *chosen;
  m_autoFastest = false;
  notify();
  QPointer<VpnController> self(this);
  if (m_status == VpnStatus::connected) co_await connect();
  if (self) fetchAppServers();
}

QCoro::Task<> VpnController::selectServer(VpnServer server) {
  m_selectedServer = std::move(server);
  m_autoFastest = false;
  notify();
  if (m_status == VpnStatus::connected) co_await connect();
}

QCoro::Task<> VpnController::switchProtocol(VpnProtocol protocol) {
  if (protocol == m_protocol) co_return;
  m_protocol = protocol;
  const std::vector<const VpnServer*> servers = offeredServers();
  if (servers.empty()) {
    m_selectedServer.reset();
  } else {
    m_selectedServer = *servers.front();
  }
  notify();
  if (m_status == VpnStatus::connected && m_selectedServer) co_await connect();
}

void VpnController::removeKey(const std::string& id) {
  std::erase_if(m_keyList, [&](const VpnKey& k) { return k.id == id; });
  if (m_selectedServer) {
    // The selected entry itself must still be offered, not merely its id:
    // a namesake in another key is a different server.
    const std::vector<const VpnServer*> servers = offeredServers();
    if (std::none_of(servers.begin(), servers.end(),
                     [&](const VpnServer* s) { return *s == *m_selectedServer; })) {
      if (servers.empty()) {
        m_selectedServer.reset();
      } else {
        m_selectedServer = *servers.front();
      }
    }
  }
  notify();
  persist();
}

void VpnController::removeKeyContaining(const VpnServer& server) {
  for (const VpnKey& key : m_keyList) {
    for (const VpnServer& s : key.servers) {
      if (s.id == server.id) {
        const std::string id = key.id;  // the key goes away under removeKey
        removeKey(id);
        return;
      }
    }
  }
}

bool VpnController::keyIsExpired(const VpnKey& key) const {
  auto it = m_subInfo.constFind(QString::fromStdString(key.source));
  return it != m_subInfo.constEnd() && it->forbidden;
}

// ---- settings ----

void VpnController::setAutoFastest() {
  m_autoFastest = true;
  notify();
}

void VpnController::setAutoConnectWifi(bool value) {
  m_autoConnectWifi = value;
  notify();
  m_prefs.setBool(kAutoConnectWifi, value);
}

void VpnController::setFragment(bool value) {
  m_fragment = value;
  notify();
}

QCoro::Task<> VpnController::setKillSwitch(bool value) {
  m_killSwitch = value;
  notify();
  saveKillSwitch(m_prefs, value);
  if (value || !m_engine.blockEngaged()) co_return;
  // Whatever state the tunnel is in, the user who turns blocking off is never
  // left blocked: the disconnect lifts it.
  co_await disconnect();
}

void VpnController::goToTab(int index) { m_tabRequest.set(index); }

// ---- latency ----

QCoro::Task<> VpnController::refreshPings() {
  QPointer<VpnController> self(this);
  std::vector<VpnServer> all;
  for (const VpnKey& key : m_keyList) all.insert(all.end(), key.servers.begin(), key.servers.end());
  for (const VpnServer& s : all) {
    const int ms = co_await m_engine.ping(s);
    if (!self) co_return;
    replaceServer(s.copyWith(ms));
  }
  notify();
}

void VpnController::replaceServer(const VpnServer& server) {
  for (VpnKey& key : m_keyList) {
    for (VpnServer& s : key.servers) {
      if (s.id == server.id) {
        s = server;
        if (m_selectedServer && m_selectedServer->id == server.id) m_selectedServer = server;
        return;
      }
    }
  }
}

// ---- persistence ----

void VpnController::persist() {
  QStringList sources;
  sources.reserve(static_cast<qsizetype>(m_keyList.size()));
  for (const VpnKey& key : m_keyList) sources.append(QString::fromStdString(key.source));
  m_prefs.setStringList(kKeySources, sources);
}

QCoro::Task<> VpnController::loadPersisted() {
  QPointer<VpnController> self(this);
  // Each step may fail; what was restored before the failure stays.
  do {
    const PrefRead<QString> mode = m_prefs.getString(QStringLiteral("warp_mode"));
    const PrefRead<QString> cleanIp = m_prefs.getString(QStringLiteral("warp_cleanip"));
    if (mode.failed() || cleanIp.failed()) break;
    m_warpMode = warpModeFromName(mode.valueOr(QString()).toStdString());
    m_warpCleanIp = cleanIp.valueOr(QString());

    const PrefRead<bool> wifi = m_prefs.getBool(kAutoConnectWifi);
    if (wifi.failed()) break;
    m_autoConnectWifi = wifi.valueOr(false);
    m_killSwitch = loadKillSwitch(m_prefs);
    m_warp.load();

    const PrefRead<QStringList> sources = m_prefs.getStringList(kKeySources);
    if (sources.failed()) break;
    for (const QString& source : sources.valueOr({})) {
      ImportOptions options;
      options.keepIfEmpty = true;
      options.persist = false;
      co_await importFromRaw(source, options);
      if (!self) co_return;
    }
    co_await restoreConnection();
    if (!self) co_return;
    fetchAppServers();
  } while (false);
  m_loading = false;
  notify();
}

}  // namespace orvu
