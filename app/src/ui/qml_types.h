// The C++ objects the screens use, as the QML module "OrvuNative": plain
// classes stay free of QML macros, and these shims name them for QML, so
// qmltyperegistrar writes their .qmltypes and qmllint checks every binding.
#pragma once

#include <QtQml/qqml.h>

#include <QObject>

#include "i18n/lang.h"
#include "ui/app_model.h"
#include "ui/root_shell.h"

class QQmlEngine;
class QJSEngine;

namespace orvu {

// The one seam between main and QML: the objects main made, which every
// engine created afterwards gets as its singletons. The engine never owns them.
void setNativeObjects(AppModel& model, RootShell& shell);

struct AppForeign {
  Q_GADGET
  QML_FOREIGN(orvu::AppModel)
  QML_NAMED_ELEMENT(App)
  QML_SINGLETON

 public:
  static AppModel* create(QQmlEngine*, QJSEngine*);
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
