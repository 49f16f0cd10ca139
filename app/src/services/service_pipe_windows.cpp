// The named pipe through kernel32.
#include <windows.h>
// After windows.h.
#include <sddl.h>

#include <memory>
#include <vector>

#include "services/service_pipe.h"

namespace orvu::ServicePipe {

std::string defaultPath() { return "\\\\.\\pipe\\OrvuVPN.v1"; }

std::string defaultAccount() { return "S-1-5-18"; }

namespace {

// An empty input returns at once. The first call, with no output buffer, only measures the length
// in UTF-16 units; the second fills a string of that size.
std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(n > 0 ? n : 0, L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  }
  return wide;
}

// unique_ptr calls this for any non-null value, and INVALID_HANDLE_VALUE is not null, so a handle
// from openPipe has to be checked before it is wrapped.
struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The user SID of a process's token as "S-1-...", or empty.
std::string tokenUser(HANDLE process) {
  HANDLE rawToken = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &rawToken)) return {};
  Handle token(rawToken);
  DWORD size = 0;
  // This call has no buffer and is expected to fail; it is made for the size it reports.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  LPSTR text = nullptr;
  // The SID pointer points into `buffer`, which must stay alive until the conversion is done.
  if (!ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return {};
  }
  std::string sid = text;
  // The system allocated `text`, so it is copied into a std::string first and then released with
  // LocalFree.
  LocalFree(text);
  return sid;
}

// Looks up the process at the pipe's server end and compares its user with `account` as SID text.
// `account` must not be empty, because tokenUser also returns empty when it fails; exchangeOnce
// puts in the default for that reason.
bool serverIs(HANDLE pipe, const std::string& account) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) return false;
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  return tokenUser(process.get()) == account;
}

// Returns a raw handle that the caller must close, or INVALID_HANDLE_VALUE with `failure` set.
// After a busy first attempt, `failure` can still hold noAnswer on success.
HANDLE openPipe(const std::wstring& name, unsigned busyWaitMs, Failure& failure) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) {
      failure = Failure::accessDenied;
      break;
    }
    // Every instance stayed busy: the service is there but does not answer.
    failure = error == ERROR_PIPE_BUSY ? Failure::noAnswer : Failure::notRunning;
    if (error != ERROR_PIPE_BUSY) break;
    // A free instance may be taken by another client before the next CreateFileW, hence the loop.
    // A wait that fails leaves noAnswer as the reason.
    if (!WaitNamedPipeW(name.c_str(), busyWaitMs)) break;
  }
  return INVALID_HANDLE_VALUE;
}

// WriteFile may take only part of the bytes, so the loop goes on from `done`. A write of zero
// bytes counts as failure, or the loop could spin forever.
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
  // This check comes before the write so that the request is not sent to a process running under
  // another account.
  if (!serverIs(pipe.get(),
                options.expectedAccount.empty() ? defaultAccount() : options.expectedAccount)) {
    failure = Failure::notOurService;
    return std::nullopt;
  }
  // Set in advance, so a failed write and an answer that does not decode both report noAnswer;
  // only a decoded answer changes it to none.
  failure = Failure::noAnswer;
  if (!writeAll(pipe.get(), text + "\n")) return std::nullopt;
  std::string answer = gatherLine([&](char* buffer, std::size_t size) -> long {
    DWORD n = 0;
    // A failed read, such as one after the server closed its end, becomes -1 for gatherLine;
    // otherwise it gets the byte count.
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
