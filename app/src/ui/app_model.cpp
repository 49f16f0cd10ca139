#include "ui/app_model.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QJSEngine>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QCoroTask>
#include <exception>

#include "services/advanced_settings.h"

#include "i18n/lang.h"
#include "ui/display.h"

namespace orvu {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

QString statusName(VpnStatus status) { return qs(std::string(name(status))); }

QString warpModeLabel(WarpMode mode) {
  switch (mode) {
    case WarpMode::detour: return QStringLiteral("detour");
    case WarpMode::full: return QStringLiteral("full");
    case WarpMode::off: break;
  }
  return QStringLiteral("off");
}

// Starts a task without waiting for it: a dropped task runs on to its end.
template <typename T>
void detach(QCoro::Task<T>&&) {}

}  // namespace

bool PanelGroup::allLocked() const {
  return std::all_of(servers.begin(), servers.end(), [](const AppServer& s) { return s.locked; });
}

bool PanelGroup::hasCurrent(std::optional<qint64> current) const {
  return current && std::any_of(servers.begin(), servers.end(),
                                [&](const AppServer& s) { return s.id == *current; });
}

PanelLayout layoutPanel(const std::vector<AppServer>& servers) {
  PanelLayout out;
  for (const AppServer& s : servers) {
    if (s.free) {
      out.free.push_back(s);
      continue;
    }
    const QString country = s.country.isEmpty() ? s.name : s.country;
    auto it = std::find_if(out.groups.begin(), out.groups.end(),
                           [&](const PanelGroup& g) { return g.country == country; });
    if (it == out.groups.end()) {
      out.groups.push_back(PanelGroup{country, {}});
      it = out.groups.end() - 1;
    }
    it->servers.push_back(s);
  }
  return out;
}

AppModel::AppModel(VpnController& controller, InboxService& inbox, PushService& push,
                   Preferences& prefs, AppSettings settings, QObject* parent)
    : QObject(parent),
      m_controller(controller),
      m_inbox(inbox),
      m_push(push),
      m_prefs(prefs),
      m_settings(std::move(settings)),
      m_openUrl([](const QString& url) { return QDesktopServices::openUrl(QUrl(url)); }),
      m_launch([this](const QString& url, LaunchMode mode) {
        return mode != LaunchMode::inAppBrowserView && m_openUrl && m_openUrl(url);
      }) {
  connect(&m_controller, &VpnController::changed, this, &AppModel::refresh);
  connect(&Lang::I(), &Lang::languageChanged, this, &AppModel::refresh);
  connect(&m_inbox, &InboxService::unreadChanged, this, [this](int unread) {
    if (unread == m_unread) return;
    m_unread = unread;
    emit unreadChanged();
  });
  m_unread = m_inbox.unread();
  refresh();
}

QString AppModel::unreadBadgeText() const { return qs(unreadBadge(m_unread)); }

QVariantMap AppModel::serverMap(const VpnServer& s, bool selected) const {
  return {{"id", qs(s.id)},
          {"name", qs(s.name)},
          {"flag", qs(s.flag)},
          {"protocol", qs(std::string(name(s.protocol)))},
          {"protocolLabel", qs(orvu::protocolLabel(s.protocol))},
          {"latencyLabel", qs(latencyLabel(s.latencyMs))},
          {"level", s.signalLevel()},
          {"color", qs(signalColorHex(s.latencyMs))},
          {"selected", selected}};
}

QVariantMap AppModel::panelRow(const AppServer& s) const {
  const std::optional<qint64> current = m_controller.currentAppServerId();
  return {{"id", s.id},
          {"name", s.name},
          {"flag", s.flag},
          {"country", s.country},
          {"countryLabel", s.country.isEmpty() ? QStringLiteral("VLESS") : s.country},
          {"free", s.free},
          {"locked", s.locked},
          {"current", current && *current == s.id}};
}

