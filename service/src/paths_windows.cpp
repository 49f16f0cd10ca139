#include <windows.h>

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

std::string dataDir() {
  std::wstring base(MAX_PATH, L'\0');
  DWORD n = GetEnvironmentVariableW(L"ProgramData", base.data(), static_cast<DWORD>(base.size()));
  if (n > base.size()) {
    base.resize(n);
    n = GetEnvironmentVariableW(L"ProgramData", base.data(), static_cast<DWORD>(base.size()));
  }
  base.resize(n < base.size() ? n : 0);
  if (base.empty()) base = L"C:\\ProgramData";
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
