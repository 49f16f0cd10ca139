#include "ui/app_model.h"

#include <QDesktopServices>
#include <QUrl>
#include <QCoroTask>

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

AppModel::AppModel(VpnController& controller, InboxService& inbox, AppSettings settings,
                   QObject* parent)
    : QObject(parent),
      m_controller(controller),
      m_inbox(inbox),
      m_settings(std::move(settings)),
      m_openUrl([](const QString& url) { return QDesktopServices::openUrl(QUrl(url)); }) {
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

}  // namespace orvu