void AppModel::refresh() {
  const VpnController& c = m_controller;
  const VpnStatus status = c.status();
  const std::vector<VpnServer> offered = c.serversForProtocol();

  Scalars next;
  next.loading = c.loading();
  next.hasKeys = c.hasKeys();
  next.keyExpired = c.keyExpired();
  next.showRenewBanner = c.showRenewBanner();
  next.renewText = c.remindText() ? qs(withoutStars(c.remindText()->toStdString())) : QString();
  next.protocol = qs(std::string(name(c.protocol())));
  next.protocolLabel = qs(orvu::protocolLabel(c.protocol()));
  next.hasServersForProtocol = !offered.empty();
  next.status = statusName(status);
  next.livePingMs = c.livePingMs();
  next.fragment = c.fragment();
  next.warpMode = warpModeLabel(c.warpMode());
  next.connectedFlag = c.connectedFlag();
  next.connectedCountryLabel = c.connectedCountryLabel().value_or(QString());
  next.autoFastest = c.autoFastest();
  next.hasOrvuSub = c.hasOrvuSub();
  next.appServersLoading = c.appServersLoading();
  next.showPanel = next.hasOrvuSub && !c.appServers().empty();
  next.autoConnectWifi = c.autoConnectWifi();
  next.killSwitch = c.killSwitch();
  next.blockEngaged = c.blockEngaged();
  next.warpBusy = c.warpBusy();
  next.warpRegistered = c.warpRegistered();
  next.warpLicense = c.warpLicense();
  next.warpCleanIp = c.warpCleanIp();
  const VpnKey* key = c.selectedKey();
  if (std::optional<QString> title = c.subName())
    next.accountName = *title;
  else if (c.hasKeys())
    next.accountName = key ? qs(key->name) : QStringLiteral("Orvu VPN");
  else
    next.accountName = Lang::I().t(QStringLiteral("account.guest"));
  next.hasSubInfo = c.hasSubInfo();
  next.accountPlanLine = next.hasSubInfo ? QStringLiteral("Orvu VPN · Premium") : QStringLiteral("Orvu VPN");
  next.subUsedGbLabel = c.subUsedGbLabel();
  next.subTotalGbLabel = c.subTotalGbLabel();
  next.subFraction = c.subFraction();
  if (std::optional<QDateTime> expiry = c.subExpiry()) {
    const QDate date = expiry->toLocalTime().date();
    next.subExpiryText = qs(shortDate(date.day(), date.month(), date.year()));
  }
  if (std::optional<qint64> days = c.subDaysLeft()) {
    next.hasSubDaysLeft = true;
    next.subDaysLeft = static_cast<int>(*days);
  }
  next.keyCount = static_cast<int>(c.keys().size());
  if (!(next == m_state)) {
    m_state = std::move(next);
    ++m_emitted.state;
    emit stateChanged();
  }

  const bool connected = status == VpnStatus::connected;
  QString data = connected ? c.sessionDataLabel() : QStringLiteral("—");
  QString time = connected ? c.sessionDuration() : QStringLiteral("—");
  if (data != m_statsData || time != m_statsTime) {
    m_statsData = std::move(data);
    m_statsTime = std::move(time);
    ++m_emitted.stats;
    emit statsChanged();
  }

  const std::optional<VpnServer>& sel = c.selectedServer();
  QVariant selected = sel ? QVariant(serverMap(*sel, true)) : QVariant();
  if (selected != m_selectedServer) {
    m_selectedServer = std::move(selected);
    ++m_emitted.selectedServer;
    emit selectedServerChanged();
  }

  const VpnKey* selectedKey = c.selectedKey();
  const QString fallbackName = Lang::I().t(QStringLiteral("keys.defaultName"));
  QVariantList keyRows;
  keyRows.reserve(static_cast<qsizetype>(c.keys().size()));
  for (const VpnKey& key : c.keys()) {
    const VpnServer* rep = representativeServer(key, c.protocol());
    keyRows.append(QVariantMap{
        {"id", qs(key.id)},
        {"displayName", qs(keyDisplayName(key, c.protocol(), fallbackName.toStdString()))},
        {"protocolLabel", qs(orvu::protocolLabel(key.protocol))},
        {"expired", c.keyIsExpired(key)},
        {"latencyLabel", qs(latencyLabel(rep ? rep->latencyMs : std::nullopt))},
        {"hasServer", rep != nullptr},
        {"level", rep ? rep->signalLevel() : 0},
        {"color", qs(signalColorHex(rep ? rep->latencyMs : std::nullopt))},
        {"selected", !c.autoFastest() && selectedKey && selectedKey->id == key.id}});
  }
  if (keyRows != m_keyRows) {
    m_keyRows = std::move(keyRows);
    ++m_emitted.keyRows;
    emit keyRowsChanged();
  }

  QVariantList serverRows;
  serverRows.reserve(static_cast<qsizetype>(offered.size()));
  for (const VpnServer& s : offered)
    serverRows.append(serverMap(s, !c.autoFastest() && sel && sel->id == s.id));
  if (serverRows != m_serverRows) {
    m_serverRows = std::move(serverRows);
    ++m_emitted.serverRows;
    emit serverRowsChanged();
  }

  const PanelLayout layout = layoutPanel(c.appServers());
  const std::optional<qint64> current = c.currentAppServerId();
  QVariantList free, groups;
  for (const AppServer& s : layout.free) free.append(panelRow(s));
  for (const PanelGroup& g : layout.groups) {
    QVariantList rows;
    QString currentName;
    for (const AppServer& s : g.servers) {
      rows.append(panelRow(s));
      if (current && s.id == *current) currentName = s.name;
    }
    groups.append(QVariantMap{{"country", g.country},
                              {"flag", g.servers.front().flag},
                              {"single", g.servers.size() == 1},
                              {"servers", rows},
                              {"allLocked", g.allLocked()},
                              {"hasCurrent", g.hasCurrent(current)},
                              {"currentName", currentName},
                              {"countLabel", QString::number(g.servers.size()) + " servers"}});
  }
  if (free != m_freeServers || groups != m_premiumGroups) {
    m_freeServers = std::move(free);
    m_premiumGroups = std::move(groups);
    ++m_emitted.panel;
    emit panelChanged();
  }
}

