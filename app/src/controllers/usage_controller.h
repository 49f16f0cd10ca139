// Usage of the subscriptions as their servers report it in the headers of a
// fetch: traffic used and allowed, the expiry, the profile title, and whether
// the plan has ended (403). Held per subscription URL, as the keys store it;
// the keys keep it in their cache beside the servers of the last good fetch.
#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <optional>
#include <string>

#include "controllers/controller_timings.h"
#include "core/vpn_models.h"
#include "platform/http_client.h"

namespace orvu {

// Usage of one subscription URL, read from its response headers.
struct SubscriptionUsage {
  std::optional<qint64> usedBytes;
  std::optional<qint64> totalBytes;
  std::optional<QDateTime> expiresAt;
  std::optional<QString> title;
  bool forbidden = false;
};

class UsageController : public QObject {
  Q_OBJECT

 public:
  UsageController(HttpClient& http, const ControllerTimings& timings, QObject* parent = nullptr);

  // Reads the usage headers of one subscription URL; a request that fails
  // keeps what was known.
  QCoro::Task<> fetch(QString url, HttpClient::Limit limit = std::nullopt);

  // ---- by source ----
  const SubscriptionUsage* find(const std::string& source) const;
  // The subscription's server refused it: its plan has ended.
  bool ended(const std::string& source) const;
  // The profile title a subscription's server gave for `source`, if any.
  std::optional<QString> title(const std::string& source) const;

  // ---- of one key (the selected one, for the account), none for no key ----
  // A quota is known: the total is above zero.
  bool hasQuota(const VpnKey* key) const;
  std::optional<qint64> usedBytes(const VpnKey* key) const;
  std::optional<qint64> totalBytes(const VpnKey* key) const;
  // Used over total, within [0, 1]; 0 without a quota.
  double fraction(const VpnKey* key) const;
  std::optional<QDateTime> expiry(const VpnKey* key) const;
  std::optional<qint64> daysLeft(const VpnKey* key) const;
  std::optional<QString> title(const VpnKey* key) const;
  bool ended(const VpnKey* key) const;

  // ---- the keys' cache entry of one source ----
  void writeCacheEntry(const QString& source, QJsonObject& entry) const;
  // Takes the entry's usage when it has one (it always carries "forbidden").
  void readCacheEntry(const QString& source, const QJsonObject& entry);

 signals:
  void changed();
  // One fetch of `url` answered and its usage was taken.
  void fetched(const QString& url);

 private:
  const SubscriptionUsage* of(const VpnKey* key) const;

  HttpClient& m_http;
  const ControllerTimings& m_timings;
  QHash<QString, SubscriptionUsage> m_usage;
};

}  // namespace orvu
