// Word that the machine's IPv4 routing table may have changed, so the tunnel
// can follow its default gateway without polling a command.
#pragma once

#include <chrono>
#include <memory>

namespace orvusvc {

class RouteEvents {
 public:
  virtual ~RouteEvents() = default;
  // Blocks until the table may have changed (true) or `limit` passed
  // (false). After close() it returns false at once.
  virtual bool wait(std::chrono::milliseconds limit) = 0;
  // False when no word of changes can come, so the caller must poll.
  virtual bool notifies() const = 0;
  // Ends every wait, now and later; callable from any thread.
  virtual void close() = 0;
};

// Linux: a netlink route subscription. Windows: NotifyRouteChange2. Where
// neither can be had, waits only time out and notifies() is false.
std::unique_ptr<RouteEvents> openRouteEvents();

}  // namespace orvusvc