QString AppModel::countryCode(const QString& flag) const {
  return qs(countryCodeFromFlagEmoji(flag.toStdString()).value_or(std::string()));
}

double AppModel::columnWidth(double windowWidth) const {
  return wideScreenColumnWidth(windowWidth);
}

void AppModel::callBack(const QPointer<QObject>& owner, QJSValue done, const QJSValueList& args) {
  if (owner && done.isCallable()) done.call(args);
}

void AppModel::callBackWith(const QPointer<QObject>& owner, QJSValue done, const QVariant& value) {
  if (!owner || !done.isCallable()) return;
  QJSEngine* engine = qjsEngine(owner.data());
  done.call({engine ? engine->toScriptValue(value) : QJSValue()});
}

void AppModel::toggle() { detach(m_controller.toggle()); }

void AppModel::switchProtocol(const QString& protocol) {
  if (std::optional<VpnProtocol> p = vpnProtocolFromName(protocol.toStdString()))
    detach(m_controller.switchProtocol(*p));
}

void AppModel::updateSubscriptions(QObject* owner, QJSValue done) {
  [](AppModel* self, QPointer<QObject> owner, QJSValue done) -> QCoro::Task<> {
    co_await self->m_controller.updateSubscriptions();
    callBack(owner, done);
  }(this, owner, std::move(done));
}

void AppModel::refreshServers(QObject* owner, QJSValue done) {
  [](AppModel* self, QPointer<QObject> owner, QJSValue done) -> QCoro::Task<> {
    co_await self->m_controller.updateSubscriptions();
    if (self->m_controller.orvuSubId()) co_await self->m_controller.fetchAppServers();
    callBack(owner, done);
  }(this, owner, std::move(done));
}

QString AppModel::beginPairing() { return m_controller.beginPairing(); }

bool AppModel::openUrl(const QString& url) {
  const QUrl parsed(url, QUrl::StrictMode);
  if (!parsed.isValid() || parsed.scheme().isEmpty()) return false;
  return m_openUrl && m_openUrl(parsed.toString());
}

void AppModel::selectKey(const QString& id) {
  for (const VpnKey& key : m_controller.keys()) {
    if (key.id == id.toStdString()) {
      detach(m_controller.selectKey(key));
      return;
    }
  }
}

