// What the screens' objects share: answering a QML callback only while its
// owner lives, starting a task without waiting, and a server as a row.
#pragma once

#include <QCoroTask>
#include <QJSValue>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <string>

#include "core/vpn_models.h"

namespace orvu {

inline QString qs(const std::string& s) { return QString::fromStdString(s); }

// Runs `done` with `args` unless `owner` is gone.
void callBack(const QPointer<QObject>& owner, QJSValue done, const QJSValueList& args = {});
// The same with one value, converted by the owner's engine.
void callBackWith(const QPointer<QObject>& owner, QJSValue done, const QVariant& value);

// Starts a task without waiting for it: a dropped task runs on to its end.
template <typename T>
void detach(QCoro::Task<T>&&) {}

// One server as the lists and the home screen's card show it.
QVariantMap serverRow(const VpnServer& server, bool selected);

}  // namespace orvu
