/*
 * Turns the provider's JSON replies into typed values. Non-empty bodies pass through
 * readJsonObject, which bounds the nesting and parses without exceptions, and small helpers then
 * read members, each with its own tolerance for wrong types. The readers treat a bad entry
 * differently: a package offer is refused whole, a server list ends just before it, and
 * InboxItem::tryParse refuses that item alone. withSubscriptionQuery stands apart and only edits a
 * URL.
 */
#include "services/provider_replies.h"

#include <QRegularExpression>
#include <QUrl>

#include "core/json_depth.h"

namespace orvu {

std::optional<nlohmann::json> readJsonObject(const QByteArray& body) {
  // Decoding recurses; a reply nested absurdly deep is refused unread.
  if (nestsDeeperThan(std::string_view(body.constData(), size_t(body.size())), kMaxJsonDepth)) {
    return std::nullopt;
  }
  // A failed parse gives a discarded value, which is no object either, so one check covers bad
  // JSON and other top-level types.
  nlohmann::json value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

namespace {

using json = nlohmann::json;

// Absent and null read as `fallback`; another type is a failure.
std::optional<QString> strictText(const json& object, const char* name, QString fallback = {}) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return fallback;
  // Callers tell the two cases apart: a missing "note" is an empty text and the account stands,
  // while a "note" of 5 gives nullopt and the account is refused.
  if (!it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

// JSON integers only: 30.0 is a number with a fraction part, not an integer.
std::optional<qint64> strictInteger(const json& object, const char* name, qint64 fallback) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return fallback;
  // Tested first because is_number_integer also holds for unsigned values. Those can exceed
  // qint64: 9223372036854775808 is refused here and not wrapped to a negative number.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > std::uint64_t(std::numeric_limits<qint64>::max())) return std::nullopt;
    return qint64(v);
  }
  if (!it->is_number_integer()) return std::nullopt;
  return it->get<qint64>();
}

// The text form of any member: strings as they are, other values as JSON.
QString textForm(const json& value) {
  // dump would put quotes around a string, so strings are taken directly; a number 5 becomes "5".
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  return QString::fromStdString(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Trimmed text form; none when missing, null or blank.
std::optional<QString> cleanText(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  QString text = textForm(*it).trimmed();
  if (text.isEmpty()) return std::nullopt;
  return text;
}

std::optional<QString> normaliseLink(std::optional<QString> text) {
  if (!text) return std::nullopt;
  static const QRegularExpression scheme(QStringLiteral("^[a-z][a-z0-9+.\\-]*:"),
                                         QRegularExpression::CaseInsensitiveOption);
  QString link = *text;
  if (!scheme.match(link).hasMatch()) link.prepend(QStringLiteral("https://"));
  // Strict mode refuses a malformed link where the tolerant mode would mend it. The text is
  // returned, not the parsed URL, so the link keeps its spelling.
  const QUrl url(link, QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
  return link;
}

// Only JSON true is true: "true" as a string or 1 is not.
bool strictTrue(const json& object, const char* name) {
  auto it = object.find(name);
  // The type is tested before get<bool>, which throws on anything but a boolean.
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

QString textOr(const json& object, const char* name, const QString& fallback) {
  auto it = object.find(name);
  // Unlike strictText, a wrong type takes the fallback and does not fail the object.
  if (it == object.end() || !it->is_string()) return fallback;
  return QString::fromStdString(it->get<std::string>());
}

}  // namespace

std::optional<AppServer> AppServer::fromJson(const json& object) {
  if (!object.is_object()) return std::nullopt;
  auto id = object.find("id");
  // The id is the only member a server must have, and 1.0 does not count as an integer. The others
  // fall back, so a server without a name is still listed.
  if (id == object.end() || !id->is_number_integer()) return std::nullopt;
  AppServer s;
  s.id = id->get<qint64>();
  s.name = textOr(object, "name", QString());
  s.country = textOr(object, "country", QString());
  s.flag = textOr(object, "flag", s.flag);
  s.free = strictTrue(object, "free");
  s.locked = strictTrue(object, "locked");
  return s;
}

std::optional<AppServerList> readAppServerList(const QByteArray& body) {
  const std::optional<json> reply = readJsonObject(body);
  if (!reply) return std::nullopt;
  const auto current = reply->find("current");
  const auto servers = reply->find("servers");
  // Both members are checked before either is read, so one of the wrong type refuses the whole
  // reply. Missing or null is accepted for each.
  const bool readable =
      (current == reply->end() || current->is_null() || current->is_number_integer()) &&
      (servers == reply->end() || servers->is_null() || servers->is_array());
  if (!readable) return std::nullopt;
  AppServerList list;
  if (current != reply->end() && !current->is_null()) list.current = current->get<qint64>();
  if (servers != reply->end() && servers->is_array()) {
    for (const json& element : *servers) {
      std::optional<AppServer> server = AppServer::fromJson(element);
      // With a bad third entry out of five, the first two are returned.
      if (!server) break;  // the entries before it stay listed
      list.servers.push_back(std::move(*server));
    }
  }
  return list;
}

QString OrvuPackage::tier() const {
  const QString lower = name.toLower();
  // The order decides when a name holds several words: "Gold Diamond" is Diamond.
  if (lower.contains(QStringLiteral("diamond"))) return QStringLiteral("Diamond");
  if (lower.contains(QStringLiteral("gold"))) return QStringLiteral("Gold");
  // Takes any run of l and i after the s, so "sliver" and "siilver" count as Silver too.
  static const QRegularExpression silver(QStringLiteral("s[li]+ver"));
  if (silver.match(lower).hasMatch()) return QStringLiteral("Silver");
  return name;
}

// Looks at the name and not at tier(), so "Gold Diamond" is popular although its tier is Diamond.
bool OrvuPackage::popular() const { return name.toLower().contains(QStringLiteral("gold")); }

std::optional<OrvuPackage> OrvuPackage::fromJson(const json& object) {
  if (!object.is_object()) return std::nullopt;
  auto id = object.find("id");
  // Checked apart, because strictInteger would read a missing or null id as 0.
  if (id == object.end() || id->is_null()) return std::nullopt;
  const auto idValue = strictInteger(object, "id", 0);
  const auto name = strictText(object, "name");
  // A category that is not text refuses the package, though its value is not kept.
  const auto category = strictText(object, "category");
  const auto price = strictInteger(object, "priceMmk", 0);
  const auto gb = strictInteger(object, "gb", 0);
  const auto days = strictInteger(object, "days", 0);
  // These test whether a value was read, not the value: a price of 0 passes.
  if (!idValue || !name || !category || !price || !gb || !days) return std::nullopt;
  // The values are matched by position, so their order must follow the struct's.
  return OrvuPackage{*idValue, *name, *price, *gb, *days};
}

std::optional<PayAccount> PayAccount::fromJson(const json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto phone = strictText(object, "phone");
  const auto name = strictText(object, "name");
  const auto note = strictText(object, "note");
  if (!phone || !name || !note) return std::nullopt;
  return PayAccount{*phone, *name, *note};
}

std::optional<PackageOffer> readPackageOffer(const QByteArray& body) {
  const std::optional<json> reply = readJsonObject(body);
  if (!reply) return std::nullopt;
  PackageOffer offer;

  auto packages = reply->find("packages");
  if (packages != reply->end() && !packages->is_null()) {
    // Only a present, non-null value of another type is refused; without "packages" the offer has
    // an empty list.
    if (!packages->is_array()) return std::nullopt;
    for (const json& element : *packages) {
      std::optional<OrvuPackage> package = OrvuPackage::fromJson(element);
      // One unreadable package refuses the whole offer, so callers never get part of the list.
      if (!package) return std::nullopt;
      offer.packages.push_back(std::move(*package));
    }
  }

  auto accounts = reply->find("payAccounts");
  if (accounts != reply->end() && !accounts->is_null()) {
    if (!accounts->is_object()) return std::nullopt;
    // The accounts come as an object, and each member's name becomes the key of its account.
    for (auto it = accounts->begin(); it != accounts->end(); ++it) {
      std::optional<PayAccount> account = PayAccount::fromJson(it.value());
      if (!account) return std::nullopt;
      offer.payAccounts.insert(QString::fromStdString(it.key()), *account);
    }
  }
  return offer;
}

SlipResult readSlipReply(int status, const QByteArray& body) {
  // An empty body is read as {}: with status 200 it gives a result that is not ok and has no
  // message, where unreadable text gives networkError.
  std::optional<json> reply =
      body.isEmpty() ? std::optional<json>(json::object()) : readJsonObject(body);
  if (!reply) return SlipResult::networkError();
  std::optional<QString> message;
  auto it = reply->find("message");
  if (it != reply->end() && !it->is_null()) {
    // A message that is not text makes the reply unreadable, even next to "ok": true.
    if (!it->is_string()) return SlipResult::networkError();
    message = QString::fromStdString(it->get<std::string>());
  }
  auto isTrue = [&](const char* name) {
    auto member = reply->find(name);
    return member != reply->end() && member->is_boolean() && member->get<bool>();
  };
  // Success needs both the status and the flag: "ok": true with status 500 is not ok. The warning
  // is taken whatever the status.
  return SlipResult{status == 200 && isTrue("ok"), message, isTrue("warn")};
}

std::optional<InboxItem> InboxItem::tryParse(const json& object, const QDateTime& now) {
  if (!object.is_object()) return std::nullopt;
  auto id = object.find("id");
  // The id only has to be there as an integer; the item does not keep it.
  if (id == object.end() || !id->is_number_integer()) return std::nullopt;

  // Unlike cleanText, this keeps surrounding spaces and reads missing or null as an empty text.
  auto plain = [&](const char* name) {
    auto it = object.find(name);
    return it == object.end() || it->is_null() ? QString() : textForm(*it);
  };
  InboxItem item;
  item.title = plain("title");
  item.body = plain("body");
  item.titleEn = cleanText(object, "titleEn");
  item.bodyEn = cleanText(object, "bodyEn");
  item.linkLabel = cleanText(object, "linkLabel");
  item.linkLabelEn = cleanText(object, "linkLabelEn");
  item.lang = cleanText(object, "lang").value_or(QStringLiteral("my"));
  // A link that cannot be used is dropped, and the item stays without it.
  item.link = normaliseLink(cleanText(object, "link"));
  auto kind = object.find("kind");
  if (kind != object.end() && !kind->is_null()) item.kind = textForm(*kind);
  auto readAt = object.find("readAt");
  // Presence alone decides: whatever non-null value "readAt" has, the item counts as read.
  item.read = readAt != object.end() && !readAt->is_null();

  // Stands when "createdAt" is missing, null or not an ISO time. A valid one is turned into local
  // time: 10:00Z becomes 16:30 at UTC+6:30.
  item.createdAt = now;
  auto created = object.find("createdAt");
  if (created != object.end() && !created->is_null()) {
    const QDateTime parsed = QDateTime::fromString(textForm(*created), Qt::ISODateWithMs);
    if (parsed.isValid()) item.createdAt = parsed.toLocalTime();
  }
  return item;
}

QString InboxItem::shownTitle() const {
  // English needs both lang "en" and an English title. An "en" item without one, and an item with
  // lang "both", show the plain title; body and link label follow the same rule.
  return lang == QLatin1String("en") && titleEn ? *titleEn : title;
}

QString InboxItem::shownBody() const {
  return lang == QLatin1String("en") && bodyEn ? *bodyEn : body;
}

std::optional<QString> InboxItem::shownLinkLabel() const {
  return lang == QLatin1String("en") && linkLabelEn ? linkLabelEn : linkLabel;
}

// An item marked "both" but without an English body does not count as bilingual.
bool InboxItem::isBilingual() const { return lang == QLatin1String("both") && bodyEn.has_value(); }

QString withSubscriptionQuery(const QString& url, bool both) {
  // URLs without "/sub/" come back unchanged.
  if (!url.contains(u"/sub/")) return url;
  QString out = url;
  // With both set, "/sub/a" becomes "/sub/a?both=1&h1=1". A parameter already present is left as
  // it is, so a second pass changes nothing.
  if (both && !out.contains(u"both=")) out += out.contains(u'?') ? u"&both=1" : u"?both=1";
  // The "?" is looked for again, because the line above may have just added it.
  if (!out.contains(u"h1=")) out += out.contains(u'?') ? u"&h1=1" : u"?h1=1";
  return out;
}

}  // namespace orvu
