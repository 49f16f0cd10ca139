#include "ui/root_shell.h"

#include <QCoroTimer>
#include <QNetworkInformation>
#include <QTimer>

#include "ui/display.h"

namespace orvu {

QtConnectivity::QtConnectivity(QObject* parent) : ConnectivitySource(parent) {
  m_loaded =
      QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::TransportMedium);
  if (!m_loaded) return;
  connect(QNetworkInformation::instance(), &QNetworkInformation::transportMediumChanged, this,
          [this](QNetworkInformation::TransportMedium medium) {
            emit changed(medium == QNetworkInformation::TransportMedium::WiFi);
          });
}

std::optional<bool> QtConnectivity::wifiNow() {
  if (!m_loaded || !QNetworkInformation::instance()) return std::nullopt;
  return QNetworkInformation::instance()->transportMedium() ==
         QNetworkInformation::TransportMedium::WiFi;
}

RootShell::RootShell(VpnController& controller, InboxService& inbox,
                     ConnectivitySource& connectivity, ShellTimings timings, QObject* parent)
    : QObject(parent),
      m_controller(controller),
      m_inbox(inbox),
      m_connectivity(connectivity),
      m_timings(timings) {
  connect(&m_controller.tabRequest(), &ObservableTab::valueChanged, this, &RootShell::onTabRequest);
}

RootShell::~RootShell() { dispose(); }

void RootShell::dispose() {
  if (!m_mounted) return;
  m_mounted = false;
  *m_alive = false;
  disconnect(&m_connectivity, nullptr, this, nullptr);
  disconnect(&m_controller.tabRequest(), nullptr, this, nullptr);
}

QCoro::Task<> RootShell::detach() {
  dispose();
  co_await m_controller.disconnect();
}

void RootShell::setTab(int index) {
  if (index == m_tab) return;
  m_tab = index;
  emit tabChanged();
}

void RootShell::chooseTab(int index) {
  if (index < 0 || index > 3) return;
  setTab(index);
  if (index == VpnController::kServersTab) m_controller.fetchAppServers();
}

void RootShell::onTabRequest() {
  const std::optional<int> value = m_controller.tabRequest().value();
  if (!value || !m_mounted) return;
  setTab(*value);
  if (*value == VpnController::kServersTab) m_controller.fetchAppServers();
  m_controller.tabRequest().set(std::nullopt);
}

void RootShell::initState(std::optional<QString> launchLink) {
  if (launchLink) handleLink(*launchLink);
  [](RootShell* self, std::shared_ptr<bool> alive) -> QCoro::Task<> {
    co_await self->autoConnectIfWifi();
    if (!*alive) co_return;
    connect(&self->m_connectivity, &ConnectivitySource::changed, self, [self](bool wifi) {
      if (wifi && self->m_mounted) self->m_controller.maybeAutoConnect();
    });
  }(this, m_alive);
}

void RootShell::showImported() {
  emit notice(QStringLiteral("Key imported ✓"),
              QStringLiteral("Outline + VLESS ready — tap Connect"), QStringLiteral("check_circle"),
              QStringLiteral("#1EC9A0"), 2600);
}

QCoro::Task<> RootShell::handleLink(QString link) {
  std::shared_ptr<bool> alive = m_alive;
  const DeepLink parsed = parseDeepLink(link.toStdString());
  switch (parsed.command) {
    case DeepLink::Command::toggle:
      setTab(VpnController::kHomeTab);
      if (m_controller.hasKeys()) co_await m_controller.toggle();
      break;
    case DeepLink::Command::connect:
      setTab(VpnController::kHomeTab);
      if (m_controller.hasKeys() && m_controller.status() != VpnStatus::connected)
        co_await m_controller.connect();
      break;
    case DeepLink::Command::keys:
      setTab(VpnController::kKeysTab);
      break;
    case DeepLink::Command::import: {
      if (!parsed.importValue) break;
      const bool ok =
          co_await m_controller.importFromRaw(QString::fromStdString(*parsed.importValue));
      if (!*alive || !m_mounted) break;
      setTab(VpnController::kHomeTab);
      if (ok) {
        showImported();
      } else {
        emit notice(QStringLiteral("Could not read that key"),
                    QStringLiteral("Check the key and try again"), QStringLiteral("error"),
                    QStringLiteral("#E26A4A"), 3000);
      }
      break;
    }
    case DeepLink::Command::none:
      break;
  }
}

QCoro::Task<> RootShell::tryPairImport() {
  std::shared_ptr<bool> alive = m_alive;
  if (!m_controller.pairingCode()) co_return;
  for (int i = 0; i < m_timings.pairPolls; ++i) {
    const bool ok = co_await m_controller.pollPairing();
    if (!*alive) co_return;
    if (ok) {
      if (m_mounted) {
        setTab(VpnController::kHomeTab);
        showImported();
      }
      co_return;
    }
    if (!m_controller.pairingCode()) co_return;
    QTimer pause;
    pause.setSingleShot(true);
    pause.start(m_timings.pairPollPause);
    co_await pause;
    if (!*alive) co_return;
  }
}

QCoro::Task<> RootShell::autoConnectIfWifi() {
  const std::optional<bool> wifi = m_connectivity.wifiNow();
  if (wifi.value_or(false) && m_mounted) co_await m_controller.maybeAutoConnect();
}

void RootShell::didChangeAppLifecycleState(Lifecycle state) {
  switch (state) {
    case Lifecycle::resumed:
      tryPairImport();
      autoConnectIfWifi();
      m_inbox.refresh();
      break;
    default:
      break;
  }
}

}  // namespace orvu
