// Who holds a loopback TCP port, against real sockets of this process.
#include "tcp_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace orvusvc {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
using Socket = SOCKET;
const Socket kNoSocket = INVALID_SOCKET;
void closeSocket(Socket s) { closesocket(s); }
long ownPid() { return static_cast<long>(GetCurrentProcessId()); }
// Wine's table names no owner (process 0) for any socket; an owner that is
// not named must not pass as the core.
bool ownersNamed() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return !(ntdll && GetProcAddress(ntdll, "wine_get_version"));
}
#else
using Socket = int;
const Socket kNoSocket = -1;
void closeSocket(Socket s) { close(s); }
long ownPid() { return static_cast<long>(getpid()); }
bool ownersNamed() { return true; }
#endif

struct Bound {
  Socket socket = kNoSocket;
  int port = 0;
};

// A socket of this process on a port the system picks.
Bound bindSocket(int family, bool anyAddress, bool listening) {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return {};
#endif
  Bound b;
  b.socket = socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (b.socket == kNoSocket) return {};
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(anyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    size = sizeof *a;
  }
  if (bind(b.socket, reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
      (listening && listen(b.socket, 4) != 0) ||
      getsockname(b.socket, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
    closeSocket(b.socket);
    return {};
  }
  b.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return b;
}

TEST(TcpProbe, APortIsTakenByAnyListenerThatGetsLoopbackAndHeldOnlyByItsOwner) {
  struct Case {
    const char* name;
    int family;
    bool anyAddress;
  };
  for (const Case& k : {Case{"127.0.0.1", AF_INET, false}, Case{"0.0.0.0", AF_INET, true},
                        Case{"IPv6's any address", AF_INET6, true}}) {
    SCOPED_TRACE(k.name);
    const Bound b = bindSocket(k.family, k.anyAddress, /*listening=*/true);
    ASSERT_NE(b.socket, kNoSocket);
    EXPECT_TRUE(localPortTaken(b.port));
    EXPECT_EQ(localPortHeldBy(b.port, ownPid()), ownersNamed());
    EXPECT_FALSE(localPortHeldBy(b.port, ownPid() + 1));
    closeSocket(b.socket);
    EXPECT_FALSE(localPortHeldBy(b.port, ownPid()));
  }
}

TEST(TcpProbe, AFreePortIsNeitherTakenNorHeld) {
  Bound b = bindSocket(AF_INET, false, /*listening=*/false);
  ASSERT_NE(b.socket, kNoSocket);
  closeSocket(b.socket);
  EXPECT_FALSE(localPortTaken(b.port));
  EXPECT_FALSE(localPortHeldBy(b.port, ownPid()));
}

#ifndef _WIN32
// The core could not bind an address held without a listener: as good as taken.
TEST(TcpProbe, ABoundSocketThatDoesNotListenTakesThePort) {
  const Bound b = bindSocket(AF_INET, false, /*listening=*/false);
  ASSERT_NE(b.socket, kNoSocket);
  EXPECT_TRUE(localPortTaken(b.port));
  EXPECT_FALSE(localPortHeldBy(b.port, ownPid()));
  closeSocket(b.socket);
}
#endif

}  // namespace
}  // namespace orvusvc
