// The root shell's behaviour: the visible tab, the app's own
// links, a pending pairing, joining Wi-Fi, and the app's lifecycle. The QML
// shell only draws what this decides and shows the notices it sends.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

#include "controllers/vpn_controller.h"
#include "services/inbox_service.h"

namespace orvu {

// Where the shell learns about connection types. The real one asks Qt's
// network information; tests feed their own.
class ConnectivitySource : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  // Whether Wi-Fi is among the current connection types; none when that cannot be told.
  virtual std::optional<bool> wifiNow() = 0;

 signals:
  void changed(bool wifi);
};

// Qt's network information, through its transport medium. With no backend
// (no network manager on this machine) it cannot tell, and nothing follows.
class QtConnectivity : public ConnectivitySource {
  Q_OBJECT

 public:
  explicit QtConnectivity(QObject* parent = nullptr);
  std::optional<bool> wifiNow() override;

 private:
  bool m_loaded = false;
};

struct ShellTimings {
  int pairPolls = 8;
  std::chrono::milliseconds pairPollPause{1500};
};

class RootShell : public QObject {
  Q_OBJECT
  Q_PROPERTY(int tab READ tab NOTIFY tabChanged)

 public:
  enum class Lifecycle { resumed, inactive, paused };
  // The navigation bar's tabs, in its order.
  enum Tab { HomeTab = 0, ServersTab = 1, KeysTab = 2, AccountTab = 3 };
  Q_ENUM(Tab)

  RootShell(VpnController& controller, InboxService& inbox, ConnectivitySource& connectivity,
            ShellTimings timings = {}, QObject* parent = nullptr);
  ~RootShell() override;

  int tab() const { return m_tab; }
  // The navigation bar's choice: Servers also fetches the provider's list.
  Q_INVOKABLE void chooseTab(int index);

  // Starts the link handling and the connectivity listener.
  void initState(std::optional<QString> launchLink);
  // One of the app's own links, from the command line or a second start.
  QCoro::Task<> handleLink(QString link);
  void didChangeAppLifecycleState(Lifecycle state);
  // The window is going away: nothing is shown any more.
  void dispose();
  // The app is quitting: nothing is shown any more, and the tunnel comes down
  // first, so a closed app never leaves the machine routed into a tunnel
  // nobody watches.
  QCoro::Task<> detach();

 signals:
  void tabChanged();
  // A notice for the screen: icon "check_circle" or "error", colour "#RRGGBB".
  void notice(const QString& title, const QString& subtitle, const QString& icon,
              const QString& iconColor, int durationMs);

 private:
  void setTab(int index);
  // A pairing begun before the app left the foreground, polled a few times.
  QCoro::Task<> tryPairImport();
  QCoro::Task<> autoConnectIfWifi();
  void showImported();

  VpnController& m_controller;
  InboxService& m_inbox;
  ConnectivitySource& m_connectivity;
  ShellTimings m_timings;
  int m_tab = 0;
  bool m_mounted = true;
  // Guards coroutines that outlive the shell.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace orvu
