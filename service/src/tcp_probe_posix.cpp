#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "tcp_probe.h"

namespace orvusvc {

namespace {

// The kernel's TCP tables print addresses as the bytes in memory, in hex.
constexpr const char* kListenState = "0A";
constexpr const char* kV4Loopback = "0100007F";
constexpr const char* kV4Any = "00000000";
constexpr const char* kV6Any = "00000000000000000000000000000000";
constexpr const char* kV6MappedLoopback = "0000000000000000FFFF00000100007F";

// Whether a listener bound to `addr` (of `family`, in network order) takes
// connections to 127.0.0.1. An IPv6 listener on any address takes IPv4 too
// unless it is IPv6-only, which neither source says: counted.
bool takesLoopback(int family, const uint32_t addr[4]) {
  if (family == AF_INET) return addr[0] == htonl(INADDR_LOOPBACK) || addr[0] == 0;
  const bool mapped = addr[0] == 0 && addr[1] == 0 && addr[2] == htonl(0xffff);
  return (addr[0] | addr[1] | addr[2] | addr[3]) == 0 ||
         (mapped && addr[3] == htonl(INADDR_LOOPBACK));
}

// The listeners through the kernel's socket diagnostics, which walk only the
// table of listening sockets; none when they cannot be asked.
std::optional<std::set<unsigned long>> listenerInodesByNetlink(int port) {
  std::set<unsigned long> inodes;
  for (int family : {AF_INET, AF_INET6}) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = static_cast<uint8_t>(family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = 1u << TCP_LISTEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof ask)) {
      close(fd);
      return std::nullopt;
    }
    alignas(nlmsghdr) char buf[32768];
    bool done = false, failed = false;
    while (!done && !failed) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = true;
        break;
      }
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
           h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
          failed = true;
          break;
        }
        const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(msg->id.idiag_sport) == port && takesLoopback(family, msg->id.idiag_src)) {
          inodes.insert(msg->idiag_inode);
        }
      }
    }
    close(fd);
    if (failed) return std::nullopt;
  }
  return inodes;
}

// Socket inodes of the listeners (in this network namespace) that take
// connections to 127.0.0.1:port. The kernel's text tables are the fallback:
// reading them walks every connection's slot, some milliseconds a read.
std::set<unsigned long> listenerInodes(int port) {
  if (auto found = listenerInodesByNetlink(port)) return *found;
  std::set<unsigned long> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode)) {
        continue;
      }
      const size_t colon = local.find(':');
      if (state != kListenState || colon == std::string::npos) continue;
      if (std::stol(local.substr(colon + 1), nullptr, 16) != port) continue;
      const std::string address = local.substr(0, colon);
      if (address == kV4Loopback || address == kV4Any || address == kV6Any ||
          address == kV6MappedLoopback) {
        inodes.insert(inode);
      }
    }
  }
  return inodes;
}

// A socket that does not listen may still hold the address; binding it is the
// only way to know. SO_REUSEADDR, as a server sets it, so that connections of
// an earlier core in TIME_WAIT do not count.
bool addressHeld(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool held =
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
  close(fd);
  return held;
}

}  // namespace

bool localPortAccepts(int port, std::chrono::milliseconds timeout) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  close(fd);
  return ok;
}

bool localPortTaken(int port) { return !listenerInodes(port).empty() || addressHeld(port); }

bool localPortHeldBy(int port, long pid) {
  std::set<unsigned long> listeners = listenerInodes(port);
  if (listeners.empty()) return false;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fdDir.c_str());
  if (!dir) return false;
  while (dirent* entry = readdir(dir)) {
    char target[64];
    const std::string link = fdDir + "/" + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) listeners.erase(inode);
  }
  closedir(dir);
  return listeners.empty();
}

}  // namespace orvusvc
