// The user's or the system's request to stop a command that stays in the
// foreground: SIGINT or SIGTERM, or Ctrl+C, Ctrl+Break or the console closing.
#pragma once

#include <functional>

namespace orvu {

// `onStop` runs on the Qt event loop's thread, once per request. Call once,
// after the QCoreApplication exists.
void watchStopSignals(std::function<void()> onStop);

}  // namespace orvu
