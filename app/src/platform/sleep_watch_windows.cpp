#include <windows.h>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>

#include "platform/sleep_watch.h"

namespace orvu {
namespace {

// Top-level windows receive the power broadcast; Qt hands every message of
// its windows to the application's native filters first.
class PowerBroadcastWatch : public SleepWatch, public QAbstractNativeEventFilter {
 public:
  explicit PowerBroadcastWatch(QObject* parent) : SleepWatch(parent) {
    QCoreApplication::instance()->installNativeEventFilter(this);
  }
  ~PowerBroadcastWatch() override {
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "windows_generic_MSG") return false;
    const MSG* msg = static_cast<const MSG*>(message);
    // Sent on every resume, whether or not a user is at the machine.
    if (msg->message == WM_POWERBROADCAST && msg->wParam == PBT_APMRESUMEAUTOMATIC) emit resumed();
    return false;
  }
};

}  // namespace

std::unique_ptr<SleepWatch> makeSystemSleepWatch(QObject* parent) {
  return std::make_unique<PowerBroadcastWatch>(parent);
}

}  // namespace orvu
