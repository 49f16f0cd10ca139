// The settings screens: the switches, the push opt-in, DNS and routing, and
// what the about row shows.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>

#include "controllers/vpn_controller.h"
#include "platform/preferences.h"
#include "services/diagnostics.h"
#include "services/push_service.h"

namespace orvu {

class SettingsModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool fragment READ fragment NOTIFY changed)
  Q_PROPERTY(bool autoConnectWifi READ autoConnectWifi NOTIFY changed)
  Q_PROPERTY(bool killSwitch READ killSwitch NOTIFY changed)
  Q_PROPERTY(bool autoFailover READ autoFailover NOTIFY changed)
  Q_PROPERTY(QString appVersion READ appVersion CONSTANT)
  Q_PROPERTY(QString coreName READ coreName CONSTANT)
  Q_PROPERTY(QString makerName READ makerName CONSTANT)
  // Where "Save diagnostics…" opens, and the file name it suggests.
  Q_PROPERTY(QUrl diagnosticsFolder READ diagnosticsFolder CONSTANT)
  Q_PROPERTY(QUrl diagnosticsFile READ diagnosticsFile CONSTANT)

 public:
  SettingsModel(VpnController& controller, PushService& push, Preferences& prefs,
                const AppSettings& settings, QObject* parent = nullptr);

  bool fragment() const { return m_state.fragment; }
  bool autoConnectWifi() const { return m_state.autoConnectWifi; }
  bool killSwitch() const { return m_state.killSwitch; }
  bool autoFailover() const { return m_state.autoFailover; }
  static QString appVersion() { return QStringLiteral(ORVU_APP_VERSION); }
  static QString coreName() { return QStringLiteral("Xray"); }
  QString makerName() const { return m_makerName; }
  static QUrl diagnosticsFolder();
  static QUrl diagnosticsFile();

  Q_INVOKABLE void setFragment(bool on) { m_controller.settings().setFragment(on); }
  Q_INVOKABLE void setAutoConnectWifi(bool on) { m_controller.settings().setAutoConnectWifi(on); }
  Q_INVOKABLE void setKillSwitch(bool on);
  Q_INVOKABLE void setAutoFailover(bool on) { m_controller.settings().setAutoFailover(on); }
  // Each request returns the ticket its answer signal carries.
  // pushOptInRead(ticket, optedIn).
  Q_INVOKABLE int pushOptIn();
  Q_INVOKABLE void setPushOptIn(bool on);
  // dnsSettingsLoaded(ticket, {remote, direct, fake}).
  Q_INVOKABLE int loadDnsSettings();
  Q_INVOKABLE void saveDnsSettings(const QString& remote, const QString& direct, bool fake);
  // routingSettingsLoaded(ticket, {blockAds, bypassLan, resolveDest, ipv6}).
  Q_INVOKABLE int loadRoutingSettings();
  Q_INVOKABLE void saveRoutingSettings(bool blockAds, bool bypassLan, bool resolveDest,
                                       const QString& ipv6);
  // diagnosticsCopied(ticket, ok): the diagnostics report is on the clipboard.
  Q_INVOKABLE int copyDiagnostics();
  // diagnosticsSaved(ticket, ok): the report is written to `file`, a local
  // file's URL.
  Q_INVOKABLE int saveDiagnostics(const QUrl& file);

  // Where the report's facts come from; tests and the screenshot run set
  // their own service and log.
  void setDiagnosticsSources(DiagnosticsSources sources) { m_diagnostics = std::move(sources); }

 signals:
  void changed();
  // Tickets tell apart the screens that asked; answers come on a later turn.
  void pushOptInRead(int ticket, bool optedIn);
  void dnsSettingsLoaded(int ticket, const QVariantMap& settings);
  void routingSettingsLoaded(int ticket, const QVariantMap& settings);
  void diagnosticsCopied(int ticket, bool ok);
  void diagnosticsSaved(int ticket, bool ok);

 private:
  struct Scalars {
    bool fragment = false, autoConnectWifi = false, killSwitch = false, autoFailover = false;
    bool operator==(const Scalars&) const = default;
  };
  void refresh();
  QCoro::Task<> copyReport(int ticket);
  QCoro::Task<> saveReport(QUrl file, int ticket);

  VpnController& m_controller;
  PushService& m_push;
  Preferences& m_prefs;
  const QString m_makerName;
  Scalars m_state;
  DiagnosticsSources m_diagnostics;
  int m_lastTicket = 0;
};

}  // namespace orvu