void AppModel::setAutoFastest() { m_controller.setAutoFastest(); }

void AppModel::removeKey(const QString& id) { m_controller.removeKey(id.toStdString()); }

std::optional<VpnServer> AppModel::findOffered(const QString& id) const {
  for (const VpnServer& s : m_controller.serversForProtocol())
    if (s.id == id.toStdString()) return s;
  return std::nullopt;
}

void AppModel::selectServer(const QString& id) {
  if (std::optional<VpnServer> s = findOffered(id)) detach(m_controller.selectServer(*s));
}

void AppModel::removeKeyContaining(const QString& serverId) {
  if (std::optional<VpnServer> s = findOffered(serverId)) m_controller.removeKeyContaining(*s);
}

void AppModel::importFromRaw(const QString& text, QObject* owner, QJSValue done) {
  [](AppModel* self, QString text, QPointer<QObject> owner, QJSValue done) -> QCoro::Task<> {
    const bool ok = co_await self->m_controller.importFromRaw(text);
    callBack(owner, done, {QJSValue(ok), QJSValue(ok && self->m_controller.lastImportExpired())});
  }(this, text, owner, std::move(done));
}

void AppModel::fetchAppServers() { detach(m_controller.fetchAppServers()); }

void AppModel::switchAppServer(qint64 id, QObject* owner, QJSValue done) {
  for (const AppServer& s : m_controller.appServers()) {
    if (s.id != id) continue;
    [](AppModel* self, AppServer server, QPointer<QObject> owner, QJSValue done) -> QCoro::Task<> {
      const QString result = co_await self->m_controller.switchAppServer(server);
      callBack(owner, done, {QJSValue(result)});
    }(this, s, owner, std::move(done));
    return;
  }
}

void AppModel::refreshInbox(QObject* owner, QJSValue done) {
  [](AppModel* self, QPointer<QObject> owner, QJSValue done) -> QCoro::Task<> {
    co_await self->m_inbox.refresh();
    callBack(owner, done);
  }(this, owner, std::move(done));
}

// ---- settings ----

void AppModel::pushOptIn(QObject* owner, QJSValue done) {
  // Answered on a later turn, as a store that must be asked would.
  QTimer::singleShot(0, this, [this, owner = QPointer<QObject>(owner), done]() mutable {
    callBack(owner, done, {QJSValue(m_push.optIn())});
  });
}

void AppModel::setKillSwitch(bool on) { detach(m_controller.setKillSwitch(on)); }

void AppModel::setPushOptIn(bool on) { m_push.setOptIn(on); }

QString AppModel::botLink(const QString& start) const {
  return m_settings.telegramLinkBase + u'/' + m_settings.botUserName + QStringLiteral("?start=") +
         start;
}

QString AppModel::supportLink() const {
  return m_settings.telegramLinkBase + u'/' + m_settings.supportUserName;
}

QString AppModel::inviteLink() const {
  auto encode = [](const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); };
  return m_settings.telegramLinkBase + QStringLiteral("/share/url?url=") +
         encode(m_settings.productSiteBaseUrl + QStringLiteral("/app")) + QStringLiteral("&text=") +
         encode(Lang::I().t(QStringLiteral("account.shareText")));
}

void AppModel::launchLink(const QString& url, QObject* owner, QJSValue done) {
  QTimer::singleShot(0, this, [this, url, owner = QPointer<QObject>(owner), done]() mutable {
    bool opened = false;
    for (LaunchMode mode : {LaunchMode::externalApplication, LaunchMode::platformDefault,
                            LaunchMode::inAppBrowserView}) {
      try {
        opened = m_launch && m_launch(url, mode);
      } catch (const std::exception&) {
        opened = false;
      }
      if (opened) break;
    }
    callBack(owner, done, {QJSValue(opened)});
  });
}

