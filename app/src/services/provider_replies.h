// The provider backend's replies for plans, payment and the inbox, read
// strictly: a value of the wrong type is a failure, never a guess.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace orvu {

// A reply body as a JSON object; none when it nests absurdly deep, is not
// JSON, or is not an object.
std::optional<nlohmann::json> readJsonObject(const QByteArray& body);

// One of the provider's own servers.
struct AppServer {
  qint64 id = 0;
  QString name;
  QString country;
  QString flag = QStringLiteral("\U0001F30D");
  bool free = false;
  bool locked = false;

  // None when the element is not an object or has no integer "id".
  static std::optional<AppServer> fromJson(const nlohmann::json& json);
  bool operator==(const AppServer&) const = default;
};

// The provider's server list: the one the subscription delivers now, and the
// servers in the backend's order, cut short at the first unreadable element.
struct AppServerList {
  std::optional<qint64> current;
  std::vector<AppServer> servers;
};

// None when the reply is not an object or "current"/"servers" have the wrong type.
std::optional<AppServerList> readAppServerList(const QByteArray& body);

// One offered plan.
struct OrvuPackage {
  qint64 id = 0;
  QString name;
  qint64 priceMmk = 0;
  qint64 gb = 0;
  qint64 days = 0;

  // "Diamond", "Gold", "Silver" (also when misspelt), else the name itself.
  QString tier() const;
  bool popular() const;

  // None when any member has the wrong type or "id" is missing.
  static std::optional<OrvuPackage> fromJson(const nlohmann::json& json);
  bool operator==(const OrvuPackage&) const = default;
};

// The provider's receiving account for one payment method.
struct PayAccount {
  QString phone;
  QString name;
  QString note;

  static std::optional<PayAccount> fromJson(const nlohmann::json& json);
  bool operator==(const PayAccount&) const = default;
};

struct PackageOffer {
  std::vector<OrvuPackage> packages;
  // Keyed by the method text: "KBZPay", "WavePay", "AYAPay", "UABPay".
  QMap<QString, PayAccount> payAccounts;
};

// The whole reply of the package list, or none when any part of it is unreadable.
std::optional<PackageOffer> readPackageOffer(const QByteArray& body);

// What a slip upload came to; `warn` is absent only in the local failures.
struct SlipResult {
  bool ok = false;
  std::optional<QString> message;
  std::optional<bool> warn;

  static SlipResult noKey() { return {false, QStringLiteral("No key found"), std::nullopt}; }
  static SlipResult networkError() {
    return {false, QStringLiteral("Network error — try again"), std::nullopt};
  }
  bool operator==(const SlipResult&) const = default;
};

// The backend's answer to a slip upload; a network error when the body is
// not a JSON object or its "message" is neither text nor null.
SlipResult readSlipReply(int status, const QByteArray& body);

// One message of the provider's inbox.
struct InboxItem {
  QString title;
  QString body;
  std::optional<QString> titleEn;
  std::optional<QString> bodyEn;
  std::optional<QString> link;
  std::optional<QString> linkLabel;
  std::optional<QString> linkLabelEn;
  QString lang = QStringLiteral("my");
  QString kind = QStringLiteral("admin");
  bool read = false;
  QDateTime createdAt;

  // None when "id" is not a JSON integer. `now` stands in for a missing or
  // unreadable "createdAt".
  static std::optional<InboxItem> tryParse(const nlohmann::json& json,
                                           const QDateTime& now = QDateTime::currentDateTime());

  QString shownTitle() const;
  QString shownBody() const;
  std::optional<QString> shownLinkLabel() const;
  bool isBilingual() const;
};

// A provider subscription URL ("/sub/" in its path) with the query the
// provider expects: "h1=1", and "both=1" when both protocols are wanted.
// Any other URL is returned as it is.
QString withSubscriptionQuery(const QString& url, bool both = false);

}  // namespace orvu
