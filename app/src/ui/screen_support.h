// What the screens' objects share: answering a request on a later turn,
// starting a task without waiting, and a server as a row.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <string>
#include <utility>

#include "core/vpn_models.h"

namespace orvu {

inline QString qs(const std::string& s) { return QString::fromStdString(s); }

// Runs `answer` on a later turn, and not at all once `receiver` is gone. A
// request's answer goes through here so that the ticket is back with the
// caller before the answer that names it, even when the work ended at once.
template <typename F>
void answerLater(QObject* receiver, F&& answer) {
  QTimer::singleShot(0, receiver, std::forward<F>(answer));
}

// Starts a task without waiting for it: a dropped task runs on to its end.
template <typename T>
void detach(QCoro::Task<T>&&) {}

// One server as the lists and the home screen's card show it.
QVariantMap serverRow(const VpnServer& server, bool selected);

}  // namespace orvu
