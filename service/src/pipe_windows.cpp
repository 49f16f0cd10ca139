#include <windows.h>
// after windows.h
#include <sddl.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "paths_log.h"
#include "pipe.h"
#include "server.h"
#include "subprocess.h"

namespace orvusvc {

namespace {

// Owned by SYSTEM, which clients check before they send anything: Windows lets
// only SYSTEM itself (or a holder of the restore privilege) name SYSTEM as the
// owner of a new object. Interactive users may read and write (0x0012019b is
// FILE_GENERIC_READ | FILE_GENERIC_WRITE without FILE_APPEND_DATA, which for a
// pipe is FILE_CREATE_PIPE_INSTANCE), so none of them can add a server
// instance under our name while the service runs.
constexpr const wchar_t* kPipeSddl = L"O:SYG:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x0012019b;;;IU)";
constexpr DWORD kPipeBuffer = 65536;

Error winError(const std::string& what, DWORD code) {
  return Error(what + ": " + windowsErrorText(code));
}

// An elevated administrator running the service in debug mode may name SYSTEM
// as the owner once the restore privilege, which such a token holds but keeps
// disabled, is on; a standard user's token has none to enable.
bool enableRestorePrivilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    return false;
  }
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  bool on = LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &privileges.Privileges[0].Luid) &&
            AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
            GetLastError() == ERROR_SUCCESS;
  CloseHandle(token);
  return on;
}

DWORD msUntil(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(left.count());
}

// Waits for an overlapped operation on `h`, or gives up at the deadline or
// when `stop` is set, cancelling it. The transferred byte count, or -1.
long finishIo(HANDLE h, OVERLAPPED& ov, HANDLE stop, DWORD timeoutMs) {
  const HANDLE events[] = {ov.hEvent, stop};
  const DWORD w = WaitForMultipleObjects(2, events, FALSE, timeoutMs);
  DWORD n = 0;
  if (w != WAIT_OBJECT_0) {
    CancelIoEx(h, &ov);
    // Wait for the cancel itself: the OVERLAPPED must outlive the operation.
    if (GetOverlappedResult(h, &ov, &n, TRUE)) return static_cast<long>(n);
    return -1;
  }
  if (!GetOverlappedResult(h, &ov, &n, FALSE)) return -1;
  return static_cast<long>(n);
}

class Event {
 public:
  Event() : m_h(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() {
    if (m_h) CloseHandle(m_h);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE get() const { return m_h; }

 private:
  HANDLE m_h;
};

// The user SID of the client's process, or empty when it cannot be read. It
// only counts connections per account; nothing is allowed by it.
std::string clientAccount(HANDLE pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeClientProcessId(pipe, &pid)) return {};
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return {};
  std::string account;
  HANDLE token = nullptr;
  if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    LPWSTR sid = nullptr;
    if (size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
      account = narrow(sid);
      LocalFree(sid);
    }
    CloseHandle(token);
  }
  CloseHandle(process);
  return account;
}

class NamedPipeConn : public PipeConn {
 public:
  explicit NamedPipeConn(HANDLE h) : m_h(h), m_account(clientAccount(h)) {}
  ~NamedPipeConn() override { CloseHandle(m_h); }

  long read(char* buf, size_t size, Deadline deadline) override {
    OVERLAPPED ov{};
    ov.hEvent = m_io.get();
    ResetEvent(m_io.get());
    DWORD n = 0;
    const DWORD want = size > kPipeBuffer ? kPipeBuffer : static_cast<DWORD>(size);
    if (ReadFile(m_h, buf, want, &n, &ov)) return static_cast<long>(n);
    const DWORD err = GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) return 0;
    if (err != ERROR_IO_PENDING) return -1;
    const long got = finishIo(m_h, ov, m_stop.get(), msUntil(deadline));
    if (got < 0 && GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return got;
  }

  bool writeAll(std::string_view data, Deadline deadline) override {
    while (!data.empty()) {
      OVERLAPPED ov{};
      ov.hEvent = m_io.get();
      ResetEvent(m_io.get());
      DWORD n = 0;
      const DWORD chunk = data.size() > kPipeBuffer ? kPipeBuffer : static_cast<DWORD>(data.size());
      if (!WriteFile(m_h, data.data(), chunk, &n, &ov)) {
        if (GetLastError() != ERROR_IO_PENDING) return false;
        const long sent = finishIo(m_h, ov, m_stop.get(), msUntil(deadline));
        if (sent <= 0) return false;
        n = static_cast<DWORD>(sent);
      }
      data.remove_prefix(n);
    }
    return true;
  }

  void interrupt() override { SetEvent(m_stop.get()); }

  std::string peerAccount() const override { return m_account; }

