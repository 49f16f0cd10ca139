// The objects the screens bind to, one per concern: the session, the keys,
// the provider's servers panel, plans and payment, the inbox, the account,
// WARP, the settings, the desktop, the notification-area icon and starting. Each refreshes its own
// values on the controller's change and signals only what really changed, so
// a screen never redraws for what it does not show.
#pragma once

#include <QDateTime>
#include <functional>

#include "controllers/vpn_controller.h"
#include "platform/app_settings.h"
#include "platform/preferences.h"
#include "services/inbox_service.h"
#include "services/push_service.h"
#include "ui/account_model.h"
#include "ui/desktop_model.h"
#include "ui/inbox_model.h"
#include "ui/keys_model.h"
#include "ui/plans_model.h"
#include "ui/server_panel_model.h"
#include "ui/session_model.h"
#include "ui/settings_model.h"
#include "ui/startup_model.h"
#include "ui/tray_model.h"
#include "ui/warp_model.h"

namespace orvu {

class AppModel {
 public:
  AppModel(VpnController& controller, InboxService& inbox, PushService& push, Preferences& prefs,
           const AppSettings& settings);

  SessionModel& session() { return m_session; }
  KeysModel& keys() { return m_keys; }
  ServerPanelModel& panel() { return m_panel; }
  PlansModel& plans() { return m_plans; }
  InboxModel& inbox() { return m_inbox; }
  AccountModel& account() { return m_account; }
  WarpModel& warp() { return m_warp; }
  SettingsModel& settings() { return m_settings; }
  DesktopModel& desktop() { return m_desktop; }
  TrayModel& tray() { return m_tray; }
  StartupModel& startup() { return m_startup; }

  void setUrlOpener(DesktopModel::UrlOpener opener) { m_desktop.setUrlOpener(std::move(opener)); }
  void setLinkLauncher(DesktopModel::LinkLauncher launcher) {
    m_desktop.setLinkLauncher(std::move(launcher));
  }
  void setClock(std::function<QDateTime()> now) { m_inbox.setClock(std::move(now)); }

 private:
  SessionModel m_session;
  KeysModel m_keys;
  ServerPanelModel m_panel;
  PlansModel m_plans;
  InboxModel m_inbox;
  AccountModel m_account;
  WarpModel m_warp;
  SettingsModel m_settings;
  DesktopModel m_desktop;
  TrayModel m_tray;
  StartupModel m_startup;
};

}  // namespace orvu
