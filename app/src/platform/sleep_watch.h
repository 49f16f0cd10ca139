// When the machine wakes from sleep. A tunnel may have died while it slept (a
// different network, a service that restarted), so the app asks at once
// instead of trusting the state it had before.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

namespace orvu {

class SleepWatch : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 signals:
  void resumed();
};

// Sleep seen as a jump of the wall clock between two ticks of a timer: timers
// stand still while the machine sleeps, the wall clock does not. A clock set
// by hand looks the same, which costs one status check.
class ClockJumpWatch : public SleepWatch {
  Q_OBJECT

 public:
  using WallClock = std::function<qint64()>;  // ms since the epoch
  explicit ClockJumpWatch(QObject* parent = nullptr, WallClock wall = {},
                          std::chrono::milliseconds tick = std::chrono::seconds(1),
                          std::chrono::milliseconds jump = std::chrono::seconds(30));

  // One tick: compares the wall clock with the last tick's. The timer calls it.
  void check();

 private:
  WallClock m_wall;
  std::chrono::milliseconds m_tick, m_jump;
  qint64 m_last = 0;
  QTimer m_timer;
};

// The system's own signal: WM_POWERBROADCAST (PBT_APMRESUMEAUTOMATIC) on
// Windows; logind's PrepareForSleep on Linux, or the clock jump when the
// system bus has no logind.
std::unique_ptr<SleepWatch> makeSystemSleepWatch(QObject* parent = nullptr);

}  // namespace orvu
