/*
 * Compares the wall clock across timer ticks and emits resumed() when far more time has passed
 * than a tick explains.
 */
#include "platform/sleep_watch.h"

#include <QDateTime>

namespace orvu {

ClockJumpWatch::ClockJumpWatch(QObject* parent, WallClock wall, std::chrono::milliseconds tick,
                               std::chrono::milliseconds jump)
    : SleepWatch(parent),
      m_wall(wall ? std::move(wall) : [] { return QDateTime::currentMSecsSinceEpoch(); }),
      m_tick(tick),
      m_jump(jump),
      m_last(m_wall()) {
  connect(&m_timer, &QTimer::timeout, this, &ClockJumpWatch::check);
  m_timer.start(m_tick);
}

void ClockJumpWatch::check() {
  const qint64 now = m_wall();
  const qint64 gap = now - m_last;
  m_last = now;
  // By default the gap must exceed 1000 + 30000 = 31000 ms; a clock set back gives a negative gap
  // and no signal.
  if (gap > (m_tick + m_jump).count()) emit resumed();
}

}  // namespace orvu
