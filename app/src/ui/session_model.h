// The connection as the home screen shows it: status, the chosen server, the
// live figures. The stats row has its own signal, so the session clock's tick
// redraws that row and nothing else.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include "controllers/vpn_controller.h"
#include "platform/app_settings.h"
#include "ui/qml_enums.h"

namespace orvu {

class SessionModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool keyExpired READ keyExpired NOTIFY changed)
  Q_PROPERTY(bool showRenewBanner READ showRenewBanner NOTIFY changed)
  Q_PROPERTY(QString renewText READ renewText NOTIFY changed)
  Q_PROPERTY(orvu::Vpn::Protocol protocol READ protocol NOTIFY changed)
  Q_PROPERTY(QString protocolLabel READ protocolLabel NOTIFY changed)
  Q_PROPERTY(bool hasServersForProtocol READ hasServersForProtocol NOTIFY changed)
  Q_PROPERTY(QVariant selectedServer READ selectedServer NOTIFY selectedServerChanged)
  Q_PROPERTY(orvu::Vpn::Status status READ status NOTIFY changed)
  // The language key of the status line, "status.connected".
  Q_PROPERTY(QString statusKey READ statusKey NOTIFY changed)
  Q_PROPERTY(int livePingMs READ livePingMs NOTIFY changed)
  Q_PROPERTY(QString connectedFlag READ connectedFlag NOTIFY changed)
  Q_PROPERTY(QString connectedCountryLabel READ connectedCountryLabel NOTIFY changed)
  // Why the status is Error, None otherwise.
  Q_PROPERTY(orvu::Vpn::FailureKind failureKind READ failureKind NOTIFY changed)
  // The language key of the line that says what happened and what to do.
  Q_PROPERTY(QString failureKey READ failureKey NOTIFY changed)
  // What the engine or the service said, for the Details sheet.
  Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY changed)
  Q_PROPERTY(QString failureDetail READ failureDetail NOTIFY changed)
  // The service blocks all traffic outside the tunnel right now.
  Q_PROPERTY(bool blockEngaged READ blockEngaged NOTIFY changed)
  Q_PROPERTY(QString statsData READ statsData NOTIFY statsChanged)
  Q_PROPERTY(QString statsTime READ statsTime NOTIFY statsChanged)
  Q_PROPERTY(QString flagImageBaseUrl READ flagImageBaseUrl CONSTANT)

 public:
  SessionModel(VpnController& controller, const AppSettings& settings, QObject* parent = nullptr);

  bool loading() const { return m_state.loading; }
  bool keyExpired() const { return m_state.keyExpired; }
  bool showRenewBanner() const { return m_state.showRenewBanner; }
  QString renewText() const { return m_state.renewText; }
  Vpn::Protocol protocol() const { return m_state.protocol; }
  QString protocolLabel() const { return m_state.protocolLabel; }
  bool hasServersForProtocol() const { return m_state.hasServersForProtocol; }
  QVariant selectedServer() const { return m_selectedServer; }
  Vpn::Status status() const { return m_state.status; }
  QString statusKey() const { return m_state.statusKey; }
  int livePingMs() const { return m_state.livePingMs; }
  QString connectedFlag() const { return m_state.connectedFlag; }
  QString connectedCountryLabel() const { return m_state.connectedCountryLabel; }
  Vpn::FailureKind failureKind() const { return m_state.failureKind; }
  QString failureKey() const { return m_state.failureKey; }
  QString failureMessage() const { return m_state.failureMessage; }
  QString failureDetail() const { return m_state.failureDetail; }
  bool blockEngaged() const { return m_state.blockEngaged; }
  QString statsData() const { return m_statsData; }
  QString statsTime() const { return m_statsTime; }
  QString flagImageBaseUrl() const { return m_flagImageBaseUrl; }

  Q_INVOKABLE void toggle();
  Q_INVOKABLE void switchProtocol(orvu::Vpn::Protocol protocol);
  // The ISO code behind a flag emoji, for the flag image.
  Q_INVOKABLE QString countryCode(const QString& flag) const;
  // The width pages get in a window this wide.
  Q_INVOKABLE double columnWidth(double windowWidth) const;
  // Found dark by the health check lately: the Servers screen marks it.
  Q_INVOKABLE bool serverBlocked(const QString& id) const {
    return m_controller.session().serverBlocked(id.toStdString());
  }

 signals:
  void changed();
  void statsChanged();
  void selectedServerChanged();
  // The session left `from` for `to`, both by name.
  void failedOver(const QString& from, const QString& to);

 private:
  struct Scalars {
    bool loading = true, keyExpired = false, showRenewBanner = false;
    QString renewText;
    Vpn::Protocol protocol = Vpn::Protocol::Vless;
    QString protocolLabel;
    bool hasServersForProtocol = false;
    Vpn::Status status = Vpn::Status::Disconnected;
    QString statusKey;
    int livePingMs = 0;
    QString connectedFlag, connectedCountryLabel;
    Vpn::FailureKind failureKind = Vpn::FailureKind::None;
    QString failureKey, failureMessage, failureDetail;
    bool blockEngaged = false;
    bool operator==(const Scalars&) const = default;
  };
  void refresh();

  VpnController& m_controller;
  const QString m_flagImageBaseUrl;
  Scalars m_state;
  QVariant m_selectedServer;
  QString m_statsData, m_statsTime;
};

}  // namespace orvu
