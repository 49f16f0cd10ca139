// The keys and their servers as the keys, import and servers screens show
// them, and what those screens do with them. Each list has its own signal and
// is sent only when its rows really change.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include "controllers/vpn_controller.h"
#include "ui/qml_enums.h"

namespace orvu {

class KeysModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool hasKeys READ hasKeys NOTIFY changed)
  Q_PROPERTY(int keyCount READ keyCount NOTIFY changed)
  Q_PROPERTY(bool autoFastest READ autoFastest NOTIFY changed)
  Q_PROPERTY(QString protocolLabel READ protocolLabel NOTIFY changed)
  Q_PROPERTY(QVariantList keyRows READ keyRows NOTIFY keyRowsChanged)
  Q_PROPERTY(QVariantList serverRows READ serverRows NOTIFY serverRowsChanged)

 public:
  explicit KeysModel(VpnController& controller, QObject* parent = nullptr);

  bool hasKeys() const { return m_state.hasKeys; }
  int keyCount() const { return m_state.keyCount; }
  bool autoFastest() const { return m_state.autoFastest; }
  QString protocolLabel() const { return m_state.protocolLabel; }
  QVariantList keyRows() const { return m_keyRows; }
  QVariantList serverRows() const { return m_serverRows; }

  Q_INVOKABLE void selectKey(const QString& id);
  Q_INVOKABLE void setAutoFastest();
  Q_INVOKABLE void removeKey(const QString& id);
  Q_INVOKABLE void selectServer(const QString& id);
  Q_INVOKABLE void removeKeyContaining(const QString& serverId);
  // Adds the key (or subscription) in `text`; imported() answers with the
  // returned ticket.
  Q_INVOKABLE int importFromRaw(const QString& text);
  // subscriptionsUpdated() answers with the returned ticket.
  Q_INVOKABLE int updateSubscriptions();
  // The bot link that starts a pairing.
  Q_INVOKABLE QString beginPairing();

 signals:
  void changed();
  void keyRowsChanged();
  void serverRowsChanged();
  // Tickets tell apart the screens that asked; every answer is sent on a later
  // turn than its request. `serverCount` and `protocols` describe the added
  // key, and are 0 and empty when nothing was added.
  void imported(int ticket, orvu::Vpn::ImportOutcome outcome, int serverCount,
                const QString& protocols);
  void subscriptionsUpdated(int ticket);

 private:
  struct Scalars {
    bool hasKeys = false;
    int keyCount = 0;
    bool autoFastest = false;
    QString protocolLabel;
    bool operator==(const Scalars&) const = default;
  };
  void refresh();
  // The offered server (of the current protocol) with this id.
  std::optional<VpnServer> findOffered(const QString& id) const;

  VpnController& m_controller;
  Scalars m_state;
  QVariantList m_keyRows, m_serverRows;
  int m_lastTicket = 0;
};

}  // namespace orvu
