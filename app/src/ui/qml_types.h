// The C++ objects the screens use, as the QML module "OrvuNative": plain
// classes stay free of QML macros, and these shims name them for QML, so
// qmltyperegistrar writes their .qmltypes and qmllint checks every binding.
// Each screen binds to the object of its concern: Session, VpnKeys (Keys is
// Qt Quick's key handling), ServerPanel, Plans, Inbox, Account, Warp,
// Settings, Desktop, Tray, Startup; Shell and Lang serve them all.
#pragma once

#include <QtQml/qqml.h>

#include <QObject>

#include "services/lang.h"
#include "ui/app_model.h"
#include "ui/root_shell.h"

class QQmlEngine;
class QJSEngine;

namespace orvu {

// The one seam between main and QML: the objects main made, which every
// engine created afterwards gets as its singletons. The engine never owns them.
void setNativeObjects(AppModel& model, RootShell& shell);

struct SessionForeign {
  Q_GADGET
  QML_FOREIGN(orvu::SessionModel)
  QML_NAMED_ELEMENT(Session)
  QML_SINGLETON

 public:
  static SessionModel* create(QQmlEngine*, QJSEngine*);
};

struct KeysForeign {
  Q_GADGET
  QML_FOREIGN(orvu::KeysModel)
  QML_NAMED_ELEMENT(VpnKeys)
  QML_SINGLETON

 public:
  static KeysModel* create(QQmlEngine*, QJSEngine*);
};

struct ServerPanelForeign {
  Q_GADGET
  QML_FOREIGN(orvu::ServerPanelModel)
  QML_NAMED_ELEMENT(ServerPanel)
  QML_SINGLETON

 public:
  static ServerPanelModel* create(QQmlEngine*, QJSEngine*);
};

struct PlansForeign {
  Q_GADGET
  QML_FOREIGN(orvu::PlansModel)
  QML_NAMED_ELEMENT(Plans)
  QML_SINGLETON

 public:
  static PlansModel* create(QQmlEngine*, QJSEngine*);
};

struct InboxForeign {
  Q_GADGET
  QML_FOREIGN(orvu::InboxModel)
  QML_NAMED_ELEMENT(Inbox)
  QML_SINGLETON

 public:
  static InboxModel* create(QQmlEngine*, QJSEngine*);
};

struct AccountForeign {
  Q_GADGET
  QML_FOREIGN(orvu::AccountModel)
  QML_NAMED_ELEMENT(Account)
  QML_SINGLETON

 public:
  static AccountModel* create(QQmlEngine*, QJSEngine*);
};

struct WarpForeign {
  Q_GADGET
  QML_FOREIGN(orvu::WarpModel)
  QML_NAMED_ELEMENT(Warp)
  QML_SINGLETON

 public:
  static WarpModel* create(QQmlEngine*, QJSEngine*);
};

struct SettingsForeign {
  Q_GADGET
  QML_FOREIGN(orvu::SettingsModel)
  QML_NAMED_ELEMENT(Settings)
  QML_SINGLETON

 public:
  static SettingsModel* create(QQmlEngine*, QJSEngine*);
};

struct DesktopForeign {
  Q_GADGET
  QML_FOREIGN(orvu::DesktopModel)
  QML_NAMED_ELEMENT(Desktop)
  QML_SINGLETON

 public:
  static DesktopModel* create(QQmlEngine*, QJSEngine*);
};

struct TrayForeign {
  Q_GADGET
  QML_FOREIGN(orvu::TrayModel)
  QML_NAMED_ELEMENT(Tray)
  QML_SINGLETON

 public:
  static TrayModel* create(QQmlEngine*, QJSEngine*);
};

struct StartupForeign {
  Q_GADGET
  QML_FOREIGN(orvu::StartupModel)
  QML_NAMED_ELEMENT(Startup)
  QML_SINGLETON

 public:
  static StartupModel* create(QQmlEngine*, QJSEngine*);
};

struct ShellForeign {
  Q_GADGET
  QML_FOREIGN(orvu::RootShell)
  QML_NAMED_ELEMENT(Shell)
  QML_SINGLETON

 public:
  static RootShell* create(QQmlEngine*, QJSEngine*);
};

struct LangForeign {
  Q_GADGET
  QML_FOREIGN(orvu::Lang)
  QML_NAMED_ELEMENT(Lang)
  QML_SINGLETON

 public:
  static Lang* create(QQmlEngine*, QJSEngine*);
};

}  // namespace orvu
