#include <windows.h>
// clang-format off
#include <shlobj.h>
// clang-format on

#include <filesystem>
#include <string>
#include <vector>

#include "paths_log.h"
#include "subprocess.h"

namespace orvusvc {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& utf16) {
  if (utf16.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string windowsErrorText(unsigned long code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = n > 0 ? narrow(std::wstring(text, n)) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) message = "Windows error " + std::to_string(code);
  return message;
}

// The machine's ProgramData as Windows keeps it (what the uninstaller's
// all-users folder is too), never the environment's %ProgramData%: that is
// whatever the starting process had (under Wine the service manager gives
// C:\users\Public). ORVU_DATA_DIR overrides it, as on Linux.
std::string dataDir() {
  std::wstring dir(MAX_PATH, L'\0');
  DWORD n = GetEnvironmentVariableW(L"ORVU_DATA_DIR", dir.data(), static_cast<DWORD>(dir.size()));
  if (n > dir.size()) {
    dir.resize(n);
    n = GetEnvironmentVariableW(L"ORVU_DATA_DIR", dir.data(), static_cast<DWORD>(dir.size()));
  }
  if (n > 0 && n < dir.size()) return narrow(dir.substr(0, n));
  // FOLDERID_ProgramData
  constexpr GUID kProgramData{
      0x62ab5d82, 0xfdc1, 0x4dc3, {0xa9, 0xdd, 0x07, 0x0d, 0x1d, 0x49, 0x5d, 0x97}};
  std::wstring base = L"C:\\ProgramData";
  PWSTR known = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(kProgramData, 0, nullptr, &known)) && known != nullptr) {
    base = known;
  }
  CoTaskMemFree(known);
  return narrow((std::filesystem::path(base) / L"OrvuVPN").wstring());
}

std::string xrayProgramName() { return "xray.exe"; }
std::string tun2socksProgramName() { return "tun2socks.exe"; }

Result<std::string> programPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Error(windowsErrorText(GetLastError()));
    if (n < buf.size()) return narrow(buf.substr(0, n));
    buf.resize(buf.size() * 2);
  }
}

std::tm localTime(std::time_t when) {
  std::tm t{};
  localtime_s(&t, &when);
  return t;
}

}  // namespace orvusvc
