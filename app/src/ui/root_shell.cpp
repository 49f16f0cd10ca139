/*
 * Decides which tab is visible and reacts to links, Wi-Fi changes and the app coming back to the
 * foreground. The longer work runs as coroutines that callers start without waiting, so each one
 * that touches the shell after a wait first looks at a shared flag which dispose clears.
 * Connectivity reaches the shell through an abstract source, implemented here on Qt's network
 * information.
 */
#include "ui/root_shell.h"

#include <QCoroTimer>
#include <QNetworkInformation>
#include <QTimer>

#include "core/display.h"

namespace orvu {

QtConnectivity::QtConnectivity(QObject* parent) : ConnectivitySource(parent) {
  // Without a backend there is no instance to connect to, so the result is kept and wifiNow tests
  // it again.
  m_loaded =
      QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::TransportMedium);
  if (!m_loaded) return;
  connect(QNetworkInformation::instance(), &QNetworkInformation::transportMediumChanged, this,
          [this](QNetworkInformation::TransportMedium medium) {
            emit changed(medium == QNetworkInformation::TransportMedium::WiFi);
          });
}

// No value means that nothing can be told; a known medium other than Wi-Fi, such as Ethernet,
// gives false.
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
      m_timings(timings) {}

RootShell::~RootShell() { dispose(); }

// Runs once: detach calls it, and the destructor calls it again to no effect. Coroutines hold
// their own copy of the flag's pointer, so they can still read it after the shell is destroyed.
void RootShell::dispose() {
  if (!m_mounted) return;
  m_mounted = false;
  *m_alive = false;
  disconnect(&m_connectivity, nullptr, this, nullptr);
}

QCoro::Task<> RootShell::detach() {
  dispose();
  co_await m_controller.session().disconnectTunnel();
}

void RootShell::setTab(int index) {
  if (index == m_tab) return;
  m_tab = index;
  emit tabChanged();
}

// An index outside 0 to 3 is ignored. Choosing Servers while it is already visible still fetches,
// because only setTab returns early; links go through setTab and fetch nothing here.
void RootShell::chooseTab(int index) {
  if (index < 0 || index > 3) return;
  setTab(index);
  if (index == ServersTab) m_controller.provider().fetchAppServers();
}

void RootShell::initState(std::optional<QString> launchLink) {
  if (launchLink) handleLink(*launchLink);
  // The lambda captures nothing on purpose: parameters are copied into the coroutine's frame,
  // while captures would vanish with the temporary lambda at the first wait. The listener is added
  // only after the startup attempt has ended.
  [](RootShell* self, std::shared_ptr<bool> alive) -> QCoro::Task<> {
    co_await self->autoConnectIfWifi();
    if (!*alive) co_return;
    connect(&self->m_connectivity, &ConnectivitySource::changed, self, [self](bool wifi) {
      if (wifi && self->m_mounted) self->m_controller.session().maybeAutoConnect();
    });
  }(this, m_alive);
}

void RootShell::showImported() {
  emit notice(QStringLiteral("Key imported ✓"),
              QStringLiteral("Outline + VLESS ready — tap Connect"), QStringLiteral("check_circle"),
              QStringLiteral("#1EC9A0"), 2600);
}

// The link is taken by value because the coroutine may still run after the caller's string is
// gone.
QCoro::Task<> RootShell::handleLink(QString link) {
  std::shared_ptr<bool> alive = m_alive;
  const DeepLink parsed = parseDeepLink(link.toStdString());
  switch (parsed.command) {
    case DeepLink::Command::toggle:
      setTab(HomeTab);
      if (m_controller.keys().hasKeys()) co_await m_controller.session().toggle();
      break;
    case DeepLink::Command::connect:
      setTab(HomeTab);
      if (m_controller.keys().hasKeys() && !m_controller.session().connected())
        co_await m_controller.session().connectTunnel();
      break;
    case DeepLink::Command::keys:
      setTab(KeysTab);
      break;
    case DeepLink::Command::import: {
      if (!parsed.importValue) break;
      const bool ok =
          co_await m_controller.keys().importFromRaw(QString::fromStdString(*parsed.importValue));
      // The import may have taken a while, so the shell is checked before any member is touched.
      if (!*alive || !m_mounted) break;
      setTab(HomeTab);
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

// Polls until the key arrives, the pairing code disappears or the polls run out. With the default
// timings that is 8 polls, each failed one followed by 1.5 seconds, so about 12 seconds of pauses
// plus the requests.
QCoro::Task<> RootShell::tryPairImport() {
  std::shared_ptr<bool> alive = m_alive;
  if (!m_controller.provider().pairingCode()) co_return;
  for (int i = 0; i < m_timings.pairPolls; ++i) {
    const bool ok = co_await m_controller.provider().pollPairing();
    if (!*alive) co_return;
    if (ok) {
      if (m_mounted) {
        setTab(HomeTab);
        showImported();
      }
      co_return;
    }
    // A poll can end with the code gone, and then there is nothing left to wait for.
    if (!m_controller.provider().pairingCode()) co_return;
    QTimer pause;
    pause.setSingleShot(true);
    pause.start(m_timings.pairPollPause);
    co_await pause;
    if (!*alive) co_return;
  }
}

QCoro::Task<> RootShell::autoConnectIfWifi() {
  const std::optional<bool> wifi = m_connectivity.wifiNow();
  // An unknown connection type counts as not being on Wi-Fi.
  if (wifi.value_or(false) && m_mounted) co_await m_controller.session().maybeAutoConnect();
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