void AppModel::copyText(const QString& text) {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

void AppModel::loadDnsSettings(QObject* owner, QJSValue done) {
  QTimer::singleShot(0, this, [this, owner = QPointer<QObject>(owner), done]() mutable {
    const DnsSettings s = orvu::loadDnsSettings(m_prefs);
    callBackWith(owner, done,
                 QVariantMap{{"remote", s.remote}, {"direct", s.direct}, {"fake", s.fake}});
  });
}

void AppModel::saveDnsSettings(const QString& remote, const QString& direct, bool fake) {
  orvu::saveDnsSettings(m_prefs, remote, direct, fake);
}

void AppModel::loadRoutingSettings(QObject* owner, QJSValue done) {
  QTimer::singleShot(0, this, [this, owner = QPointer<QObject>(owner), done]() mutable {
    const RoutingSettings s = orvu::loadRoutingSettings(m_prefs);
    callBackWith(owner, done,
                 QVariantMap{{"blockAds", s.blockAds},
                             {"bypassLan", s.bypassLan},
                             {"resolveDest", s.resolveDest},
                             {"ipv6", s.ipv6}});
  });
}

void AppModel::saveRoutingSettings(bool blockAds, bool bypassLan, bool resolveDest,
                                   const QString& ipv6) {
  orvu::saveRoutingSettings(m_prefs, {blockAds, bypassLan, resolveDest, ipv6});
}

// ---- WARP ----

void AppModel::setWarpMode(const QString& mode) {
  detach(m_controller.setWarpMode(warpModeFromName(mode.toStdString())));
}

void AppModel::setWarpCleanIp(const QString& text) { detach(m_controller.setWarpCleanIp(text)); }

void AppModel::generateWarp(QObject* owner, QJSValue done) {
  [](AppModel* self, QPointer<QObject> owner, QJSValue done) -> QCoro::Task<> {
    const bool ok = co_await self->m_controller.generateWarp();
    callBack(owner, done, {QJSValue(ok)});
  }(this, owner, std::move(done));
}

void AppModel::applyWarpLicense(const QString& license, QObject* owner, QJSValue done) {
  [](AppModel* self, QString license, QPointer<QObject> owner, QJSValue done) -> QCoro::Task<> {
    const bool ok = co_await self->m_controller.applyWarpLicense(license);
    callBack(owner, done, {QJSValue(ok)});
  }(this, license, owner, std::move(done));
}

// ---- plans and payment ----

namespace {

QVariantMap packageMap(const OrvuPackage& p) {
  return {{"id", p.id},         {"name", p.name}, {"priceMmk", p.priceMmk}, {"gb", p.gb},
          {"days", p.days},     {"tier", p.tier()}, {"popular", p.popular()}};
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
  if (!days.isValid() || days.isNull() || !ok) return std::nullopt;
  return n;
}

QVariant nullable(std::optional<int64_t> value) {
  return value ? QVariant(qint64(*value)) : QVariant::fromValue(nullptr);
}

QVariantMap keyTextMap(const KeyText& k) {
  QVariantMap values;
  if (k.n) values.insert(QString::fromStdString(k.param), QString::number(*k.n));
  return {{"key", QString::fromStdString(k.key)}, {"values", values}};
}

}  // namespace

void AppModel::fetchPackages(QObject* owner, QJSValue done) {
  [](AppModel* self, QPointer<QObject> owner, QJSValue done) -> QCoro::Task<> {
    const std::optional<PackageOffer> offer = co_await self->m_controller.fetchPackages();
    if (!offer) {
      callBackWith(owner, done, QVariant::fromValue(nullptr));
      co_return;
    }
    QVariantList packages;
    for (const OrvuPackage& p : offer->packages) packages.append(packageMap(p));
    QVariantMap accounts;
    for (auto it = offer->payAccounts.cbegin(); it != offer->payAccounts.cend(); ++it)
      accounts.insert(it.key(), QVariantMap{{"phone", it->phone}, {"name", it->name}, {"note", it->note}});
    callBackWith(owner, done, QVariantMap{{"packages", packages}, {"payAccounts", accounts}});
  }(this, owner, std::move(done));
}

QVariantList AppModel::durationChoices(const QVariantList& packages) const {
  QVariantList out;
  for (int64_t d : orvu::durationChoices(choicesOf(packages))) out.append(qint64(d));
  return out;
}

QVariant AppModel::initialDays(const QVariantList& packages) const {
  return nullable(orvu::initialDays(choicesOf(packages)));
}

QVariant AppModel::defaultPackageFor(const QVariantList& packages, const QVariant& days) const {
  return nullable(orvu::defaultPackageFor(choicesOf(packages), daysOf(days)));
}

QVariantList AppModel::tierPackages(const QVariantList& packages, const QVariant& days) const {
  QVariantList out;
  const std::optional<int64_t> d = daysOf(days);
  if (!d) return out;
  const std::vector<PackageChoice> choices = choicesOf(packages);
  for (const PackageChoice& c : packagesOfDuration(choices, *d)) {
    for (const QVariant& p : packages) {
      if (p.toMap().value("id").toLongLong() == c.id) {
        out.append(p);
        break;
      }
    }
  }
  return out;
}

QVariantMap AppModel::planLabel(qint64 days) const { return keyTextMap(planLabelKey(days)); }

QVariantList AppModel::features(const QVariantMap& package) const {
  QVariantList out;
  for (const KeyText& k : packageFeatures(package.value("tier").toString().toStdString(),
                                          package.value("gb").toLongLong(),
                                          package.value("days").toLongLong()))
    out.append(keyTextMap(k));
  return out;
}

QString AppModel::priceText(qint64 mmk) const { return qs(orvu::priceText(mmk)); }

QString AppModel::methodLabel(const QString& method) const {
  return qs(orvu::methodLabel(method.toStdString()));
}

QString AppModel::stripFirstWord(const QString& text) const {
  return qs(orvu::stripFirstWord(text.toStdString()));
}

QString AppModel::tierColor(const QString& tier) const { return qs(tierColorHex(tier.toStdString())); }

QVariantMap AppModel::readSlip(const QVariant& fileUrl) const {
  const QUrl url = fileUrl.toUrl();
  const QString path = url.isLocalFile() ? url.toLocalFile() : fileUrl.toString();
  QFile file(path);
  QVariantMap failed{{"ok", false}, {"dataUrl", QString()}};
  if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) return failed;
  if (file.size() > kMaxSlipBytes) return failed;
  const QByteArray bytes = file.read(kMaxSlipBytes + 1);
  if (bytes.isEmpty() || bytes.size() > kMaxSlipBytes || file.error() != QFile::NoError) return failed;
  return {{"ok", true},
          {"dataUrl", QStringLiteral("data:image/jpeg;base64,") + QString::fromLatin1(bytes.toBase64())}};
}

