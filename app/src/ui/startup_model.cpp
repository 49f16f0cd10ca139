/*
 * Backs two switches about starting. The sign-in state is asked of the system entry on every read,
 * while connecting at start is cached from the preferences and kept in step by its setter.
 * connectIfAsked then acts on the cached value.
 */
#include "ui/startup_model.h"

#include "platform/app_log.h"

namespace orvu {

StartupModel::StartupModel(VpnController& controller, Preferences& prefs, QObject* parent)
    : QObject(parent), m_controller(controller), m_prefs(prefs) {
  m_connectAtStart = m_prefs.getBool(kConnectAtStartPref).valueOr(false);
}

void StartupModel::setAutostart(std::unique_ptr<Autostart> autostart) {
  m_autostart = std::move(autostart);
  emit changed();
}

void StartupModel::setStartAtSignIn(bool on) {
  if (m_autostart && !m_autostart->setEnabled(on)) {
    logWarning("app", QStringLiteral("could not change the start at sign-in entry"));
  }
  // The switch shows what the system holds now, whether or not that worked.
  emit changed();
}

void StartupModel::setConnectAtStart(bool on) {
  m_prefs.setBool(kConnectAtStartPref, on);
  if (on == m_connectAtStart) return;
  m_connectAtStart = on;
  emit changed();
}

QCoro::Task<> StartupModel::connectIfAsked() {
  if (!m_connectAtStart) co_return;
  SessionController& session = m_controller.session();
  // Checked once, with no retry: run before the keys are loaded, this finds none and gives up.
  if (!m_controller.keys().hasKeys() || !m_controller.keys().selectedServer()) co_return;
  // After an error or a disconnect the connect still goes ahead.
  if (session.status() == VpnStatus::connected || session.status() == VpnStatus::connecting) {
    co_return;
  }
  logInfo("app", QStringLiteral("connecting at start, as asked"));
  StartResult result = co_await session.connectTunnel();
  Q_UNUSED(result);
}

}  // namespace orvu
