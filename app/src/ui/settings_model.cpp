/*
 * Connects the settings screens to the stored preferences, the push choice and the diagnostics
 * report. Toggles are copied from the settings controller by refresh, while the load and
 * diagnostics methods return a ticket first and answer by signal on a later turn. All of them draw
 * on one counter, so a ticket names one request whatever its kind. The report is collected in a
 * coroutine, then copied or written to a file.
 */
#include "ui/settings_model.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QSaveFile>
#include <QStandardPaths>

#include "platform/app_log.h"
#include "services/advanced_settings.h"
#include "ui/screen_support.h"

namespace orvu {

SettingsModel::SettingsModel(VpnController& controller, PushService& push, Preferences& prefs,
                             const AppSettings& settings, QObject* parent)
    : QObject(parent),
      m_controller(controller),
      m_push(push),
      m_prefs(prefs),
      m_makerName(settings.makerName) {
  connect(&m_controller.settings(), &SettingsController::changed, this, &SettingsModel::refresh);
  refresh();
}

void SettingsModel::refresh() {
  const SettingsController& c = m_controller.settings();
  // Filled by position, so the order must match the fields of Scalars; swapping two switches would
  // still compile.
  Scalars next{c.fragment(), c.autoConnectWifi(), c.killSwitch(), c.autoFailover()};
  if (next == m_state) return;
  m_state = next;
  emit changed();
}

void SettingsModel::setKillSwitch(bool on) { detach(m_controller.setKillSwitch(on)); }

int SettingsModel::pushOptIn() {
  const int ticket = ++m_lastTicket;
  // Answered on a later turn, as a store that must be asked would.
  answerLater(this, [this, ticket] { emit pushOptInRead(ticket, m_push.optIn()); });
  return ticket;
}

void SettingsModel::setPushOptIn(bool on) { m_push.setOptIn(on); }

int SettingsModel::loadDnsSettings() {
  const int ticket = ++m_lastTicket;
  // The settings are read when the later turn comes, not when the ticket is handed out, so a save
  // made in between is included. If this object is gone by then, nothing runs.
  answerLater(this, [this, ticket] {
    const DnsSettings s = orvu::loadDnsSettings(m_prefs);
    emit dnsSettingsLoaded(
        ticket, QVariantMap{{"remote", s.remote}, {"direct", s.direct}, {"fake", s.fake}});
  });
  return ticket;
}

void SettingsModel::saveDnsSettings(const QString& remote, const QString& direct, bool fake) {
  orvu::saveDnsSettings(m_prefs, remote, direct, fake);
}

int SettingsModel::loadRoutingSettings() {
  const int ticket = ++m_lastTicket;
  answerLater(this, [this, ticket] {
    const RoutingSettings s = orvu::loadRoutingSettings(m_prefs);
    emit routingSettingsLoaded(ticket, QVariantMap{{"blockAds", s.blockAds},
                                                   {"bypassLan", s.bypassLan},
                                                   {"resolveDest", s.resolveDest},
                                                   {"ipv6", s.ipv6}});
  });
  return ticket;
}

void SettingsModel::saveRoutingSettings(bool blockAds, bool bypassLan, bool resolveDest,
                                        const QString& ipv6) {
  // Also filled by position: the three switches share a type, so a changed order in the struct
  // would mix them up silently.
  orvu::saveRoutingSettings(m_prefs, {blockAds, bypassLan, resolveDest, ipv6});
}

// Made when missing: Qt's own dialog (Linux) opens elsewhere for a folder
// that does not exist.
QUrl SettingsModel::diagnosticsFolder() {
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  // Qt returns an empty path when it cannot determine the location, and then no folder is made.
  if (!documents.isEmpty()) QDir().mkpath(documents);
  return QUrl::fromLocalFile(documents);
}

// Goes through diagnosticsFolder, so asking for the suggested file also creates the folder.
QUrl SettingsModel::diagnosticsFile() {
  return QUrl::fromLocalFile(
      QDir(diagnosticsFolder().toLocalFile()).filePath(QStringLiteral("orvu-vpn-diagnostics.txt")));
}

int SettingsModel::copyDiagnostics() {
  const int ticket = ++m_lastTicket;
  detach(copyReport(ticket));
  return ticket;
}

int SettingsModel::saveDiagnostics(const QUrl& file) {
  const int ticket = ++m_lastTicket;
  detach(saveReport(file, ticket));
  return ticket;
}

QCoro::Task<> SettingsModel::copyReport(int ticket) {
  QPointer<SettingsModel> self(this);
  const QString report = co_await collectDiagnostics(m_prefs, m_diagnostics);
  // The model may be destroyed while the report is being collected; from here on its members are
  // used again.
  if (!self) co_return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard) clipboard->setText(report);
  const bool copied = clipboard != nullptr;
  // Sent on a later turn because the collection might finish without ever suspending, and the
  // signal would then come before copyDiagnostics had returned the ticket.
  answerLater(this, [this, ticket, copied] { emit diagnosticsCopied(ticket, copied); });
}

// The address is copied into the coroutine, as the caller's reference need not last until the
// report is ready.
QCoro::Task<> SettingsModel::saveReport(QUrl file, int ticket) {
  QPointer<SettingsModel> self(this);
  const QString report = co_await collectDiagnostics(m_prefs, m_diagnostics);
  if (!self) co_return;
  // A half-written report never replaces a whole one.
  QSaveFile out(file.isLocalFile() ? file.toLocalFile() : file.toString());
  // The steps stop at the first failure. The data goes to a temporary file that commit moves into
  // place, so a failed open or write leaves an existing report as it was.
  const bool saved =
      out.open(QIODevice::WriteOnly) && out.write(report.toUtf8()) >= 0 && out.commit();
  if (saved) {
    logInfo("app", QStringLiteral("diagnostics saved"));
  } else {
    // A failure is logged with its reason, while the screen only learns that saved is false.
    logWarning("app", QStringLiteral("diagnostics could not be saved: ") + out.errorString());
  }
  answerLater(this, [this, ticket, saved] { emit diagnosticsSaved(ticket, saved); });
}

}  // namespace orvu
