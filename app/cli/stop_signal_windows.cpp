#include <windows.h>

#include <QCoreApplication>
#include <QMetaObject>

#include "stop_signal.h"

namespace orvu {

namespace {

std::function<void()>* g_onStop = nullptr;

// Runs on a thread of the system's own: the request is handed to the event loop.
BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [] { (*g_onStop)(); }, Qt::QueuedConnection);
      // A closing console ends the process once this returns: the disconnect
      // gets a moment first.
      if (event == CTRL_CLOSE_EVENT) Sleep(3000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void watchStopSignals(std::function<void()> onStop) {
  g_onStop = new std::function<void()>(std::move(onStop));
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace orvu
