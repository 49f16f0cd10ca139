#include <windows.h>
// windows.h first
// clang-format off
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
// clang-format on

#include <filesystem>
#include <string>
#include <vector>

#include "paths_log.h"
#include "paths_windows.h"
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

namespace {

// Owner SYSTEM; SYSTEM and Administrators full, inherited by everything
// inside; nothing inherited from ProgramData, whose entries let users create.
// An administrator's process (debug mode) may name no other owner than
// Administrators without a privilege it does not hold.
constexpr wchar_t kDataDirSddl[] = L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr wchar_t kDataDirSddlForAdministrators[] = L"O:BAG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

struct LocalMemory {
  ~LocalMemory() {
    if (p != nullptr) LocalFree(p);
  }
  PSECURITY_DESCRIPTOR p = nullptr;
};

bool runningAsSystem() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  alignas(TOKEN_USER) unsigned char buf[256];
  DWORD size = 0;
  const bool ok = GetTokenInformation(token, TokenUser, buf, sizeof buf, &size);
  CloseHandle(token);
  return ok && IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, WinLocalSystemSid);
}

bool isAdminOrSystem(PSID sid) {
  return sid != nullptr && IsValidSid(sid) &&
         (IsWellKnownSid(sid, WinLocalSystemSid) ||
          IsWellKnownSid(sid, WinBuiltinAdministratorsSid));
}

// Opened as itself: a reparse point at the name is not followed.
HANDLE openDir(const std::wstring& dir) {
  return CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

std::string whyNotOurs(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return windowsErrorText(GetLastError());
  LocalMemory sd;
  DWORD rc = GetSecurityInfo(handle, SE_FILE_OBJECT,
                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                             nullptr, nullptr, nullptr, &sd.p);
  if (rc != ERROR_SUCCESS) return "its security cannot be read: " + windowsErrorText(rc);
  return whyNotTheServicesOwn(sd.p, info.dwFileAttributes);
}

// Whether the volume keeps the security a directory is given, tried on a new
// directory beside the data directory. Only a trial that was made and read
// back otherwise says no: Wine keeps none, while NTFS always does, and a name
// somebody else took makes the answer yes.
bool volumeKeepsSecurity(const std::wstring& dir, SECURITY_ATTRIBUTES* sa) {
  const std::wstring trial = dir + L".trial-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                             std::to_wstring(GetTickCount64());
  if (!CreateDirectoryW(trial.c_str(), sa)) return true;
  HANDLE handle = openDir(trial);
  bool kept = true;
  if (handle != INVALID_HANDLE_VALUE) {
    kept = whyNotOurs(handle).empty();
    CloseHandle(handle);
  }
  RemoveDirectoryW(trial.c_str());
  return kept;
}

std::wstring asideName(const std::wstring& dir, int attempt) {
  SYSTEMTIME t{};
  GetSystemTime(&t);
  wchar_t stamp[64];
  swprintf(stamp, 64, L".untrusted-%04u%02u%02u-%02u%02u%02u-%d", t.wYear, t.wMonth, t.wDay,
           t.wHour, t.wMinute, t.wSecond, attempt);
  return dir + stamp;
}

}  // namespace

std::string whyNotTheServicesOwn(void* securityDescriptor, unsigned long attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return "it is a reparse point";
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return "it is not a directory";
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(securityDescriptor, &owner, &defaulted) ||
      !isAdminOrSystem(owner)) {
    return "another account owns it";
  }
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(securityDescriptor, &present, &dacl, &defaulted) || !present ||
      dacl == nullptr) {
    return "it grants everyone full access";
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(securityDescriptor, &control, &revision) ||
      !(control & SE_DACL_PROTECTED)) {
    return "it inherits access from its parent";
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return "its access list cannot be read";
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE ||
        !isAdminOrSystem(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart)) {
      return "it grants access to other accounts";
    }
  }
  return std::string();
}

std::optional<Error> prepareDataDir() {
  const std::string dirText = dataDir();
  const std::wstring dir = widen(dirText);
  LocalMemory sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          runningAsSystem() ? kDataDirSddl : kDataDirSddlForAdministrators, SDDL_REVISION_1, &sd.p,
          nullptr)) {
    return Error("could not create the data directory " + dirText + ": " +
                 windowsErrorText(GetLastError()));
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
  if (ec) return Error("could not create the data directory " + dirText + ": " + ec.message());

  SECURITY_ATTRIBUTES sa{sizeof sa, sd.p, FALSE};
  std::vector<std::string> notes;
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Created with its final security in one step: there is no moment at
    // which it has another owner or a wider access list.
    const bool created = CreateDirectoryW(dir.c_str(), &sa);
    if (!created && GetLastError() != ERROR_ALREADY_EXISTS) {
      return Error("could not create the data directory " + dirText + ": " +
                   windowsErrorText(GetLastError()));
    }
    HANDLE handle = openDir(dir);
    if (handle == INVALID_HANDLE_VALUE && created) {
      return Error("could not open the data directory " + dirText + ": " +
                   windowsErrorText(GetLastError()));
    }
    std::string why = created                          ? std::string()
                      : handle == INVALID_HANDLE_VALUE ? windowsErrorText(GetLastError())
                                                       : whyNotOurs(handle);
    // Where no security is kept, none can be checked: moving the directory
    // aside would only lose the log, the marker and the route record.
    const bool unkept = !why.empty() && handle != INVALID_HANDLE_VALUE &&
                        why.rfind("it is ", 0) != 0 && !volumeKeepsSecurity(dir, &sa);
    if (unkept) {
      notes.push_back("the file system keeps no access control: " + dirText +
                      " is used unprotected (" + why + ")");
      why.clear();
    }
    if (why.empty()) {
      // Set again through the handle: the service, as SYSTEM, takes over one
      // that setup or debug mode made for Administrators.
      PSID owner = nullptr;
      BOOL defaulted = FALSE;
      GetSecurityDescriptorOwner(sd.p, &owner, &defaulted);
      BOOL present = FALSE;
      PACL dacl = nullptr;
      GetSecurityDescriptorDacl(sd.p, &present, &dacl, &defaulted);
      DWORD rc = SetSecurityInfo(handle, SE_FILE_OBJECT,
                                 OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                     PROTECTED_DACL_SECURITY_INFORMATION,
                                 owner, nullptr, dacl, nullptr);
      CloseHandle(handle);
      if (rc != ERROR_SUCCESS) {
        return Error("could not secure the data directory " + dirText + ": " +
                     windowsErrorText(rc));
      }
      for (const std::string& note : notes) logf("[svc] %s", note.c_str());
      return std::nullopt;
    }
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    // Renaming moves a reparse point itself, never what it points at.
    const std::wstring aside = asideName(dir, attempt);
    if (!MoveFileExW(dir.c_str(), aside.c_str(), 0)) {
      return Error("the data directory " + dirText + " is not the service's own (" + why +
                   ") and could not be moved aside: " + windowsErrorText(GetLastError()));
    }
    notes.push_back("data directory was not the service's own (" + why + "): moved to " +
                    narrow(aside));
  }
  return Error("could not create the data directory " + dirText + ": it keeps reappearing");
}

std::vector<std::string> binaryDirCandidates() { return {"xray"}; }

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
