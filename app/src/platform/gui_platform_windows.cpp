/*
 * Keeps starting at sign-in as a string value under the current user's Run key, and picks the
 * platform plugin through an environment variable that Qt reads while QGuiApplication is
 * constructed.
 */
#include <windows.h>

#include <QDir>

#include "platform/gui_platform.h"

namespace orvu {

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"Orvu VPN";

class RunValue final : public Autostart {
 public:
  explicit RunValue(QString program) : m_command(autostartCommand(program)) {}

  bool enabled() const override {
    DWORD size = 0;
    // Without a data buffer this only asks whether the value exists as REG_SZ; a value of another
    // type reads as not enabled.
    return RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName, RRF_RT_REG_SZ, nullptr, nullptr,
                        &size) == ERROR_SUCCESS;
  }

  bool setEnabled(bool on) override {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
      return false;
    }
    LSTATUS status;
    if (on) {
      const std::wstring text = m_command.toStdWString();
      // The size is in bytes and includes the terminating null: 10 characters give (10 + 1) * 2 =
      // 22.
      status =
          RegSetValueExW(key, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    } else {
      status = RegDeleteValueW(key, kValueName);
      // A value that is already gone is the state asked for.
      if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
    }
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
  }

 private:
  QString m_command;
};

}  // namespace

QByteArray nativeGuiPlatform() { return QByteArrayLiteral("windows:fontengine=freetype"); }

void chooseGuiPlatform() {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", nativeGuiPlatform());
}

QString autostartCommand(const QString& program) {
  // The quotes keep a path with spaces in one piece, and a Windows file name cannot itself contain
  // a quote.
  return u'"' + QDir::toNativeSeparators(program) + QStringLiteral("\" --minimized");
}

std::unique_ptr<Autostart> makeSystemAutostart(const QString& program) {
  return std::make_unique<RunValue>(program);
}

}  // namespace orvu
