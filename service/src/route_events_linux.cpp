// Route changes from a netlink subscription: the kernel wakes us, nothing runs
// while the table stays as it is.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "route_events.h"

namespace orvusvc {
namespace {

class NetlinkRouteEvents : public RouteEvents {
 public:
  NetlinkRouteEvents() {
    m_stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (m_sock < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_ROUTE;
    if (bind(m_sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(m_sock);
      m_sock = -1;
    }
  }
  ~NetlinkRouteEvents() override {
    if (m_sock >= 0) ::close(m_sock);
    if (m_stop >= 0) ::close(m_stop);
  }

  bool wait(std::chrono::milliseconds limit) override {
    pollfd fds[2] = {{m_stop, POLLIN, 0}, {m_sock, POLLIN, 0}};
    const int n = poll(fds, m_sock >= 0 ? 2 : 1, static_cast<int>(limit.count()));
    if (n <= 0 || fds[0].revents != 0 || m_sock < 0) return false;
    // Only that something changed matters; the table is read afresh. A full
    // queue (ENOBUFS) also means changes were missed.
    char buf[8192];
    for (;;) {
      const ssize_t got = recv(m_sock, buf, sizeof buf, MSG_DONTWAIT);
      if (got > 0 || (got < 0 && errno == ENOBUFS)) continue;
      return true;
    }
  }

  bool notifies() const override { return m_sock >= 0; }

  void close() override {
    const uint64_t one = 1;
    ssize_t n = write(m_stop, &one, sizeof one);
    (void)n;
  }

 private:
  int m_sock = -1;
  int m_stop = -1;
};

}  // namespace

std::unique_ptr<RouteEvents> openRouteEvents() { return std::make_unique<NetlinkRouteEvents>(); }

}  // namespace orvusvc
