/*
 * Listens on the system bus for logind's sleep signal and emits resumed() when the machine is
 * back. The factory falls back to the clock comparison when the bus, the service or the
 * subscription is not available.
 */
#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include "platform/sleep_watch.h"

namespace orvu {
namespace {

// logind says "PrepareForSleep(true)" before the machine sleeps and
// "PrepareForSleep(false)" once it is back.
class LogindSleepWatch : public SleepWatch {
  Q_OBJECT

 public:
  using SleepWatch::SleepWatch;

  bool subscribe() {
    // The slot is found by its text signature, so its name and bool parameter must match the
    // declaration below.
    return QDBusConnection::systemBus().connect(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
        SLOT(onPrepareForSleep(bool)));
  }

 private slots:
  void onPrepareForSleep(bool going) {
    if (!going) emit resumed();
  }
};

}  // namespace

// A parent also deletes its children, so a caller passing one must destroy the returned pointer
// first.
std::unique_ptr<SleepWatch> makeSystemSleepWatch(QObject* parent) {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (bus.isConnected() && bus.interface() &&
      bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.login1"))) {
    auto logind = std::make_unique<LogindSleepWatch>(parent);
    if (logind->subscribe()) return logind;
  }
  return std::make_unique<ClockJumpWatch>(parent);
}

}  // namespace orvu

#include "sleep_watch_linux.moc"
