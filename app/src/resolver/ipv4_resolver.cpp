#include "resolver/ipv4_resolver.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace orvu {
namespace {

#ifdef _WIN32
bool socketsReady() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}
#else
bool socketsReady() { return true; }
#endif

std::string dotted(const sockaddr_in& addr) {
  unsigned char b[4];
  std::memcpy(b, &addr.sin_addr, 4);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// Calls getaddrinfo and lists the IPv4 answers in order, without repeats.
std::vector<std::string> lookup(const std::string& host, int family, int flags) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* answer = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &answer) != 0 || !answer) return {};
  std::vector<std::string> out;
  for (const addrinfo* a = answer; a; a = a->ai_next) {
    if (a->ai_family != AF_INET || !a->ai_addr ||
        a->ai_addrlen < static_cast<decltype(a->ai_addrlen)>(sizeof(sockaddr_in)))
      continue;
    std::string ip = dotted(*reinterpret_cast<const sockaddr_in*>(a->ai_addr));
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
  }
  freeaddrinfo(answer);
  return out;
}

// Lives as long as the slower of the caller and the lookup thread.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::vector<std::string> addresses;
};

}  // namespace

std::vector<std::string> resolveIpv4(const std::string& host, std::chrono::milliseconds limit) {
  if (host.empty() || host.find('\0') != std::string::npos || !socketsReady()) return {};

  // A literal never needs the network: numeric parsing only, any family, so an
  // IPv6 literal is known as one and not sent to DNS as a name.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* numeric = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &numeric) == 0) {
    freeaddrinfo(numeric);
    return lookup(host, AF_INET, AI_NUMERICHOST);
  }

  auto pending = std::make_shared<PendingLookup>();
  try {
    std::thread([pending, host] {
      std::vector<std::string> addresses = lookup(host, AF_INET, 0);
      std::lock_guard<std::mutex> lock(pending->mutex);
      pending->addresses = std::move(addresses);
      pending->finished = true;
      pending->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return {};  // no thread to spare: treat like a lookup that never answered
  }

  std::unique_lock<std::mutex> lock(pending->mutex);
  if (!pending->done.wait_for(lock, limit, [&] { return pending->finished; })) return {};
  return std::move(pending->addresses);
}

}  // namespace orvu
