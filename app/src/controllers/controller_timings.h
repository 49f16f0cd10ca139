// Durations and the clock the controllers use, shortened or moved by tests.
#pragma once

#include <QDateTime>
#include <chrono>
#include <functional>

namespace orvu {

struct ControllerTimings {
  std::chrono::milliseconds watchdog{40000};
  std::chrono::milliseconds retryPause{500};
  std::chrono::seconds grace{12};
  std::chrono::milliseconds uptimeTick{1000};
  std::chrono::milliseconds livePingInterval{5000};
  std::chrono::milliseconds livePingLimit{5000};
  std::chrono::milliseconds geoIpLimit{6000};
  // The tunnel's health check, and how long a server found dark is left alone.
  std::chrono::milliseconds healthInterval{10000};
  std::chrono::milliseconds healthLimit{5000};
  int healthFailures = 3;
  std::chrono::milliseconds blockFor{10 * 60 * 1000};
  // A background refresh of a key that gets no answer in this time has failed.
  std::chrono::milliseconds refreshLimit{60000};
  std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
};

}  // namespace orvu
