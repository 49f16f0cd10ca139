/*
 * Turns SIGINT and SIGTERM into a call of `onStop` on the Qt event loop: the handler writes one
 * byte to a pipe, and a notifier on the read end empties the pipe and runs the callback.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "stop_signal.h"

namespace orvu {

namespace {

int g_wakeFd = -1;

// Only what is safe in a signal handler: one write to the pipe.
void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_wakeFd, &byte, 1);
}

}  // namespace

void watchStopSignals(std::function<void()> onStop) {
  int fds[2];
  // Non-blocking, so the read loop below ends once the pipe is empty instead of hanging the event
  // loop.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // Set before the handlers are installed, since onSignal writes to it.
  g_wakeFd = fds[1];
  auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                   [fd = fds[0], onStop = std::move(onStop)] {
                     char buf[16];
                     while (::read(fd, buf, sizeof buf) > 0) {
                     }
                     onStop();
                   });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace orvu
