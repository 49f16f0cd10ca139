#include "ui/screen_support.h"

#include <QJSEngine>

#include "core/display.h"

namespace orvu {

void callBack(const QPointer<QObject>& owner, QJSValue done, const QJSValueList& args) {
  if (owner && done.isCallable()) done.call(args);
}

void callBackWith(const QPointer<QObject>& owner, QJSValue done, const QVariant& value) {
  if (!owner || !done.isCallable()) return;
  QJSEngine* engine = qjsEngine(owner.data());
  done.call({engine ? engine->toScriptValue(value) : QJSValue()});
}

QVariantMap serverRow(const VpnServer& s, bool selected) {
  return {{"id", qs(s.id)},
          {"name", qs(s.name)},
          {"flag", qs(s.flag)},
          {"protocol", qs(std::string(name(s.protocol)))},
          {"protocolLabel", qs(orvu::protocolLabel(s.protocol))},
          {"transportLabel", qs(orvu::transportLabel(s))},
          {"latencyLabel", qs(latencyLabel(s.latencyMs))},
          {"level", s.signalLevel()},
          {"color", qs(signalColorHex(s.latencyMs))},
          {"selected", selected}};
}

}  // namespace orvu
