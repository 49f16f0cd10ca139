/*
 * Turns the state of the controllers and the inbox into plain values and QVariant maps that QML
 * can bind to. refresh() runs when keys, provider or language change, rebuilds the card values and
 * the panel rows, and signals only the half that differs from the stored copy. Calls that wait on
 * the provider or the inbox run as coroutines and hand their result to a JS callback together with
 * its owner. The package helpers keep no state: QML passes the fetched package list back in, and
 * it is converted for the plan functions and back.
 */
#include "ui/provider_model.h"

#include <QFile>
#include <QUrl>

#include "services/lang.h"
#include "core/display.h"
#include "ui/screen_support.h"

namespace orvu {

// True for an empty group too, as all_of is, but layoutPanel() makes a group only together with
// its first server.
bool PanelGroup::allLocked() const {
  return std::all_of(servers.begin(), servers.end(), [](const AppServer& s) { return s.locked; });
}

bool PanelGroup::hasCurrent(std::optional<qint64> current) const {
  return current && std::any_of(servers.begin(), servers.end(),
                                [&](const AppServer& s) { return s.id == *current; });
}

// Input order is kept within the free list, the groups and each group. Servers DE, a free one, FR,
// DE give one free server and the groups DE (2 servers) and FR (1).
PanelLayout layoutPanel(const std::vector<AppServer>& servers) {
  PanelLayout out;
  for (const AppServer& s : servers) {
    if (s.free) {
      out.free.push_back(s);
      continue;
    }
    // A server without a country is grouped under its name, so it usually stands alone, but it
    // joins an existing group whose key is the same text.
    const QString country = s.country.isEmpty() ? s.name : s.country;
    auto it = std::find_if(out.groups.begin(), out.groups.end(),
                           [&](const PanelGroup& g) { return g.country == country; });
    if (it == out.groups.end()) {
      out.groups.push_back(PanelGroup{country, {}});
      // push_back() may move the vector's storage and invalidate iterators, so `it` is taken again
      // from the new end.
      it = out.groups.end() - 1;
    }
    it->servers.push_back(s);
  }
  return out;
}

ProviderModel::ProviderModel(VpnController& controller, InboxService& inbox, AppSettings settings,
                             QObject* parent)
    : QObject(parent), m_controller(controller), m_inbox(inbox), m_settings(std::move(settings)) {
  connect(&m_controller.keys(), &KeysController::changed, this, &ProviderModel::refresh);
  connect(&m_controller.provider(), &ProviderController::changed, this, &ProviderModel::refresh);
  // The guest name is stored already translated, so a language change has to rebuild it.
  connect(&Lang::I(), &Lang::languageChanged, this, &ProviderModel::refresh);
  connect(&m_inbox, &InboxService::unreadChanged, this, [this](int unread) {
    if (unread == m_unread) return;
    m_unread = unread;
    emit unreadChanged();
  });
  // The signal only reports later changes, so the starting count is read directly.
  m_unread = m_inbox.unread();
  refresh();
}

QString ProviderModel::unreadBadgeText() const { return qs(unreadBadge(m_unread)); }

// One server as QML reads it, used for both free and grouped rows. With no current server known,
// `current` is false on every row.
QVariantMap ProviderModel::panelRow(const AppServer& s) const {
  const std::optional<qint64> current = m_controller.provider().currentAppServerId();
  return {{"id", s.id},
          {"name", s.name},
          {"flag", s.flag},
          {"country", s.country},
          {"countryLabel", s.country.isEmpty() ? QStringLiteral("VLESS") : s.country},
          {"free", s.free},
          {"locked", s.locked},
          {"current", current && *current == s.id}};
}

void ProviderModel::refresh() {
  const KeysController& c = m_controller.keys();
  const ProviderController& p = m_controller.provider();
  // Starts from the defaults, so an expiry or day count that has gone away becomes "" or false
  // instead of keeping its previous value.
  Scalars next;
  next.hasOrvuSub = c.hasOrvuSub();
  next.appServersLoading = p.appServersLoading();
  next.showPanel = next.hasOrvuSub && !p.appServers().empty();
  const VpnKey* key = c.selectedKey();
  // First match wins: the subscription's name, the selected key's name, a fixed name when there
  // are keys but none is selected, and the translated guest name when there are no keys.
  if (std::optional<QString> title = c.subName())
    next.accountName = *title;
  else if (c.hasKeys())
    next.accountName = key ? qs(key->name) : QStringLiteral("Orvu VPN");
  else
    next.accountName = Lang::I().t(QStringLiteral("account.guest"));
  next.hasSubInfo = c.hasSubInfo();
  next.accountPlanLine =
      next.hasSubInfo ? QStringLiteral("Orvu VPN · Premium") : QStringLiteral("Orvu VPN");
  next.subUsedGbLabel = qs(usedGbLabel(c.subUsedBytes().value_or(0)));
  next.subTotalGbLabel = qs(totalGbLabel(c.hasSubInfo() ? c.subTotalBytes() : std::nullopt));
  next.subFraction = c.subFraction();
  if (std::optional<QDateTime> expiry = c.subExpiry()) {
    // The day is taken in local time: an expiry at 20:00 UTC shows as the next day at UTC+6:30.
    const QDate date = expiry->toLocalTime().date();
    next.subExpiryText = qs(shortDate(date.day(), date.month(), date.year()));
  }
  if (std::optional<qint64> days = c.subDaysLeft()) {
    // The flag tells 0 days left apart from an unknown number, since subDaysLeft is 0 in both
    // cases.
    next.hasSubDaysLeft = true;
    next.subDaysLeft = static_cast<int>(*days);
  }
  if (!(next == m_state)) {
    // Stored before the signal, because slots and bindings read the getters while it is being
    // emitted.
    m_state = std::move(next);
    emit changed();
  }

  const PanelLayout layout = layoutPanel(p.appServers());
  const std::optional<qint64> current = p.currentAppServerId();
  QVariantList free, groups;
  for (const AppServer& s : layout.free) free.append(panelRow(s));
  for (const PanelGroup& g : layout.groups) {
    QVariantList rows;
    QString currentName;
    for (const AppServer& s : g.servers) {
      rows.append(panelRow(s));
      // Stays "" unless the current server is in this group, in step with hasCurrent.
      if (current && s.id == *current) currentName = s.name;
    }
    // front() relies on each group having at least one server, which layoutPanel() ensures.
    groups.append(QVariantMap{{"country", g.country},
                              {"flag", g.servers.front().flag},
                              {"single", g.servers.size() == 1},
                              {"servers", rows},
                              {"allLocked", g.allLocked()},
                              {"hasCurrent", g.hasCurrent(current)},
                              {"currentName", currentName},
                              {"countLabel", QString::number(g.servers.size()) + " servers"}});
  }
  // Compares the full lists by value, so a refresh that changes nothing in the panel does not make
  // QML rebuild its rows.
  if (free != m_freeServers || groups != m_premiumGroups) {
    m_freeServers = std::move(free);
    m_premiumGroups = std::move(groups);
    emit panelChanged();
  }
}

// ---- the servers panel ----

void ProviderModel::fetchAppServers() { detach(m_controller.provider().fetchAppServers()); }

void ProviderModel::switchAppServer(qint64 id, QObject* owner, QJSValue done) {
  for (const AppServer& s : m_controller.provider().appServers()) {
    if (s.id != id) continue;
    // The lambda captures nothing: parameters are copied into the coroutine's frame, while
    // captures would die with the lambda object at the first suspension. The server is a copy too,
    // as the provider's list may be replaced during the wait. The other coroutines here follow the
    // same pattern.
    [](ProviderModel* self, AppServer server, QPointer<QObject> owner,
       QJSValue done) -> QCoro::Task<> {
      const QString result = co_await self->m_controller.switchAppServer(server);
      callBack(owner, done, {QJSValue(result)});
    }(this, s, owner, std::move(done));
    return;
  }
}

void ProviderModel::refreshServers(QObject* owner, QJSValue done) {
  [](ProviderModel* self, QPointer<QObject> owner, QJSValue done) -> QCoro::Task<> {
    // Awaited first because the update may add or remove the subscription that the next check
    // looks for. `done` is called whether or not the server list is fetched.
    co_await self->m_controller.keys().updateSubscriptions();
    if (self->m_controller.keys().orvuSubId())
      co_await self->m_controller.provider().fetchAppServers();
    callBack(owner, done);
  }(this, owner, std::move(done));
}

// ---- links to the provider ----

QString ProviderModel::botLink(const QString& start) const {
  return m_settings.telegramLinkBase + u'/' + m_settings.botUserName + QStringLiteral("?start=") +
         start;
}

QString ProviderModel::supportLink() const {
  return m_settings.telegramLinkBase + u'/' + m_settings.supportUserName;
}

QString ProviderModel::inviteLink() const {
  // Both values sit inside another URL's query, so their own separators must be escaped: "a/b&c"
  // becomes "a%2Fb%26c". The encoded result is pure ASCII, which makes fromLatin1() exact.
  auto encode = [](const QString& text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
  };
  return m_settings.telegramLinkBase + QStringLiteral("/share/url?url=") +
         encode(m_settings.productSiteBaseUrl + QStringLiteral("/app")) + QStringLiteral("&text=") +
         encode(Lang::I().t(QStringLiteral("account.shareText")));
}

// ---- plans and payment ----

namespace {

// These key names are a contract with choicesOf(), features() and tierPackages(). A renamed key
// would not fail there but read as 0, false or "".
QVariantMap packageMap(const OrvuPackage& p) {
  return {{"id", p.id},     {"name", p.name},   {"priceMmk", p.priceMmk}, {"gb", p.gb},
          {"days", p.days}, {"tier", p.tier()}, {"popular", p.popular()}};
}

std::vector<PackageChoice> choicesOf(const QVariantList& packages) {
  std::vector<PackageChoice> out;
  for (const QVariant& v : packages) {
    const QVariantMap m = v.toMap();
    out.push_back({m.value("id").toLongLong(), m.value("priceMmk").toLongLong(),
                   m.value("days").toLongLong(), m.value("popular").toBool()});
  }
  return out;
}

std::optional<int64_t> daysOf(const QVariant& days) {
  bool ok = false;
  const qint64 n = days.toLongLong(&ok);
  // A typed but null variant converts to 0 with ok set, so ok alone is not enough. A real 0 is
  // kept as a value.
  if (!days.isValid() || days.isNull() || !ok) return std::nullopt;
  return n;
}

QVariant nullable(std::optional<int64_t> value) {
  // fromValue(nullptr) arrives in QML as null, where an empty QVariant would be undefined. The
  // qint64 cast is needed where int64_t is long, a type QVariant has no constructor for.
  return value ? QVariant(qint64(*value)) : QVariant::fromValue(nullptr);
}

QVariantMap keyTextMap(const KeyText& k) {
  QVariantMap values;
  // A text without a number gets an empty `values` map. With param "n" and number 30 it is {"n":
  // "30"}.
  if (k.n) values.insert(QString::fromStdString(k.param), QString::number(*k.n));
  return {{"key", QString::fromStdString(k.key)}, {"values", values}};
}

}  // namespace

void ProviderModel::fetchPackages(QObject* owner, QJSValue done) {
  [](ProviderModel* self, QPointer<QObject> owner, QJSValue done) -> QCoro::Task<> {
    const std::optional<PackageOffer> offer =
        co_await self->m_controller.provider().fetchPackages();
    if (!offer) {
      callBackWith(owner, done, QVariant::fromValue(nullptr));
      co_return;
    }
    QVariantList packages;
    for (const OrvuPackage& p : offer->packages) packages.append(packageMap(p));
    QVariantMap accounts;
    for (auto it = offer->payAccounts.cbegin(); it != offer->payAccounts.cend(); ++it)
      accounts.insert(it.key(),
                      QVariantMap{{"phone", it->phone}, {"name", it->name}, {"note", it->note}});
    callBackWith(owner, done, QVariantMap{{"packages", packages}, {"payAccounts", accounts}});
  }(this, owner, std::move(done));
}

QVariantList ProviderModel::durationChoices(const QVariantList& packages) const {
  QVariantList out;
  // The orvu:: prefix reaches the free function, which the method of the same name hides.
  for (int64_t d : orvu::durationChoices(choicesOf(packages))) out.append(qint64(d));
  return out;
}

QVariant ProviderModel::initialDays(const QVariantList& packages) const {
  return nullable(orvu::initialDays(choicesOf(packages)));
}

QVariant ProviderModel::defaultPackageFor(const QVariantList& packages,
                                          const QVariant& days) const {
  return nullable(orvu::defaultPackageFor(choicesOf(packages), daysOf(days)));
}

// Returns the caller's own maps, in the order packagesOfDuration() gives, by finding each choice's
// id in the list again. No duration gives an empty list.
QVariantList ProviderModel::tierPackages(const QVariantList& packages, const QVariant& days) const {
  QVariantList out;
  const std::optional<int64_t> d = daysOf(days);
  if (!d) return out;
  const std::vector<PackageChoice> choices = choicesOf(packages);
  for (const PackageChoice& c : packagesOfDuration(choices, *d)) {
    for (const QVariant& p : packages) {
      if (p.toMap().value("id").toLongLong() == c.id) {
        out.append(p);
        // One row per choice: the first package with the id is taken.
        break;
      }
    }
  }
  return out;
}

QVariantMap ProviderModel::planLabel(qint64 days) const { return keyTextMap(planLabelKey(days)); }

QVariantList ProviderModel::features(const QVariantMap& package) const {
  QVariantList out;
  for (const KeyText& k :
       packageFeatures(package.value("tier").toString().toStdString(),
                       package.value("gb").toLongLong(), package.value("days").toLongLong()))
    out.append(keyTextMap(k));
  return out;
}

QString ProviderModel::priceText(qint64 mmk) const { return qs(orvu::priceText(mmk)); }

QString ProviderModel::methodLabel(const QString& method) const {
  return qs(orvu::methodLabel(method.toStdString()));
}

QString ProviderModel::stripFirstWord(const QString& text) const {
  return qs(orvu::stripFirstWord(text.toStdString()));
}

QString ProviderModel::tierColor(const QString& tier) const {
  return qs(tierColorHex(tier.toStdString()));
}

QVariantMap ProviderModel::readSlip(const QVariant& fileUrl) const {
  const QUrl url = fileUrl.toUrl();
  // Takes a file URL or a plain path: "/home/slip.jpg" has no file scheme, so its text is used as
  // it stands.
  const QString path = url.isLocalFile() ? url.toLocalFile() : fileUrl.toString();
  QFile file(path);
  QVariantMap failed{{"ok", false}, {"dataUrl", QString()}};
  if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) return failed;
  if (file.size() > kMaxSlipBytes) return failed;
  // Reads at most one byte past the limit, so a file that grew after the size check, or reports no
  // true size, is still caught. Exactly 26,214,400 bytes pass; one more is refused.
  const QByteArray bytes = file.read(kMaxSlipBytes + 1);
  if (bytes.isEmpty() || bytes.size() > kMaxSlipBytes || file.error() != QFile::NoError)
    return failed;
  // Base64 makes 4 characters of every 3 bytes, so the largest slip becomes 34,952,536 characters
  // plus the prefix.
  return {{"ok", true},
          {"dataUrl",
           QStringLiteral("data:image/jpeg;base64,") + QString::fromLatin1(bytes.toBase64())}};
}

