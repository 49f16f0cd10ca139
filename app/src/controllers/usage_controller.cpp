/*
 * Turns the headers of subscription responses into usage records and answers queries about them.
 * fetch() fills a record in m_usage under the exact URL requested; readCacheEntry() fills one from
 * saved JSON and writeCacheEntry() does the reverse. Queries by source go through find(), and
 * those by key through of(), which looks up the key's source. A fetch therefore shows up for a key
 * only when its URL equals that source character for character.
 */
#include "controllers/usage_controller.h"

#include <QPointer>
#include <QUrl>
#include <algorithm>

#include "core/base64.h"
#include "core/key_parser.h"

namespace orvu {

UsageController::UsageController(HttpClient& http, const ControllerTimings& timings,
                                 QObject* parent)
    : QObject(parent), m_http(http), m_timings(timings) {}

QCoro::Task<> UsageController::fetch(QString url, HttpClient::Limit limit) {
  QPointer<UsageController> self(this);
  const HttpResult result = co_await m_http.get(QUrl(url), {}, limit);
  // Leaves before m_usage[url] is reached, because that lookup would create an empty record for a
  // URL that gave no answer. A null self means the controller was destroyed during the wait.
  if (!self || !result.ok) co_return;
  SubscriptionUsage& info = m_usage[url];
  // Set anew by each answer, so a later status other than 403 clears it. The title and the amounts
  // change only when their headers are present.
  info.forbidden = result.status == 403;

  const QByteArray title = result.header("profile-title");
  if (!title.isEmpty()) {
    // mid(7) drops the seven characters of "base64:". The earlier title stays unless the decoded
    // bytes are valid UTF-8.
    const QByteArray encoded = title.startsWith("base64:") ? title.mid(7) : title;
    const std::optional<std::string> bytes = base64Decode(encoded.toStdString());
    if (bytes && isValidUtf8(*bytes)) info.title = QString::fromStdString(*bytes).trimmed();
  }

  if (result.headers.contains("subscription-userinfo")) {
    QHash<QString, qint64> entries;
    for (const QString& part :
         QString::fromLatin1(result.header("subscription-userinfo")).split(u';')) {
      // "upload=100; download=50; total=1000" gives 150 used of 1000. A part without exactly one
      // '=' is skipped, a number that does not parse counts as 0, and a repeated name keeps its
      // last value.
      const QStringList pieces = part.trimmed().split(u'=');
      if (pieces.size() != 2) continue;
      bool ok = false;
      const qint64 value = pieces[1].trimmed().toLongLong(&ok);
      entries.insert(pieces[0].trimmed(), ok ? value : 0);
    }
    info.usedBytes =
        entries.value(QStringLiteral("upload"), 0) + entries.value(QStringLiteral("download"), 0);
    if (entries.contains(QStringLiteral("total"))) {
      info.totalBytes = entries.value(QStringLiteral("total"));
    } else {
      // Once the header is present, a missing total means no known limit, so an older one must not
      // linger.
      info.totalBytes.reset();
    }
    const qint64 expire = entries.value(QStringLiteral("expire"), 0);
    // A missing, zero, negative or unreadable expiry clears the stored date.
    if (expire >= 1) {
      info.expiresAt = QDateTime::fromSecsSinceEpoch(expire);
    } else {
      info.expiresAt.reset();
    }
  }
  emit fetched(url);
  emit changed();
}

// ---- by source ----

const SubscriptionUsage* UsageController::find(const std::string& source) const {
  auto it = m_usage.constFind(QString::fromStdString(source));
  // The pointer leads into m_usage, and an insertion there can move the records, so do not hold it
  // across a fetch or a wait.
  return it == m_usage.constEnd() ? nullptr : &*it;
}

bool UsageController::ended(const std::string& source) const {
  const SubscriptionUsage* info = find(source);
  return info && info->forbidden;
}

std::optional<QString> UsageController::title(const std::string& source) const {
  const SubscriptionUsage* info = find(source);
  return info ? info->title : std::nullopt;
}

// ---- of one key ----

const SubscriptionUsage* UsageController::of(const VpnKey* key) const {
  return key ? find(key->source) : nullptr;
}

bool UsageController::hasQuota(const VpnKey* key) const {
  const SubscriptionUsage* info = of(key);
  // A total of zero or less counts as no quota, which also keeps the divisor in fraction() above
  // zero.
  return info && info->totalBytes && *info->totalBytes > 0;
}

std::optional<qint64> UsageController::usedBytes(const VpnKey* key) const {
  const SubscriptionUsage* info = of(key);
  return info ? info->usedBytes : std::nullopt;
}

std::optional<qint64> UsageController::totalBytes(const VpnKey* key) const {
  const SubscriptionUsage* info = of(key);
  return info ? info->totalBytes : std::nullopt;
}

double UsageController::fraction(const VpnKey* key) const {
  if (!hasQuota(key)) return 0;
  const double used = static_cast<double>(usedBytes(key).value_or(0));
  // hasQuota() has already shown that the total exists. 1500 used of 1000 is clamped from 1.5 to
  // 1.0.
  return std::clamp(used / static_cast<double>(*totalBytes(key)), 0.0, 1.0);
}

std::optional<QDateTime> UsageController::expiry(const VpnKey* key) const {
  const SubscriptionUsage* info = of(key);
  return info ? info->expiresAt : std::nullopt;
}

// A day is 86400000 ms: an expiry 36 hours ahead gives 1, one 36 hours past gives -1, and less
// than a day either way gives 0.
std::optional<qint64> UsageController::daysLeft(const VpnKey* key) const {
  const std::optional<QDateTime> until = expiry(key);
  if (!until) return std::nullopt;
  // Whole days, rounded toward zero on both sides of the expiry.
  return m_timings.now().msecsTo(*until) / 86400000;
}

std::optional<QString> UsageController::title(const VpnKey* key) const {
  const SubscriptionUsage* info = of(key);
  return info ? info->title : std::nullopt;
}

bool UsageController::ended(const VpnKey* key) const {
  const SubscriptionUsage* info = of(key);
  return info && info->forbidden;
}

// ---- the keys' cache ----

void UsageController::writeCacheEntry(const QString& source, QJsonObject& entry) const {
  auto info = m_usage.constFind(source);
  // Without a record nothing is written, not even "forbidden", so reading the entry back creates
  // no record either.
  if (info == m_usage.constEnd()) return;
  if (info->title) entry.insert(QStringLiteral("title"), *info->title);
  if (info->usedBytes) entry.insert(QStringLiteral("used"), *info->usedBytes);
  if (info->totalBytes) entry.insert(QStringLiteral("total"), *info->totalBytes);
  if (info->expiresAt) entry.insert(QStringLiteral("expires"), info->expiresAt->toSecsSinceEpoch());
  entry.insert(QStringLiteral("forbidden"), info->forbidden);
}

void UsageController::readCacheEntry(const QString& source, const QJsonObject& entry) {
  if (!entry.contains(QStringLiteral("forbidden"))) return;
  // Starts from an empty record that replaces the whole old one, so a field missing from the entry
  // becomes unknown.
  SubscriptionUsage info;
  const QJsonValue title = entry.value(QStringLiteral("title"));
  if (title.isString()) info.title = title.toString();
  // Numbers are read through double, which is exact for whole numbers up to 2^53, about 9
  // petabytes here.
  if (entry.value(QStringLiteral("used")).isDouble())
    info.usedBytes = qint64(entry.value(QStringLiteral("used")).toDouble());
  if (entry.value(QStringLiteral("total")).isDouble())
    info.totalBytes = qint64(entry.value(QStringLiteral("total")).toDouble());
  if (entry.value(QStringLiteral("expires")).isDouble())
    info.expiresAt =
        QDateTime::fromSecsSinceEpoch(qint64(entry.value(QStringLiteral("expires")).toDouble()));
  info.forbidden = entry.value(QStringLiteral("forbidden")).toBool();
  // Unlike fetch(), this emits nothing, so announcing restored usage is up to the caller.
  m_usage.insert(source, info);
}

}  // namespace orvu
