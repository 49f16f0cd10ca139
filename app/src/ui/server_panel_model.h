// The provider's servers as the servers panel shows them (the Servers screen,
// reached from its tab and from Home): the list grouped by country, loading,
// switching to another server and refreshing.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <optional>
#include <vector>

#include "controllers/vpn_controller.h"
#include "ui/qml_enums.h"

namespace orvu {

// The provider's servers as the servers panel lays them out.
struct PanelGroup {
  QString country;
  std::vector<AppServer> servers;
  bool allLocked() const;
  bool hasCurrent(std::optional<qint64> current) const;
};
struct PanelLayout {
  std::vector<AppServer> free;
  std::vector<PanelGroup> groups;  // by country (by name when it has none), first seen first
};
PanelLayout layoutPanel(const std::vector<AppServer>& servers);

class ServerPanelModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool hasOrvuSub READ hasOrvuSub NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool showPanel READ showPanel NOTIFY changed)
  Q_PROPERTY(QVariantList freeServers READ freeServers NOTIFY panelChanged)
  Q_PROPERTY(QVariantList premiumGroups READ premiumGroups NOTIFY panelChanged)

 public:
  explicit ServerPanelModel(VpnController& controller, QObject* parent = nullptr);

  bool hasOrvuSub() const { return m_state.hasOrvuSub; }
  bool loading() const { return m_state.loading; }
  bool showPanel() const { return m_state.showPanel; }
  QVariantList freeServers() const { return m_freeServers; }
  QVariantList premiumGroups() const { return m_premiumGroups; }

  Q_INVOKABLE void fetch();
  // Asks the provider for server `id`; switched() answers with the returned
  // ticket. 0, and no answer, when the list has no such server.
  Q_INVOKABLE int switchTo(qint64 id);
  // The subscriptions, then the provider's list when there is a subscription;
  // refreshed() answers with the returned ticket.
  Q_INVOKABLE int refresh();

 signals:
  void changed();
  void panelChanged();
  // Tickets tell apart the screens that asked: the panel may be shown twice.
  void switched(int ticket, const QString& serverName, orvu::Vpn::SwitchOutcome outcome);
  void refreshed(int ticket);

 private:
  struct Scalars {
    bool hasOrvuSub = false, loading = false, showPanel = false;
    bool operator==(const Scalars&) const = default;
  };
  void update();
  QVariantMap panelRow(const AppServer& server) const;

  VpnController& m_controller;
  Scalars m_state;
  QVariantList m_freeServers, m_premiumGroups;
  int m_lastTicket = 0;
};

}  // namespace orvu
