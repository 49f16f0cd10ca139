#include "controllers/keys_controller.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/base64.h"
#include "core/key_parser.h"
#include "platform/app_log.h"
#include "services/provider_replies.h"
#include "services/subscription_fetcher.h"

namespace orvu {

namespace {

const QString kKeySources = QStringLiteral("orvu_key_sources");
// The user's choices, restored at the next start.
const QString kChosenProtocol = QStringLiteral("orvu_chosen_protocol");
const QString kChosenServer = QStringLiteral("orvu_chosen_server");
const QString kChosenAuto = QStringLiteral("orvu_chosen_auto_fastest");
// Per fetched source, the servers, usage and title of its last good fetch:
// a host blocked at the next start must not empty the key.
const QString kKeyCache = QStringLiteral("orvu_key_cache");
// Far above any real list (10,000 servers take about 2 MB); a larger store is
// not ours to trust, and parsing it would hold the start.
constexpr qsizetype kKeyCacheLimit = 5 * 1024 * 1024;

// Microseconds since the epoch, never the same twice in a process: two keys
// made within one clock tick must not share an id, or removing one removes both.
std::string newKeyId() {
  static qint64 last = 0;
  qint64 now = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  if (now <= last) now = last + 1;
  last = now;
  return std::to_string(now);
}

// A new key for `source`, named and typed by its parse result.
VpnKey newKey(const ParsedImport& parsed, std::string source, std::vector<VpnServer> servers) {
  VpnKey key;
  key.id = newKeyId();
  key.protocol = parsed.protocol;
  key.name = parsed.name;
  key.source = std::move(source);
  key.servers = std::move(servers);
  return key;
}

std::vector<VpnServer> withoutRepeatedIds(std::vector<VpnServer> servers) {
  std::unordered_set<std::string> seen;
  std::erase_if(servers, [&](const VpnServer& s) { return !seen.insert(s.id).second; });
  return servers;
}

// The servers behind a parse result, fetched when it only names where they are.
QCoro::Task<std::vector<VpnServer>> resolveServers(HttpClient& http, const ParsedImport& parsed,
                                                   QString source,
                                                   HttpClient::Limit limit = std::nullopt) {
  std::vector<VpnServer> servers = parsed.servers;
  if (!parsed.needsResolve) co_return servers;
  SubscriptionFetcher fetcher(http);
  if (parsed.kind == KeyKind::subscription) {
    std::vector<VpnServer> fetched = co_await fetcher.resolveSubscription(source, limit);
    co_return fetched;
  }
  if (parsed.kind == KeyKind::ssconf && !servers.empty()) {
    std::optional<VpnServer> resolved = co_await fetcher.resolveSsconf(servers.front(), limit);
    if (resolved) servers.front() = *resolved;
  }
  co_return servers;
}

// Whether a fetch gave real servers: an ssconf key whose host did not answer
// still holds its placeholder, which is no server to keep.
bool fetchedServers(const ParsedImport& parsed, const std::vector<VpnServer>& servers) {
  if (servers.empty()) return false;
  return parsed.kind != KeyKind::ssconf || !servers.front().link.starts_with("ssconf://");
}

}  // namespace

KeysController::KeysController(ConnectionEngine& engine, Preferences& prefs, HttpClient& http,
                               UsageController& usage, const AppSettings& settings,
                               const ControllerTimings& timings, QObject* parent)
    : QObject(parent),
      m_engine(engine),
      m_prefs(prefs),
      m_http(http),
      m_usage(usage),
      m_settings(settings),
      m_timings(timings) {
  // The cache holds the usage of every fetched key beside its servers.
  QObject::connect(&m_usage, &UsageController::fetched, this, [this](const QString& url) {
    if (m_fresh.contains(url)) persistCache();
  });
}

// ---- selection ----

bool KeysController::selectKey(const VpnKey& key) {
  const VpnServer* chosen = nullptr;
  for (const VpnServer& s : key.servers) {
    if (s.protocol == m_protocol) {
      chosen = &s;
      break;
    }
  }
  if (!chosen && !key.servers.empty()) chosen = &key.servers.front();
  if (!chosen) return false;
  m_protocol = chosen->protocol;
  m_selectedServer = *chosen;
  m_autoFastest = false;
  persistChoices();
  notify();
  return true;
}

void KeysController::selectServer(VpnServer server) {
  m_selectedServer = std::move(server);
  m_autoFastest = false;
  persistChoices();
  notify();
}

bool KeysController::switchProtocol(VpnProtocol protocol) {
  if (protocol == m_protocol) return false;
  m_protocol = protocol;
  selectFirstOf(offeredServers());
  persistChoices();
  notify();
  return true;
}

void KeysController::setAutoFastest(bool on) {
  m_autoFastest = on;
  persistChoices();
  notify();
}

std::optional<VpnServer> KeysController::takeConnectTarget() {
  std::optional<VpnServer> server = m_selectedServer;
  if (m_autoFastest) {
    if (std::optional<VpnServer> best = fastest()) server = std::move(best);
  }
  if (server) m_selectedServer = server;
  persistChoices();
  return server;
}

// Best effort: a store that refuses the write only loses the choice.
void KeysController::persistChoices() {
  m_choicePending = false;  // what is chosen now is the choice
  const std::string_view protocol = name(m_protocol);
  m_prefs.setString(kChosenProtocol,
                    QString::fromLatin1(protocol.data(), qsizetype(protocol.size())));
  m_prefs.setString(kChosenServer,
                    m_selectedServer ? QString::fromStdString(m_selectedServer->id) : QString());
  m_prefs.setBool(kChosenAuto, m_autoFastest);
}

// The protocol, server and automatic choice of the last run; a server that is
// no longer offered leaves the selection as the import made it.
bool KeysController::restoreChoices() {
  const PrefRead<QString> protocolName = m_prefs.getString(kChosenProtocol);
  const PrefRead<QString> serverId = m_prefs.getString(kChosenServer);
  const PrefRead<bool> automatic = m_prefs.getBool(kChosenAuto);
  if (automatic.present()) m_autoFastest = automatic.valueOr(true);
  const std::optional<VpnProtocol> protocol =
      protocolName.present() ? vpnProtocolFromName(protocolName.valueOr({}).toStdString())
                             : std::nullopt;
  if (!protocol) return true;
  const VpnProtocol before = m_protocol;
  m_protocol = *protocol;
  const std::vector<const VpnServer*> offered = offeredServers();
  if (offered.empty()) {
    m_protocol = before;  // nothing of that protocol is left
    return false;
  }
  const std::string id = serverId.valueOr({}).toStdString();
  for (const VpnServer* s : offered) {
    if (!id.empty() && s->id == id) {
      m_selectedServer = *s;
      return true;
    }
  }
  if (!m_selectedServer || m_selectedServer->protocol != m_protocol) selectFirstOf(offered);
  return id.empty();
}

void KeysController::restoreSelection(std::optional<VpnProtocol> protocol,
                                      const std::optional<std::string>& host) {
  if (protocol) m_protocol = *protocol;
  if (!host) return;
  for (const VpnServer* s : offeredServers()) {
    if (s->host == *host) {
      m_selectedServer = *s;
      return;
    }
  }
}

void KeysController::selectFirstOf(const std::vector<const VpnServer*>& servers) {
  if (servers.empty()) {
    m_selectedServer.reset();
  } else {
    m_selectedServer = *servers.front();
  }
}

void KeysController::updateServer(const VpnServer& server) {
  replaceServer(server);
  notify();
}

std::vector<const VpnServer*> KeysController::offeredServers() const {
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

std::vector<VpnServer> KeysController::serversForProtocol() const {
  const std::vector<const VpnServer*> offered = offeredServers();
  std::vector<VpnServer> out;
  out.reserve(offered.size());
  for (const VpnServer* s : offered) out.push_back(*s);
  return out;
}

const VpnKey* KeysController::selectedKey() const {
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

std::optional<VpnServer> KeysController::fastest() const {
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

void KeysController::removeKey(const std::string& id) {
  std::erase_if(m_keyList, [&](const VpnKey& k) { return k.id == id; });
  if (m_selectedServer) {
    // The selected entry itself must still be offered, not merely its id:
    // a namesake in another key is a different server.
    const std::vector<const VpnServer*> servers = offeredServers();
    if (std::none_of(servers.begin(), servers.end(),
                     [&](const VpnServer* s) { return *s == *m_selectedServer; }))
      selectFirstOf(servers);
  }
  notify();
  persist();
}

void KeysController::removeKeyContaining(const VpnServer& server) {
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

QCoro::Task<> KeysController::refreshPings() {
  QPointer<KeysController> self(this);
  std::vector<VpnServer> all;
  for (const VpnKey& key : m_keyList) all.insert(all.end(), key.servers.begin(), key.servers.end());
  for (const VpnServer& s : all) {
    const int ms = co_await m_engine.ping(s);
    if (!self) co_return;
    replaceServer(s.copyWith(ms));
  }
  notify();
}

void KeysController::replaceServer(const VpnServer& server) {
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

void KeysController::persist() {
  QStringList sources;
  sources.reserve(static_cast<qsizetype>(m_keyList.size()));
  for (const VpnKey& key : m_keyList) sources.append(QString::fromStdString(key.source));
  m_prefs.setStringList(kKeySources, sources);
  persistCache();
}

KeyFreshness KeysController::freshness(const std::string& source) const {
  return m_fresh.value(QString::fromStdString(source));
}

// Best effort, as the choices: a refused write only loses the cache.
void KeysController::persistCache() {
  QJsonObject all;
  for (const VpnKey& key : m_keyList) {
    const QString source = QString::fromStdString(key.source);
    auto fresh = m_fresh.constFind(source);
    if (fresh == m_fresh.constEnd() || !fresh->updatedAt || key.servers.empty()) continue;
    QJsonArray links;
    for (const VpnServer& s : key.servers) links.append(QString::fromStdString(s.link));
    QJsonObject entry{{QStringLiteral("links"), links},
                      {QStringLiteral("updated"), fresh->updatedAt->toSecsSinceEpoch()},
                      {QStringLiteral("failed"), fresh->lastRefreshFailed}};
    m_usage.writeCacheEntry(source, entry);
    all.insert(source, entry);
  }
  const QByteArray text = QJsonDocument(all).toJson(QJsonDocument::Compact);
  if (text.size() > kKeyCacheLimit) {
    // A stale cache would come back at the next start; none is safer.
    logWarning("keys", QStringLiteral("key cache of %1 bytes not stored").arg(text.size()));
    m_prefs.remove(kKeyCache);
    return;
  }
  m_prefs.setString(kKeyCache, QString::fromUtf8(text));
}

// Fills the fetched keys from the cache. An entry that does not read whole is
// dropped: its key waits for its refresh, as on a first start.
void KeysController::readCache(const QHash<QString, VpnKey*>& fetchedKeys) {
  if (fetchedKeys.isEmpty()) return;
  const PrefRead<QString> stored = m_prefs.getString(kKeyCache);
  if (!stored.present()) return;
  const QByteArray text = stored.value.toUtf8();
  if (text.size() > kKeyCacheLimit) {
    logWarning("keys", QStringLiteral("key cache of %1 bytes refused").arg(text.size()));
    return;
  }
  const QJsonDocument doc = QJsonDocument::fromJson(text);
  if (!doc.isObject()) return;
  const QJsonObject all = doc.object();
  for (auto it = fetchedKeys.constBegin(); it != fetchedKeys.constEnd(); ++it) {
    const QJsonValue value = all.value(it.key());
    if (!value.isObject()) continue;
    const QJsonObject entry = value.toObject();
    const QJsonArray links = entry.value(QStringLiteral("links")).toArray();
    const QJsonValue updated = entry.value(QStringLiteral("updated"));
    std::vector<VpnServer> servers;
    servers.reserve(static_cast<size_t>(links.size()));
    for (const auto& link : links) {
      std::optional<VpnServer> server =
          link.isString() ? KeyParser::parseLine(link.toString().toStdString()) : std::nullopt;
      if (!server) {
        servers.clear();
        break;
      }
      servers.push_back(std::move(*server));
    }
    if (servers.empty() || !updated.isDouble()) continue;
    it.value()->servers = withoutRepeatedIds(std::move(servers));
    KeyFreshness& fresh = m_fresh[it.key()];
    fresh.updatedAt = QDateTime::fromSecsSinceEpoch(qint64(updated.toDouble()));
    fresh.lastRefreshFailed = entry.value(QStringLiteral("failed")).toBool();

    m_usage.readCacheEntry(it.key(), entry);
  }
}

QCoro::Task<bool> KeysController::loadPersisted() {
  const PrefRead<QStringList> sources = m_prefs.getStringList(kKeySources);
  if (sources.failed()) co_return false;
  std::vector<bool> fetched;
  for (const QString& stored : sources.valueOr({})) {
    const QString text = stored.trimmed();
    const std::optional<ParsedImport> parsed = KeyParser::parse(text.toStdString());
    if (!parsed) continue;
    const std::string source = text.toStdString();
    for (size_t i = 0; i < m_keyList.size(); ++i) {
      if (m_keyList[i].source == source) {  // the later one wins, as an import does
        m_keyList.erase(m_keyList.begin() + static_cast<long>(i));
        fetched.erase(fetched.begin() + static_cast<long>(i));
        break;
      }
    }
    m_keyList.push_back(newKey(*parsed, source, withoutRepeatedIds(parsed->servers)));
    fetched.push_back(parsed->needsResolve);
  }
  QHash<QString, VpnKey*> fetchedKeys;
  for (size_t i = 0; i < m_keyList.size(); ++i) {
    if (fetched[i]) fetchedKeys.insert(QString::fromStdString(m_keyList[i].source), &m_keyList[i]);
  }
  readCache(fetchedKeys);
  // The selection an import would have left: the last key that has servers.
  for (auto key = m_keyList.rbegin(); key != m_keyList.rend(); ++key) {
    if (key->servers.empty()) continue;
    m_protocol = key->protocol;
    m_selectedServer = key->servers.front();
    break;
  }
  logInfo("keys", QStringLiteral("loaded %1 of %2 stored keys, %3 from the cache")
                      .arg(m_keyList.size())
                      .arg(sources.valueOr({}).size())
                      .arg(m_fresh.size()));
  m_choicePending = !restoreChoices();
  notify();
  if (!m_keyList.empty()) {
    refreshPings();
    emit keysReloaded();
  }
  refreshSources();
  co_return true;
}

QCoro::Task<> KeysController::refreshSources() {
  QPointer<KeysController> self(this);
  std::vector<std::string> sources;
  for (const VpnKey& key : m_keyList) {
    const std::optional<ParsedImport> parsed = KeyParser::parse(key.source);
    if (parsed && parsed->needsResolve) sources.push_back(key.source);
  }
  if (sources.empty()) co_return;  // nothing is fetched: nothing to measure again
  // All at once: a host that never answers must not hold up the others.
  std::vector<QCoro::Task<>> running;
  running.reserve(sources.size());
  for (const std::string& source : sources) running.push_back(refreshSource(source));
  for (QCoro::Task<>& task : running) {
    co_await task;
    if (!self) co_return;
  }
  co_await refreshPings();
  if (self) emit keysReloaded();
}

QCoro::Task<> KeysController::refreshSource(std::string source) {
  QPointer<KeysController> self(this);
  const std::optional<ParsedImport> parsed = KeyParser::parse(source);
  if (!parsed || !parsed->needsResolve) co_return;
  ++m_refreshesRunning;
  const bool isSubscription = parsed->kind == KeyKind::subscription;
  const QString url = isSubscription ? withSubscriptionQuery(QString::fromStdString(source))
                                     : QString::fromStdString(source);
  std::vector<VpnServer> servers =
      co_await resolveServers(m_http, *parsed, url, m_timings.refreshLimit);
  if (!self) co_return;
  if (!fetchedServers(*parsed, servers)) servers.clear();
  takeFetched(source, std::move(servers));
  if (isSubscription)
    co_await m_usage.fetch(QString::fromStdString(source), m_timings.refreshLimit);
  if (!self) co_return;
  --m_refreshesRunning;
  notify();
}

void KeysController::takeFetched(const std::string& source, std::vector<VpnServer> servers) {
  auto key = std::find_if(m_keyList.begin(), m_keyList.end(),
                          [&](const VpnKey& k) { return k.source == source; });
  if (key == m_keyList.end()) return;  // removed meanwhile
  KeyFreshness& fresh = m_fresh[QString::fromStdString(source)];
  if (servers.empty()) {
    fresh.lastRefreshFailed = true;
    persistCache();
    notify();
    return;
  }
  // Latencies carry over by id until the next measurement.
  std::unordered_map<std::string, std::optional<int>> measured;
  for (const VpnServer& s : key->servers) measured.emplace(s.id, s.latencyMs);
  key->servers = withoutRepeatedIds(std::move(servers));
  for (VpnServer& s : key->servers) {
    auto before = measured.find(s.id);
    if (before != measured.end()) s.latencyMs = before->second;
  }
  fresh.updatedAt = m_timings.now();
  fresh.lastRefreshFailed = false;

  // The selection stays on its server while that is still offered; a stored
  // choice the start could not make yet is made once its server arrives.
  if (m_choicePending && restoreChoices()) {
    m_choicePending = false;
  } else {
    const std::vector<const VpnServer*> offered = offeredServers();
    auto same = std::find_if(offered.begin(), offered.end(), [&](const VpnServer* s) {
      return m_selectedServer && s->id == m_selectedServer->id;
    });
    if (same != offered.end()) {
      m_selectedServer = **same;
    } else {
      if (offered.empty()) m_protocol = key->protocol;
      selectFirstOf(offeredServers());
    }
  }
  persistCache();
  notify();
}

// ---- import ----

QCoro::Task<bool> KeysController::importFromRaw(QString text, ImportOptions options) {
  // Every wait may outlive the controller (tests make many); never touch it then.
  QPointer<KeysController> self(this);
  text = text.trimmed();
  std::optional<QString> subscription = co_await resolveOrvuSub(text);
  if (!self) co_return false;
  if (subscription) text = *subscription;

  const std::optional<ParsedImport> parsed = KeyParser::parse(text.toStdString());
  // Restoring the stored keys at start is summed up once, in loadPersisted.
  const bool logged = options.persist;
  if (!parsed) {
    const std::string why = KeyParser::refusal(text.toStdString());
    if (logged) {
      logWarning("keys",
                 why.empty()
                     ? QStringLiteral("import failed: not a key the app reads")
                     : QStringLiteral("import failed: %1").arg(QString::fromStdString(why)));
    }
    co_return false;
  }
  const bool isSubscription = parsed->kind == KeyKind::subscription;
  const QString source = isSubscription ? withSubscriptionQuery(text, true) : text;
  const std::string_view kindName = name(parsed->kind);
  const QString kind = QString::fromLatin1(kindName.data(), qsizetype(kindName.size()));

  std::vector<VpnServer> fetched = co_await resolveServers(m_http, *parsed, source);
  if (!self) co_return false;
  std::vector<VpnServer> servers = withoutRepeatedIds(std::move(fetched));

  if (servers.empty() && !options.keepIfEmpty) {
    const QString failed = QStringLiteral("import (kind %1) failed: no servers").arg(kind);
    if (!isSubscription) {
      if (logged) logWarning("keys", failed);
      co_return false;
    }
    // An ended plan still lists no servers; the key stays so the user can renew it.
    co_await m_usage.fetch(source);
    if (!self) co_return false;
    if (!m_usage.ended(source.toStdString())) {
      if (logged) logWarning("keys", failed);
      co_return false;
    }
  }
  m_lastImportExpired = servers.empty();
  if (logged) {
    logInfo("keys", QStringLiteral("import (kind %1): %2 servers%3")
                        .arg(kind)
                        .arg(servers.size())
                        .arg(m_lastImportExpired ? QStringLiteral(", plan ended") : QString()));
  }

  const std::string sourceText = source.toStdString();
  std::erase_if(m_keyList, [&](const VpnKey& k) { return k.source == sourceText; });
  m_keyList.push_back(newKey(*parsed, sourceText, std::move(servers)));
  const VpnKey& added = m_keyList.back();
  if (parsed->needsResolve && fetchedServers(*parsed, added.servers)) {
    m_fresh[source] = KeyFreshness{m_timings.now(), false};
  } else {
    m_fresh.remove(source);
  }
  if (!added.servers.empty()) {
    m_protocol = parsed->protocol;
    m_selectedServer = added.servers.front();
  }
  notify();

  refreshPings();
  if (isSubscription) m_usage.fetch(source);
  if (options.persist) persist();
  emit keysReloaded();
  co_return true;
}

QCoro::Task<> KeysController::updateSubscriptions() {
  QPointer<KeysController> self(this);
  std::vector<std::string> sources;
  for (const VpnKey& key : m_keyList) sources.push_back(key.source);
  if (sources.empty()) co_return;

  std::vector<VpnKey> rebuilt;
  for (const std::string& source : sources) {
    const std::optional<ParsedImport> parsed = KeyParser::parse(source);
    if (!parsed) continue;
    const bool isSubscription = parsed->kind == KeyKind::subscription;
    const QString url = isSubscription ? withSubscriptionQuery(QString::fromStdString(source))
                                       : QString::fromStdString(source);
    std::vector<VpnServer> servers = co_await resolveServers(m_http, *parsed, url);
    if (!self) co_return;
    const QString cached = QString::fromStdString(source);
    if (servers.empty() || (parsed->needsResolve && !fetchedServers(*parsed, servers))) {
      // A failed fetch keeps the key as it was.
      auto old = std::find_if(m_keyList.begin(), m_keyList.end(),
                              [&](const VpnKey& k) { return k.source == source; });
      if (old != m_keyList.end()) rebuilt.push_back(*old);
      if (parsed->needsResolve) m_fresh[cached].lastRefreshFailed = true;
    } else {
      rebuilt.push_back(newKey(*parsed, source, std::move(servers)));
      if (parsed->needsResolve) m_fresh[cached] = KeyFreshness{m_timings.now(), false};
    }
    if (isSubscription) m_usage.fetch(QString::fromStdString(source));
  }
  if (rebuilt.empty()) co_return;

  m_keyList = std::move(rebuilt);
  selectFirstOf(offeredServers());
  notify();
  persist();
  co_await refreshPings();
  if (self) emit keysReloaded();
}

QCoro::Task<std::optional<QString>> KeysController::resolveOrvuSub(QString text) {
  if (text.contains(u"/sub/")) co_return std::nullopt;
  const QString& label = m_settings.backendDomainLabel;
  // An unset label would otherwise send every key the user pastes to the backend.
  if (label.isEmpty() || !text.contains(label)) co_return std::nullopt;
  if (!text.startsWith(u"ssconf://") && !text.startsWith(u"vless://")) co_return std::nullopt;

  const QUrl url(m_settings.backendBaseUrl + QStringLiteral("/resolve-sub?k=") +
                 QString::fromLatin1(QUrl::toPercentEncoding(text)));
  const HttpResult result = co_await m_http.get(url);
  if (!result.ok || result.status != 200) co_return std::nullopt;
  const QJsonDocument doc = QJsonDocument::fromJson(result.body);
  if (!doc.isObject()) co_return std::nullopt;
  const QJsonValue sub = doc.object().value(QStringLiteral("sub"));
  if (!sub.isString() || sub.toString().isEmpty()) co_return std::nullopt;
  co_return sub.toString();
}

std::optional<QString> KeysController::orvuSubId() const {
  const VpnKey* key = selectedKey();
  const QString source = key ? QString::fromStdString(key->source) : QString();
  const qsizetype at = source.indexOf(u"/sub/");
  if (at < 0) return std::nullopt;
  QString id = source.mid(at + 5);
  for (QChar stop : {u'?', u'/', u'#'}) {
    const qsizetype cut = id.indexOf(stop);
    if (cut >= 0) id.truncate(cut);
  }
  id = id.trimmed();
  if (id.isEmpty()) return std::nullopt;
  return id;
}

}  // namespace orvu