void AppModel::buySlip(const QString& dataUrl, const QString& method, qint64 packageId,
                       QObject* owner, QJSValue done) {
  [](AppModel* self, QString dataUrl, QString method, qint64 packageId, QPointer<QObject> owner,
     QJSValue done) -> QCoro::Task<> {
    const SlipResult r = co_await self->m_controller.buySlip(dataUrl, method, packageId);
    callBackWith(owner, done,
                 QVariantMap{{"ok", r.ok},
                             {"warn", r.warn.value_or(false)},
                             {"message", r.message.value_or(QString())}});
  }(this, dataUrl, method, packageId, owner, std::move(done));
}

// ---- inbox ----

QVariantList AppModel::inboxItems() const {
  QVariantList out;
  for (const InboxItem& item : m_inbox.items()) {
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

QVariantMap AppModel::when(double createdAtMs) const {
  const QDateTime created = QDateTime::fromMSecsSinceEpoch(qint64(createdAtMs)).toLocalTime();
  const QDate date = created.date();
  const AgeText age = ageText(created.secsTo(m_now()), date.day(), date.month());
  QVariantMap values;
  if (!age.key.empty()) values.insert(QStringLiteral("n"), QString::number(age.n));
  return {{"key", qs(age.key)}, {"values", values}, {"text", qs(age.text)}};
}

void AppModel::openInbox(QObject* owner, QJSValue done) {
  [](AppModel* self, QPointer<QObject> owner, QJSValue done) -> QCoro::Task<> {
    co_await self->m_inbox.refresh();
    co_await self->m_inbox.markRead();
    callBack(owner, done);
  }(this, owner, std::move(done));
}

}  // namespace orvu