void ProviderModel::buySlip(const QString& dataUrl, const QString& method, qint64 packageId,
                            QObject* owner, QJSValue done) {
  // The strings are taken by value, as the caller's references may be gone once the coroutine
  // suspends.
  [](ProviderModel* self, QString dataUrl, QString method, qint64 packageId,
     QPointer<QObject> owner, QJSValue done) -> QCoro::Task<> {
    const SlipResult r = co_await self->m_controller.provider().buySlip(dataUrl, method, packageId);
    callBackWith(owner, done,
                 QVariantMap{{"ok", r.ok},
                             {"warn", r.warn.value_or(false)},
                             {"message", r.message.value_or(QString())}});
  }(this, dataUrl, method, packageId, owner, std::move(done));
}

// ---- the inbox ----

void ProviderModel::refreshInbox(QObject* owner, QJSValue done) {
  [](ProviderModel* self, QPointer<QObject> owner, QJSValue done) -> QCoro::Task<> {
    co_await self->m_inbox.refresh();
    callBack(owner, done);
  }(this, owner, std::move(done));
}

QVariantList ProviderModel::inboxItems() const {
  QVariantList out;
  for (const InboxItem& item : m_inbox.items()) {
    // Optional texts become "", so QML tests for an empty string, not null. The time is a double
    // because JS numbers are, and milliseconds fit one exactly.
    out.append(QVariantMap{{"kind", item.kind},
                           {"title", item.shownTitle()},
                           {"body", item.shownBody()},
                           {"bilingual", item.isBilingual()},
                           {"titleEn", item.titleEn.value_or(QString())},
                           {"bodyEn", item.bodyEn.value_or(QString())},
                           {"link", item.link.value_or(QString())},
                           {"linkLabel", item.shownLinkLabel().value_or(QString())},
                           {"read", item.read},
                           {"createdAt", double(item.createdAt.toMSecsSinceEpoch())}});
  }
  return out;
}

QVariantMap ProviderModel::when(double createdAtMs) const {
  const QDateTime created = QDateTime::fromMSecsSinceEpoch(qint64(createdAtMs)).toLocalTime();
  const QDate date = created.date();
  // The age is in seconds, positive for the past. The local day and month go along for texts that
  // show a date.
  const AgeText age = ageText(created.secsTo(m_now()), date.day(), date.month());
  QVariantMap values;
  // Only a language key takes a number; a fixed text leaves `values` empty.
  if (!age.key.empty()) values.insert(QStringLiteral("n"), QString::number(age.n));
  return {{"key", qs(age.key)}, {"values", values}, {"text", qs(age.text)}};
}

void ProviderModel::openInbox(QObject* owner, QJSValue done) {
  [](ProviderModel* self, QPointer<QObject> owner, QJSValue done) -> QCoro::Task<> {
    co_await self->m_inbox.refresh();
    // Starts only after the refresh has finished, so the two do not overlap, and `done` follows
    // both.
    co_await self->m_inbox.markRead();
    callBack(owner, done);
  }(this, owner, std::move(done));
}

}  // namespace orvu
