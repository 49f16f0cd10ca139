#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <iphlpapi.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "tcp_probe.h"

namespace orvusvc {

namespace {

// The owning processes of the listeners that take connections to
// 127.0.0.1:port: bound to it, to 0.0.0.0, or to IPv6's any address (which
// takes IPv4 too unless the socket is IPv6-only, which the table does not say).
// None when the table cannot be read, with `readable` false.
std::vector<DWORD> listenerPids(int port, bool* readable) {
  std::vector<DWORD> pids;
  *readable = true;
  for (ULONG family : {static_cast<ULONG>(AF_INET), static_cast<ULONG>(AF_INET6)}) {
    std::vector<char> buf;
    DWORD size = 0;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between the size query and the read.
    for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
      buf.resize(size + 1024);
      size = static_cast<DWORD>(buf.size());
      rc = GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    if (rc != NO_ERROR) {
      *readable = false;
      continue;
    }
    if (family == AF_INET) {
      const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        const u_long addr = ntohl(row.dwLocalAddr);
        if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
        if (addr == INADDR_LOOPBACK || addr == INADDR_ANY) pids.push_back(row.dwOwningPid);
      }
    } else {
      static const UCHAR kAny[16] = {};
      static const UCHAR kMappedLoopback[16] = {0, 0, 0,    0,    0,   0, 0, 0,
                                                0, 0, 0xff, 0xff, 127, 0, 0, 1};
      const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
        if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
        if (std::memcmp(row.ucLocalAddr, kAny, 16) == 0 ||
            std::memcmp(row.ucLocalAddr, kMappedLoopback, 16) == 0) {
          pids.push_back(row.dwOwningPid);
        }
      }
    }
  }
  return pids;
}

}  // namespace

bool localPortAccepts(int port, std::chrono::milliseconds timeout) {
  static std::once_flag wsa;
  std::call_once(wsa, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!ok && WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{static_cast<long>(timeout.count() / 1000),
               static_cast<long>((timeout.count() % 1000) * 1000)};
    ok = select(0, nullptr, &writable, &failed, &tv) > 0 && FD_ISSET(s, &writable);
  }
  closesocket(s);
  return ok;
}

// A table that cannot be read says nothing: the owner check after the core's
// start is what refuses a squatter then.
bool localPortTaken(int port) {
  bool readable = false;
  return !listenerPids(port, &readable).empty();
}

bool localPortHeldBy(int port, long pid) {
  bool readable = false;
  const std::vector<DWORD> pids = listenerPids(port, &readable);
  if (!readable || pids.empty()) return false;
  for (DWORD owner : pids) {
    if (static_cast<long>(owner) != pid) return false;
  }
  return true;
}

}  // namespace orvusvc
