// Route changes from NotifyRouteChange2. Where it cannot be had, waits only
// time out and the caller polls.
// Winsock 2 and its IP definitions before windows.h and iphlpapi.h, which
// declare the route notifications only after them.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <condition_variable>
#include <mutex>

#include "route_events.h"

namespace orvusvc {
namespace {

class WindowsRouteEvents : public RouteEvents {
 public:
  WindowsRouteEvents() {
    if (NotifyRouteChange2(AF_INET, &WindowsRouteEvents::changed, this, FALSE, &m_handle) !=
        NO_ERROR) {
      m_handle = nullptr;
    }
  }
  ~WindowsRouteEvents() override {
    // Waits for a callback in progress, so none runs on a freed object.
    if (m_handle != nullptr) CancelMibChangeNotify2(m_handle);
  }

  bool wait(std::chrono::milliseconds limit) override {
    std::unique_lock lock(m_mu);
    const bool woken = m_cv.wait_for(lock, limit, [&] { return m_closed || m_changed; });
    if (m_closed || !woken) return false;
    m_changed = false;
    return true;
  }

  bool notifies() const override { return m_handle != nullptr; }

  void close() override {
    {
      std::lock_guard lock(m_mu);
      m_closed = true;
    }
    m_cv.notify_all();
  }

 private:
  static void WINAPI changed(void* context, MIB_IPFORWARD_ROW2*, MIB_NOTIFICATION_TYPE) {
    auto* self = static_cast<WindowsRouteEvents*>(context);
    {
      std::lock_guard lock(self->m_mu);
      self->m_changed = true;
    }
    self->m_cv.notify_all();
  }

  HANDLE m_handle = nullptr;
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_changed = false;
  bool m_closed = false;
};

}  // namespace

std::unique_ptr<RouteEvents> openRouteEvents() { return std::make_unique<WindowsRouteEvents>(); }

}  // namespace orvusvc
