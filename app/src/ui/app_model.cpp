/*
 * Builds the screen models in the order the header declares them, handing each the collaborators
 * it takes; m_desktop takes none and so falls to its default constructor.
 */
#include "ui/app_model.h"

namespace orvu {

AppModel::AppModel(VpnController& controller, InboxService& inbox, PushService& push,
                   Preferences& prefs, const AppSettings& settings)
    : m_session(controller, settings),
      m_keys(controller),
      m_panel(controller),
      m_plans(controller),
      m_inbox(inbox),
      m_account(controller, settings),
      m_warp(controller),
      m_settings(controller, push, prefs, settings),
      m_tray(controller, prefs),
      m_startup(controller, prefs) {}

}  // namespace orvu