 private:
  HANDLE m_h;
  std::string m_account;
  Event m_io;
  Event m_stop;
};

class NamedPipeListener : public PipeListener {
 public:
  NamedPipeListener(std::wstring name, PSECURITY_DESCRIPTOR sd, HANDLE first)
      : m_name(std::move(name)), m_sd(sd), m_next(first) {}
  ~NamedPipeListener() override {
    closeNext();
    LocalFree(m_sd);
  }

  static Result<HANDLE> createInstance(const std::wstring& name, PSECURITY_DESCRIPTOR sd,
                                       bool first) {
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    // The first instance claims the name; nobody else can have created it,
    // so clients reach the service and not an impostor.
    const DWORD open =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    HANDLE h = CreateNamedPipeW(name.c_str(), open, mode, PIPE_UNLIMITED_INSTANCES, kPipeBuffer,
                                kPipeBuffer, 0, &sa);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_OWNER &&
        enableRestorePrivilege()) {
      h = CreateNamedPipeW(name.c_str(), open, mode, PIPE_UNLIMITED_INSTANCES, kPipeBuffer,
                           kPipeBuffer, 0, &sa);
    }
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      if (err == ERROR_INVALID_OWNER) {
        return Error("open " + narrow(name) + ": only SYSTEM may own the pipe (run " +
                     "orvusvc as its service, or debug mode from an elevated terminal)");
      }
      return winError("open " + narrow(name), err);
    }
    return h;
  }

  Result<std::unique_ptr<PipeConn>> accept() override {
    std::lock_guard lock(m_acceptMu);
    for (;;) {
      if (m_closed) {
        closeNext();
        return Error("accept " + narrow(m_name) + ": use of closed listener");
      }
      if (m_next == INVALID_HANDLE_VALUE) {
        auto h = createInstance(m_name, m_sd, false);
        if (!h) return h.error();
        m_next = *h;
      }
      OVERLAPPED ov{};
      ov.hEvent = m_io.get();
      ResetEvent(m_io.get());
      bool connected = ConnectNamedPipe(m_next, &ov) != FALSE;
      if (!connected) {
        const DWORD err = GetLastError();
        if (err == ERROR_PIPE_CONNECTED) {
          connected = true;
        } else if (err == ERROR_IO_PENDING) {
          connected = finishIo(m_next, ov, m_stop.get(), INFINITE) >= 0;
          if (!connected && m_closed) continue;
        } else if (err != ERROR_NO_DATA) {
          return winError("accept " + narrow(m_name), err);
        }
      }
      if (!connected) {
        // The client left before we saw it: offer the same instance again.
        DisconnectNamedPipe(m_next);
        continue;
      }
      HANDLE accepted = m_next;
      m_next = INVALID_HANDLE_VALUE;
      // The next instance exists before this one can close, so the name is
      // never free for another process to take.
      auto h = createInstance(m_name, m_sd, false);
      if (h)
        m_next = *h;
      else
        logf("[svc] no further pipe instance: %s", h.error().message().c_str());
      return std::unique_ptr<PipeConn>(std::make_unique<NamedPipeConn>(accepted));
    }
  }

  void close() override {
    m_closed = true;
    SetEvent(m_stop.get());
    // Without an accept in progress, nobody else will take the offered
    // instance down, and a client could still connect to it.
    std::unique_lock lock(m_acceptMu, std::try_to_lock);
    if (lock.owns_lock()) closeNext();
  }

 private:
  void closeNext() {
    if (m_next != INVALID_HANDLE_VALUE) CloseHandle(m_next);
    m_next = INVALID_HANDLE_VALUE;
  }

  std::wstring m_name;
  PSECURITY_DESCRIPTOR m_sd;
  HANDLE m_next;
  std::mutex m_acceptMu;
  std::atomic<bool> m_closed{false};
  Event m_io;
  Event m_stop;
};

}  // namespace

std::string defaultPipeName() { return "\\\\.\\pipe\\OrvuVPN.v1"; }

Result<std::unique_ptr<PipeListener>> listenPipe(const std::string& name) {
  const std::wstring wname = widen(name);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    return winError("open " + name + ": security descriptor", GetLastError());
  }
  // FILE_FLAG_FIRST_PIPE_INSTANCE is the guard against a squatter; asking
  // whether any instance exists also covers systems that ignore the flag.
  if (WaitNamedPipeW(wname.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND) {
    LocalFree(sd);
    return winError("open " + name, ERROR_ACCESS_DENIED);
  }
  auto first = NamedPipeListener::createInstance(wname, sd, true);
  if (!first) {
    LocalFree(sd);
    return first.error();
  }
  return std::unique_ptr<PipeListener>(std::make_unique<NamedPipeListener>(wname, sd, *first));
}

}  // namespace orvusvc
