/*
 * Turns the provider's server list into rows and country groups for QML, and runs switches and
 * refreshes for it. Changes in the keys or the provider lead to update, which rebuilds everything
 * and signals only the part that differs. Requests return a ticket at once and finish in a
 * coroutine, whose signal carries the same ticket.
 */
#include "ui/server_panel_model.h"

#include <QPointer>
#include <algorithm>

#include "ui/screen_support.h"

namespace orvu {

// True for an empty list as well, but layoutPanel creates a group only together with its first
// server.
bool PanelGroup::allLocked() const {
  return std::all_of(servers.begin(), servers.end(), [](const AppServer& s) { return s.locked; });
}

bool PanelGroup::hasCurrent(std::optional<qint64> current) const {
  return current && std::any_of(servers.begin(), servers.end(),
                                [&](const AppServer& s) { return s.id == *current; });
}

// Keeps the incoming order within groups and between them: Germany, France, Germany gives Germany
// with two servers, then France with one. Free servers go to their own list and never form a
// group.
PanelLayout layoutPanel(const std::vector<AppServer>& servers) {
  PanelLayout out;
  for (const AppServer& s : servers) {
    if (s.free) {
      out.free.push_back(s);
      continue;
    }
    // Servers without a country are grouped by name, so two that share a name share a group.
    const QString country = s.country.isEmpty() ? s.name : s.country;
    auto it = std::find_if(out.groups.begin(), out.groups.end(),
                           [&](const PanelGroup& g) { return g.country == country; });
    if (it == out.groups.end()) {
      out.groups.push_back(PanelGroup{country, {}});
      // push_back may have moved the vector's storage, so the iterator is taken afresh.
      it = out.groups.end() - 1;
    }
    it->servers.push_back(s);
  }
  return out;
}

ServerPanelModel::ServerPanelModel(VpnController& controller, QObject* parent)
    : QObject(parent), m_controller(controller) {
  connect(&m_controller.keys(), &KeysController::changed, this, &ServerPanelModel::update);
  connect(&m_controller.provider(), &ProviderController::changed, this, &ServerPanelModel::update);
  update();
}

QVariantMap ServerPanelModel::panelRow(const AppServer& s) const {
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

void ServerPanelModel::update() {
  const ProviderController& p = m_controller.provider();
  Scalars next;
  next.hasOrvuSub = m_controller.keys().hasOrvuSub();
  next.loading = p.appServersLoading();
  next.showPanel = next.hasOrvuSub && !p.appServers().empty();
  // Compared first, so that an update which alters nothing visible does not make QML evaluate its
  // bindings again.
  if (!(next == m_state)) {
    m_state = next;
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
      // Stays empty when the current server is in another group or there is none.
      if (current && s.id == *current) currentName = s.name;
    }
    // The first server seen lends its flag to the whole group; front() relies on groups never
    // being empty.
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
    emit panelChanged();
  }
}

void ServerPanelModel::fetch() { detach(m_controller.provider().fetchAppServers()); }

// Tickets start at 1, which leaves 0 free to mean that the id is not in the list. The counter is
// shared with refresh, so the two kinds of request never carry the same number.
int ServerPanelModel::switchTo(qint64 id) {
  for (const AppServer& s : m_controller.provider().appServers()) {
    if (s.id != id) continue;
    const int ticket = ++m_lastTicket;
    // The server is passed by value, since the provider's list may be replaced while the switch is
    // waiting and the loop's reference would then dangle.
    [](ServerPanelModel* self, AppServer server, int ticket) -> QCoro::Task<> {
      QPointer<ServerPanelModel> alive(self);
      const SwitchResult result = co_await self->m_controller.switchAppServer(server);
      if (alive) emit self->switched(ticket, server.name, Vpn::toQml(result));
    }(this, s, ticket);
    return ticket;
  }
  return 0;
}

int ServerPanelModel::refresh() {
  const int ticket = ++m_lastTicket;
  [](ServerPanelModel* self, int ticket) -> QCoro::Task<> {
    QPointer<ServerPanelModel> alive(self);
    co_await self->m_controller.keys().updateSubscriptions();
    if (!alive) co_return;
    // Asked after the update, which may have added or removed the subscription. Without one the
    // fetch is skipped, yet the ticket is still answered.
    if (self->m_controller.keys().orvuSubId())
      co_await self->m_controller.provider().fetchAppServers();
    if (alive) emit self->refreshed(ticket);
  }(this, ticket);
  return ticket;
}

}  // namespace orvu
