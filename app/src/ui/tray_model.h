// The notification-area icon's behaviour: its picture and tooltip for the
// connection's state, its menu's words, what closing the window does while an
// icon is shown, and the system notices. The QML icon is only the host: it
// says whether the desktop shows it and passes on what it is asked to show.
#pragma once

#include <QObject>
#include <QString>

#include "controllers/vpn_controller.h"
#include "platform/preferences.h"

namespace orvu {

class TrayModel : public QObject {
  Q_OBJECT
  // "disconnected", "connecting", "connected", "blocked" or "failed".
  Q_PROPERTY(QString state READ state NOTIFY changed)
  Q_PROPERTY(QString iconSource READ iconSource NOTIFY changed)
  Q_PROPERTY(QString tooltip READ tooltip NOTIFY changed)
  Q_PROPERTY(QString toggleText READ toggleText NOTIFY changed)
  Q_PROPERTY(bool canToggle READ canToggle NOTIFY changed)
  // The server a connect would use, or the one in use.
  Q_PROPERTY(QString serverText READ serverText NOTIFY changed)
  Q_PROPERTY(QString openText READ openText NOTIFY changed)
  Q_PROPERTY(QString quitText READ quitText NOTIFY changed)
  // Set by the host: the desktop shows the icon.
  Q_PROPERTY(bool hostAvailable READ hostAvailable WRITE setHostAvailable NOTIFY hostChanged)
  Q_PROPERTY(bool noticesEnabled READ noticesEnabled NOTIFY noticesEnabledChanged)

 public:
  static constexpr const char* kNoticesPref = "tray_notices";
  static constexpr const char* kHiddenNoticeShownPref = "tray_hidden_notice_shown";

  TrayModel(VpnController& controller, Preferences& prefs, QObject* parent = nullptr);

  QString state() const { return m_state; }
  QString iconSource() const;
  QString tooltip() const { return m_tooltip; }
  QString toggleText() const { return m_toggleText; }
  bool canToggle() const { return m_canToggle; }
  QString serverText() const { return m_serverText; }
  QString openText() const;
  QString quitText() const;
  bool hostAvailable() const { return m_hostAvailable; }
  void setHostAvailable(bool available);
  bool noticesEnabled() const { return m_noticesEnabled; }
  Q_INVOKABLE void setNoticesEnabled(bool on);

  // The window was shown or hidden; a connect while hidden is announced.
  Q_INVOKABLE void setWindowShown(bool shown) { m_windowShown = shown; }
  // The window's close button: true when the window should hide to the icon
  // instead (the first time, a notice says where it went); false when the app
  // should quit as it did before there was an icon.
  Q_INVOKABLE bool hideOnClose();
  Q_INVOKABLE void toggleConnection();
  // The icon was clicked, or "Open Orvu VPN" chosen.
  Q_INVOKABLE void open() { emit openRequested(); }
  Q_INVOKABLE void quit() { emit quitRequested(); }

 signals:
  void changed();
  void hostChanged();
  void noticesEnabledChanged();
  // For the host's showMessage.
  void message(const QString& title, const QString& body);
  void openRequested();
  void quitRequested();

 private:
  void refresh();
  void announce(VpnStatus before, VpnStatus now, bool blockNow);
  void notice(const QString& title, const QString& body);

  VpnController& m_controller;
  Preferences& m_prefs;
  QString m_state = QStringLiteral("disconnected");
  QString m_tooltip, m_toggleText, m_serverText;
  bool m_canToggle = false;
  bool m_hostAvailable = false;
  bool m_noticesEnabled = true;
  bool m_windowShown = true;
  VpnStatus m_status = VpnStatus::disconnected;
  bool m_block = false;
  bool m_blockTold = false;
  // The server of the running session, to tell a switch from a first connect;
  // cleared when the session ends by the user's hand.
  QString m_sessionServer;
  QString m_languageSeen;
};

}  // namespace orvu
