/*
 * Turns pasted text into a key with servers, rebuilds the stored keys from their sources, and
 * keeps usage read from response headers. importFromRaw() sends text through resolveOrvuSub(), the
 * parser and resolveServers(), then puts the key in m_keyList; updateSubscriptions() repeats the
 * last two steps for the stored sources. fetchSubInfo() files usage in m_subInfo by URL, and the
 * usage getters read the record whose URL equals the selected key's source. A source string
 * therefore has to stay the same between storing, fetching and looking up.
 */
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "controllers/vpn_controller.h"
#include "services/key_parser.h"
#include "services/subscription_fetcher.h"
#include "util/base64.h"

namespace orvu {

namespace {

// Microseconds since the epoch, never the same twice in a process: two keys
// made within one clock tick must not share an id, or removing one removes both.
std::string newKeyId() {
  static qint64 last = 0;
  qint64 now = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // If last is 1000 and the clock reads 1000, or has been set back to 990, the id becomes 1001.
  // The static has no lock, so calls belong on one thread.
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
  // insert().second is false for an id already seen, so ids a, b, a become a, b. The first of each
  // stays and the order is kept, which matters because importFromRaw() selects the front server.
  std::erase_if(servers, [&](const VpnServer& s) { return !seen.insert(s.id).second; });
  return servers;
}

// The servers behind a parse result, fetched when it only names where they are.
QCoro::Task<std::vector<VpnServer>> resolveServers(HttpClient& http, const ParsedImport& parsed,
                                                   QString source) {
  // http and parsed are references, so they must outlive this task; both callers await it in place
  // while their parse result is still in scope.
  std::vector<VpnServer> servers = parsed.servers;
  if (!parsed.needsResolve) co_return servers;
  SubscriptionFetcher fetcher(http);
  if (parsed.kind == KeyKind::subscription) {
    // The fetched list stands alone: servers the parser may have listed are not merged in.
    std::vector<VpnServer> fetched = co_await fetcher.resolveSubscription(source);
    co_return fetched;
  }
  if (parsed.kind == KeyKind::ssconf && !servers.empty()) {
    std::optional<VpnServer> resolved = co_await fetcher.resolveSsconf(servers.front());
    // Replaces the first entry in place, so the list keeps its length; without an answer the entry
    // stays as parsed.
    if (resolved) servers.front() = *resolved;
  }
  co_return servers;
}

}  // namespace

QCoro::Task<bool> VpnController::importFromRaw(QString text, ImportOptions options) {
  // Every wait may outlive the controller (tests make many); never touch it then.
  QPointer<VpnController> self(this);
  text = text.trimmed();
  std::optional<QString> subscription = co_await resolveOrvuSub(text);
  if (!self) co_return false;
  // When the lookup gives nothing, the text is parsed just as it was pasted.
  if (subscription) text = *subscription;

  const std::optional<ParsedImport> parsed = KeyParser::parse(text.toStdString());
  if (!parsed) co_return false;
  const bool isSubscription = parsed->kind == KeyKind::subscription;
  // For a subscription, this adjusted URL is the address fetched, the key's stored source and the
  // name its usage is filed under. Other kinds keep the text itself.
  const QString source = isSubscription ? orvuSubUrl(text, true) : text;

  std::vector<VpnServer> fetched = co_await resolveServers(m_http, *parsed, source);
  if (!self) co_return false;
  std::vector<VpnServer> servers = withoutRepeatedIds(std::move(fetched));

  // An empty result is normally a failed import. It goes on only with keepIfEmpty, or for a
  // subscription whose server answers 403.
  if (servers.empty() && !options.keepIfEmpty) {
    if (!isSubscription) co_return false;
    // An ended plan still lists no servers; the key stays so the user can renew it.
    co_await fetchSubInfo(source);
    if (!self) co_return false;
    auto info = m_subInfo.constFind(source);
    // fetchSubInfo() adds no record when the request fails, so a missing one is not taken as an
    // ended plan and the import is refused.
    if (info == m_subInfo.constEnd() || !info->forbidden) co_return false;
  }
  // True for any key kept without servers, whether a 403 or keepIfEmpty let it through.
  m_lastImportExpired = servers.empty();

  const std::string sourceText = source.toStdString();
  // Importing the same source again replaces its key: the old one goes before the new one is added
  // at the end, so one source never appears twice through this path.
  std::erase_if(m_keyList, [&](const VpnKey& k) { return k.source == sourceText; });
  m_keyList.push_back(newKey(*parsed, sourceText, std::move(servers)));
  // This reference leads into the vector and is good only until the list changes, so it is not
  // used after notify().
  const VpnKey& added = m_keyList.back();
  // A key without servers leaves the current protocol and selected server untouched.
  if (!added.servers.empty()) {
    m_protocol = parsed->protocol;
    m_selectedServer = added.servers.front();
  }
  notify();

  // The tasks started from here on are not awaited, so the import reports true as soon as the key
  // is in place, without pings or usage.
  refreshPings();
  if (isSubscription) fetchSubInfo(source);
  if (options.persist) persist();
  fetchAppServers();
  co_return true;
}

QCoro::Task<> VpnController::updateSubscriptions() {
  QPointer<VpnController> self(this);
  std::vector<std::string> sources;
  // Copies the sources first, so the loop holds no iterator into m_keyList while it waits.
  for (const VpnKey& key : m_keyList) sources.push_back(key.source);
  if (sources.empty()) co_return;

  std::vector<VpnKey> rebuilt;
  for (const std::string& source : sources) {
    const std::optional<ParsedImport> parsed = KeyParser::parse(source);
    if (!parsed) continue;
    const bool isSubscription = parsed->kind == KeyKind::subscription;
    const QString url =
        isSubscription ? orvuSubUrl(QString::fromStdString(source)) : QString::fromStdString(source);
    std::vector<VpnServer> servers = co_await resolveServers(m_http, *parsed, url);
    if (!self) co_return;
    if (servers.empty()) {
      // A failed fetch keeps the key as it was.
      auto old = std::find_if(m_keyList.begin(), m_keyList.end(),
                              [&](const VpnKey& k) { return k.source == source; });
      // The old key is copied whole, so it keeps its id, name and servers.
      if (old != m_keyList.end()) rebuilt.push_back(*old);
    } else {
      // The key gets the stored source rather than url, so the next update and the usage lookup
      // still find the same string.
      rebuilt.push_back(newKey(*parsed, source, std::move(servers)));
    }
    // Files the usage under the stored source, because selectedSubInfo() looks it up by that and
    // not by the adjusted url.
    if (isSubscription) fetchSubInfo(QString::fromStdString(source));
  }
  // With nothing rebuilt, the current list and selection stay, and nothing is announced or saved.
  if (rebuilt.empty()) co_return;

  m_keyList = std::move(rebuilt);
  // Asked only once the new list is in place. The selected server is a separate copy that the new
  // list may no longer hold, so it is replaced by the first on offer, or cleared if there is none.
  std::vector<VpnServer> offered = serversForProtocol();
  if (offered.empty()) {
    m_selectedServer.reset();
  } else {
    m_selectedServer = offered.front();
  }
  notify();
  persist();
  co_await refreshPings();
  if (self) fetchAppServers();
}

QCoro::Task<std::optional<QString>> VpnController::resolveOrvuSub(QString text) {
  // Text with "/sub/" is already a subscription address and needs no lookup.
  if (text.contains(u"/sub/")) co_return std::nullopt;
  const QString& label = m_settings.backendDomainLabel;
  // An unset label would otherwise send every key the user pastes to the backend.
  if (label.isEmpty() || !text.contains(label)) co_return std::nullopt;
  // Together with the label test, this limits what is sent to the backend to ssconf and vless
  // links that contain the label.
  if (!text.startsWith(u"ssconf://") && !text.startsWith(u"vless://")) co_return std::nullopt;

  // The link is percent-encoded because its own '&' or '#' would otherwise end the k parameter
  // early; '&' travels as %26 and '#' as %23.
  const QUrl url(m_settings.backendBaseUrl + QStringLiteral("/resolve-sub?k=") +
                 QString::fromLatin1(QUrl::toPercentEncoding(text)));
  const HttpResult result = co_await m_http.get(url);
  // A failed request, another status or an unusable body all give nullopt, so the import carries
  // on with the pasted text.
  if (!result.ok || result.status != 200) co_return std::nullopt;
  const QJsonDocument doc = QJsonDocument::fromJson(result.body);
  if (!doc.isObject()) co_return std::nullopt;
  const QJsonValue sub = doc.object().value(QStringLiteral("sub"));
  if (!sub.isString() || sub.toString().isEmpty()) co_return std::nullopt;
  co_return sub.toString();
}

// With both set, "/sub/abc" becomes "/sub/abc?both=1&h1=1"; without it, "/sub/abc?h1=1". A
// parameter already present is not added again, so passing a result through once more changes
// nothing.
QString VpnController::orvuSubUrl(const QString& url, bool both) {
  if (!url.contains(u"/sub/")) return url;
  QString out = url;
  if (both && !out.contains(u"both=")) out += out.contains(u'?') ? u"&both=1" : u"?both=1";
  if (!out.contains(u"h1=")) out += out.contains(u'?') ? u"&h1=1" : u"?h1=1";
  return out;
}

std::optional<QString> VpnController::orvuSubId() const {
  const VpnKey* key = selectedKey();
  const QString source = key ? QString::fromStdString(key->source) : QString();
  // With no key selected the source is empty, the search finds nothing and the result is nullopt.
  const qsizetype at = source.indexOf(u"/sub/");
  if (at < 0) return std::nullopt;
  // Skips the five characters of "/sub/". The loop then cuts at each stop character, so
  // "/sub/abc?both=1#x" gives "abc"; as a cut only shortens the text, the order of the stops does
  // not matter.
  QString id = source.mid(at + 5);
  for (QChar stop : {u'?', u'/', u'#'}) {
    const qsizetype cut = id.indexOf(stop);
    if (cut >= 0) id.truncate(cut);
  }
  id = id.trimmed();
  if (id.isEmpty()) return std::nullopt;
  return id;
}

QCoro::Task<> VpnController::fetchSubInfo(QString url) {
  QPointer<VpnController> self(this);
  const HttpResult result = co_await m_http.get(QUrl(url));
  if (!self || !result.ok) co_return;
  // Creates the record on the first answer. No wait follows, so the reference stays good while the
  // headers are read.
  SubscriptionUsage& info = m_subInfo[url];
  info.forbidden = result.status == 403;

  const QByteArray title = result.header("profile-title");
  if (!title.isEmpty()) {
    const QByteArray encoded = title.startsWith("base64:") ? title.mid(7) : title;
    const std::optional<std::string> bytes = base64Decode(encoded.toStdString());
    if (bytes && isValidUtf8(*bytes)) info.title = QString::fromStdString(*bytes).trimmed();
  }

  // Without this header the known amounts and expiry stay; with it, all three are set again or
  // cleared.
  if (result.headers.contains("subscription-userinfo")) {
    QHash<QString, qint64> entries;
    for (const QString& part : QString::fromLatin1(result.header("subscription-userinfo"))
                                   .split(u';')) {
      const QStringList pieces = part.trimmed().split(u'=');
      if (pieces.size() != 2) continue;
      bool ok = false;
      const qint64 value = pieces[1].trimmed().toLongLong(&ok);
      // "upload=200; download=abc; expire=0" gives 200 used, since the unreadable number counts as
      // 0, and clears both the total and the expiry.
      entries.insert(pieces[0].trimmed(), ok ? value : 0);
    }
    info.usedBytes = entries.value(QStringLiteral("upload"), 0) +
                     entries.value(QStringLiteral("download"), 0);
    if (entries.contains(QStringLiteral("total"))) {
      info.totalBytes = entries.value(QStringLiteral("total"));
    } else {
      info.totalBytes.reset();
    }
    const qint64 expire = entries.value(QStringLiteral("expire"), 0);
    if (expire >= 1) {
      info.expiresAt = QDateTime::fromSecsSinceEpoch(expire);
    } else {
      info.expiresAt.reset();
    }
  }
  notify();
}

// ---- usage of the selected key ----

const SubscriptionUsage* VpnController::selectedSubInfo() const {
  const VpnKey* key = selectedKey();
  if (!key) return nullptr;
  auto it = m_subInfo.constFind(QString::fromStdString(key->source));
  // Points into m_subInfo, so use it at once and do not keep it across a wait, during which a
  // fetch may insert records.
  return it == m_subInfo.constEnd() ? nullptr : &*it;
}

bool VpnController::hasSubInfo() const {
  const SubscriptionUsage* sel = selectedSubInfo();
  // Requiring a total above zero lets subFraction() dereference it and divide by it.
  return sel && sel->totalBytes && *sel->totalBytes > 0;
}

std::optional<qint64> VpnController::subUsedBytes() const {
  const SubscriptionUsage* sel = selectedSubInfo();
  return sel ? sel->usedBytes : std::nullopt;
}

std::optional<qint64> VpnController::subTotalBytes() const {
  const SubscriptionUsage* sel = selectedSubInfo();
  return sel ? sel->totalBytes : std::nullopt;
}

double VpnController::subFraction() const {
  if (!hasSubInfo()) return 0;
  const double used = static_cast<double>(subUsedBytes().value_or(0));
  // 250 used of 1000 gives 0.25, and use beyond the total stays at 1.0.
  return std::clamp(used / static_cast<double>(*subTotalBytes()), 0.0, 1.0);
}

std::optional<QDateTime> VpnController::subExpiry() const {
  const SubscriptionUsage* sel = selectedSubInfo();
  return sel ? sel->expiresAt : std::nullopt;
}

// An expiry 47 hours away gives 1. A result of 0 covers the last day before the expiry and the
// first day after it.
std::optional<qint64> VpnController::subDaysLeft() const {
  const std::optional<QDateTime> expiry = subExpiry();
  if (!expiry) return std::nullopt;
  // Whole days, rounded toward zero on both sides of the expiry.
  return now().msecsTo(*expiry) / 86400000;
}

std::optional<QString> VpnController::subName() const {
  const SubscriptionUsage* sel = selectedSubInfo();
  return sel ? sel->title : std::nullopt;
}

bool VpnController::keyExpired() const {
  const SubscriptionUsage* sel = selectedSubInfo();
  // False also when nothing is known of the key yet; only a recorded 403 counts.
  return sel && sel->forbidden;
}

bool VpnController::showRenewBanner() const {
  // Text made only of spaces counts as no reminder.
  return m_remindText && !m_remindText->trimmed().isEmpty();
}

}  // namespace orvu
