/*
 * Turns the session's status, its traffic block and the selected server into the words and picture
 * a tray icon shows. Controller and language changes both lead to refresh, which rebuilds the
 * texts, hands status or block transitions to announce, and signals a change when something shown
 * differs. announce picks at most one notice per transition, and notice drops it when notices are
 * off or no icon is shown.
 */
#include "ui/tray_model.h"

#include "services/lang.h"
#include "core/display.h"
#include "ui/screen_support.h"

namespace orvu {

TrayModel::TrayModel(VpnController& controller, Preferences& prefs, QObject* parent)
    : QObject(parent), m_controller(controller), m_prefs(prefs) {
  m_noticesEnabled = m_prefs.getBool(kNoticesPref).valueOr(true);
  // Seeded before the first refresh so that it finds no transition: a tunnel already running when
  // the model is built is not announced.
  m_status = m_controller.session().status();
  m_block = m_controller.session().blockEngaged();
  connect(&m_controller, &VpnController::changed, this, &TrayModel::refresh);
  connect(&Lang::I(), &Lang::languageChanged, this, &TrayModel::refresh);
  refresh();
}

// The state word doubles as the file name, and in refresh as the end of the tooltip's key, so a
// new state needs both a picture and a text.
QString TrayModel::iconSource() const { return QStringLiteral("qrc:/tray/%1.png").arg(m_state); }

QString TrayModel::openText() const { return t(QStringLiteral("tray.open")); }
QString TrayModel::quitText() const { return t(QStringLiteral("tray.quit")); }

void TrayModel::setHostAvailable(bool available) {
  if (available == m_hostAvailable) return;
  m_hostAvailable = available;
  emit hostChanged();
}

void TrayModel::setNoticesEnabled(bool on) {
  m_prefs.setBool(kNoticesPref, on);
  if (on == m_noticesEnabled) return;
  m_noticesEnabled = on;
  emit noticesEnabledChanged();
}

bool TrayModel::hideOnClose() {
  if (!m_hostAvailable) return false;
  // Told once per user, not per run: after that the icon is known.
  if (!m_prefs.getBool(kHiddenNoticeShownPref).valueOr(false)) {
    m_prefs.setBool(kHiddenNoticeShownPref, true);
    // Sent directly rather than through notice(), so it appears even when notices are switched
    // off.
    emit message(t(QStringLiteral("tray.hidden.title")), t(QStringLiteral("tray.hidden.body")));
  }
  return true;
}

void TrayModel::toggleConnection() {
  if (!m_canToggle) return;
  detach(m_controller.session().toggle());
}

void TrayModel::refresh() {
  const SessionController& session = m_controller.session();
  const KeysController& keys = m_controller.keys();
  const VpnStatus status = session.status();
  const bool block = session.blockEngaged();
  const std::optional<VpnServer>& selected = keys.selectedServer();
  const QString server = selected ? QString::fromStdString(selected->name) : QString();

  QString state;
  // An engaged block outranks connecting, error and disconnected: a failed connection with the
  // block on reads "blocked", while the toggle still offers to connect.
  if (block && status != VpnStatus::connected) {
    state = QStringLiteral("blocked");
  } else {
    switch (status) {
      case VpnStatus::connected:
        state = QStringLiteral("connected");
        break;
      case VpnStatus::connecting:
        state = QStringLiteral("connecting");
        break;
      case VpnStatus::error:
        state = QStringLiteral("failed");
        break;
      case VpnStatus::disconnected:
        state = QStringLiteral("disconnected");
        break;
    }
  }
  const QString shown = server.isEmpty() ? t(QStringLiteral("keys.auto")) : server;
  QString tooltip = t(QStringLiteral("tray.tip.") + state, {{QStringLiteral("server"), shown}});
  const bool active = status == VpnStatus::connected || status == VpnStatus::connecting;
  QString toggle = t(active ? QStringLiteral("tray.disconnect") : QStringLiteral("tray.connect"));
  QString serverLine = keys.hasKeys()
                           ? t(QStringLiteral("tray.server"), {{QStringLiteral("server"), shown}})
                           : t(QStringLiteral("tray.noKey"));
  // A running or starting connection can be stopped even with no key left; starting one needs a
  // key and a selected server.
  const bool canToggle = active || (keys.hasKeys() && selected.has_value());

  const VpnStatus before = m_status;
  const bool blockBefore = m_block;
  // Stored before announcing, so a refresh set off by a notice's receiver does not announce the
  // same step again. Announcing also comes before the early return below, since error to
  // disconnected under a block can leave every shown text the same and still has to end the
  // session's record.
  m_status = status;
  m_block = block;
  if (before != status || blockBefore != block) announce(before, status, block);

  if (state == m_state && tooltip == m_tooltip && toggle == m_toggleText &&
      serverLine == m_serverText && canToggle == m_canToggle) {
    return;
  }
  m_state = std::move(state);
  m_tooltip = std::move(tooltip);
  m_toggleText = std::move(toggle);
  m_serverText = std::move(serverLine);
  m_canToggle = canToggle;
  emit changed();
}

void TrayModel::announce(VpnStatus before, VpnStatus now, bool blockNow) {
  const std::optional<VpnServer>& selected = m_controller.keys().selectedServer();
  const QString server = selected ? QString::fromStdString(selected->name) : QString();
  const LangArgs args{{QStringLiteral("server"), server}};
  // The block is told once each time it starts to hold traffic back.
  if (!blockNow) m_blockTold = false;
  // The flag is cleared only when the block is released, so connecting and then failing under one
  // lasting block mentions it once.
  const bool tellBlock = blockNow && !m_blockTold && now != VpnStatus::connected;
  const QString blockLine = tellBlock ? t(QStringLiteral("tray.blocked.body")) : QString();
  if (tellBlock) m_blockTold = true;

  if (now == VpnStatus::connected && before != VpnStatus::connected) {
    // Compared before the name is overwritten. The name survives connecting and error, so going
    // from A through connecting to B counts as a switch, which is told even while the window is
    // shown.
    const bool switched = !m_sessionServer.isEmpty() && m_sessionServer != server;
    m_sessionServer = server;
    if (switched) {
      notice(t(QStringLiteral("tray.switched.title"), args),
             t(QStringLiteral("tray.switched.body")));
    } else if (!m_windowShown) {
      notice(t(QStringLiteral("tray.connected.title"), args),
             t(QStringLiteral("tray.connected.body")));
    }
    return;
  }
  if (now == VpnStatus::error && before != VpnStatus::error) {
    const QString line =
        t(QString::fromStdString(failureLineKey(m_controller.session().failure().kind)));
    // Only a direct step from connected to error counts as dropped; connected, connecting, then
    // error reads as failed. A block that is due for telling joins the same notice as a second
    // line.
    notice(t(before == VpnStatus::connected ? QStringLiteral("tray.dropped.title")
                                            : QStringLiteral("tray.failed.title")),
           blockLine.isEmpty() ? line : line + u'\n' + blockLine);
    return;
  }
  // The user's own stop (or the app's start): a later connect is a new session.
  if (now == VpnStatus::disconnected) m_sessionServer.clear();
  if (!blockLine.isEmpty()) notice(t(QStringLiteral("tray.blocked.title")), blockLine);
}

void TrayModel::notice(const QString& title, const QString& body) {
  if (!m_noticesEnabled || !m_hostAvailable) return;
  emit message(title, body);
}

}  // namespace orvu
