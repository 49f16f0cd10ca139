/*
 * Plays the pipe script over a Windows named pipe. Each client needs a pipe instance of its own,
 * so the acceptor waits on one instance, creates the next, and hands the connected one to a thread
 * that reads, records, answers and closes it. Every instance is made with the same security
 * descriptor, which must outlive the acceptor.
 */
#include <windows.h>
// After windows.h.
#include <sddl.h>

#include <cstdlib>
#include <vector>

#include "fake_pipe_server.h"

namespace {

// Widens byte by byte, which is right for ASCII text such as a SID.
std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::wstring currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) std::abort();
  std::vector<unsigned char> buffer(512);
  DWORD size = 0;
  LPWSTR text = nullptr;
  if (!GetTokenInformation(token, TokenUser, buffer.data(), buffer.size(), &size) ||
      !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    std::abort();
  }
  CloseHandle(token);
  std::wstring sid = text;
  LocalFree(text);
  return sid;
}

// An explicit owner: Wine gives a pipe made without a descriptor none at all.
PSECURITY_DESCRIPTOR descriptorOwnedBy(const std::string& owner) {
  const std::wstring sid = owner.empty() ? currentUserSid() : widen(owner);
  // Owner and group are the same SID, and the access list grants everyone full access, so a test
  // that changes the owner changes nothing about who may connect.
  const std::wstring sddl = L"O:" + sid + L"G:" + sid + L"D:(A;;GA;;;WD)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    std::abort();
  }
  return sd;
}

HANDLE newInstance(const std::string& path, PSECURITY_DESCRIPTOR sd) {
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  return CreateNamedPipeW(widen(path).c_str(), PIPE_ACCESS_DUPLEX,
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                          65536, 65536, 0, &sa);
}

// What the client let this server do with its identity.
int impersonationLevel(HANDLE instance) {
  if (!ImpersonateNamedPipeClient(instance)) return -1;
  int level = -1;
  HANDLE token = nullptr;
  // TRUE opens the token as the process itself; under a low impersonation level the thread's
  // borrowed identity would not be allowed to.
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
    SECURITY_IMPERSONATION_LEVEL value{};
    DWORD size = 0;
    if (GetTokenInformation(token, TokenImpersonationLevel, &value, sizeof value, &size)) {
      level = value;
    }
    CloseHandle(token);
  }
  // Impersonation belongs to the thread, so it is dropped before the thread goes on to answer.
  RevertToSelf();
  return level;
}

}  // namespace

FakePipeServer::FakePipeServer(PipeScript script, PipePlace place)
    : m_script(std::move(script)), m_place(std::move(place)) {
  static std::atomic<int> serial{0};
  m_path = !m_place.path.empty()
               ? m_place.path
               : "\\\\.\\pipe\\orvu-fake-" + std::to_string(GetCurrentProcessId()) + "-" +
                     std::to_string(serial++);
  m_descriptor = descriptorOwnedBy(m_place.owner);
  // The first instance exists before the constructor returns, so a client can open the path at
  // once.
  HANDLE first = newInstance(m_path, m_descriptor);
  if (first == INVALID_HANDLE_VALUE) std::abort();
  m_listener = reinterpret_cast<std::intptr_t>(first);
  m_acceptor = std::thread([this] { serve(); });
}

FakePipeServer::~FakePipeServer() {
  // Set before the wake-up connection, so the acceptor sees it when ConnectNamedPipe returns and
  // does not serve that connection.
  m_stop = true;
  // Wakes the acceptor blocked in ConnectNamedPipe.
  HANDLE wake = CreateFileW(widen(m_path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  m_acceptor.join();
  if (wake != INVALID_HANDLE_VALUE) CloseHandle(wake);
  for (auto& t : m_connections) t.join();
  LocalFree(m_descriptor);
}

void FakePipeServer::serve() {
  HANDLE instance = reinterpret_cast<HANDLE>(m_listener);
  while (true) {
    // A client may connect between the creation of the instance and this call; that is reported as
    // an error but is a usable connection.
    BOOL ok = ConnectNamedPipe(instance, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
    if (m_stop || !ok) {
      CloseHandle(instance);
      return;
    }
    // Made before the current client is served, so the path keeps an instance for the next one.
    HANDLE next = newInstance(m_path, m_descriptor);
    m_connections.emplace_back([this, instance] {
      std::string line;
      char c = 0;
      DWORD n = 0;
      while (ReadFile(instance, &c, 1, &n, nullptr) && n == 1 && c != '\n') line += c;
      {
        // Impersonation needs data read from the client first.
        const int level = impersonationLevel(instance);
        std::lock_guard lock(m_mutex);
        // Stored before record() wakes a waiter, so a request that waitForRequests has counted
        // already has its level.
        m_levels.push_back(level);
      }
      record(line);
      std::this_thread::sleep_for(m_script.delay);
      for (std::size_t i = 0; i < m_script.chunks.size() && !m_stop; ++i) {
        if (i > 0) std::this_thread::sleep_for(m_script.gap);
        const std::string& chunk = m_script.chunks[i];
        if (!WriteFile(instance, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr)) {
          break;
        }
      }
      // Blocks until the client has read everything; disconnecting first would discard unread
      // bytes.
      FlushFileBuffers(instance);
      DisconnectNamedPipe(instance);
      CloseHandle(instance);
    });
    if (next == INVALID_HANDLE_VALUE) return;
    instance = next;
  }
}
