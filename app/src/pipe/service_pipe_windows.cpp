// The named pipe through kernel32.
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "pipe/service_pipe.h"
#include "pipe/service_pipe_windows.h"

namespace orvu::ServicePipe {

std::string defaultPath() { return "\\\\.\\pipe\\OrvuVPN.v1"; }

std::string defaultAccount() { return "S-1-5-18"; }

namespace {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(n > 0 ? n : 0, L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  }
  return wide;
}

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::string sidText(PSID sid) {
  LPSTR text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return {};
  std::string out = text;
  LocalFree(text);
  return out;
}

// The user SID of a process's token as "S-1-...", or empty.
std::string tokenUser(HANDLE process) {
  HANDLE rawToken = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &rawToken)) return {};
  Handle token(rawToken);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  return sidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// The owner of the pipe object behind `pipe`, as "S-1-...", or empty. Only
// SYSTEM itself (or a holder of the restore privilege) can make a pipe owned
// by SYSTEM, and the service lets no user add an instance to its own, so the
// owner says who serves. The service's process token would say the same, but
// a standard user may not open SYSTEM's.
std::string pipeOwner(HANDLE pipe) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &sd) != ERROR_SUCCESS) {
    return {};
  }
  std::string sid = owner ? sidText(owner) : std::string();
  LocalFree(sd);
  return sid;
}

HANDLE openPipe(const std::wstring& name, unsigned busyWaitMs, Failure& failure) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    HANDLE h =
        CreateFileW(name.c_str(), kClientAccess, 0, nullptr, OPEN_EXISTING, kClientFlags, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) {
      failure = Failure::accessDenied;
      break;
    }
    // Every instance stayed busy: the service is there but does not answer.
    failure = error == ERROR_PIPE_BUSY ? Failure::noAnswer : Failure::notRunning;
    if (error != ERROR_PIPE_BUSY) break;
    if (!WaitNamedPipeW(name.c_str(), busyWaitMs)) break;
  }
  return INVALID_HANDLE_VALUE;
}

bool writeAll(HANDLE pipe, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    if (!WriteFile(pipe, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n,
                   nullptr) ||
        n == 0) {
      return false;
    }
    done += n;
  }
  return true;
}

}  // namespace

std::string currentAccount() { return tokenUser(GetCurrentProcess()); }

std::optional<std::string> exchangeOnce(const std::string& text, const ExchangeOptions& options,
                                        Failure& failure) {
  const std::wstring name = widen(options.path.empty() ? defaultPath() : options.path);
  HANDLE raw = openPipe(name, options.busyWaitMs, failure);
  if (raw == INVALID_HANDLE_VALUE) return std::nullopt;
  Handle pipe(raw);
  const std::string owner = pipeOwner(pipe.get());
  if (owner.empty() ||
      owner != (options.expectedAccount.empty() ? defaultAccount() : options.expectedAccount)) {
    failure = Failure::notOurService;
    return std::nullopt;
  }
  failure = Failure::noAnswer;
  if (!writeAll(pipe.get(), text + "\n")) return std::nullopt;
  std::string answer = gatherLine([&](char* buffer, std::size_t size) -> long {
    DWORD n = 0;
    if (!ReadFile(pipe.get(), buffer, static_cast<DWORD>(size), &n, nullptr)) return -1;
    return static_cast<long>(n);
  });
  pipe.reset();
  std::optional<std::string> decoded = decodeAnswer(answer);
  if (decoded) failure = Failure::none;
  return decoded;
}

std::string accessHint() { return "the service's pipe refused this Windows account"; }

}  // namespace orvu::ServicePipe
