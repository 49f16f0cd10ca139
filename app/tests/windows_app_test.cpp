// The app's Qt parts that work differently on Windows: the service's named pipe
// against the real orvusvc.exe, the store in the registry, the single-instance
// hand-over over a per-user named pipe, and orvuctl.exe. Run under Wine, each
// time in a fresh prefix of its own.
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QProcess>
#include <chrono>
#include <thread>

#include "fake_pipe_server.h"
#include "platform/gui_platform.h"
#include "platform/preferences.h"
#include "qt_wait.h"
#include "services/pipe_client.h"
#include "pipe/service_pipe.h"
#include "pipe/service_pipe_windows.h"
#include "ui/single_instance.h"

using namespace std::chrono_literals;

namespace {

// Build paths are Linux paths; Wine shows the Linux root as drive Z:.
QString windowsPath(const char* linuxPath) {
  return QStringLiteral("Z:") + QString::fromUtf8(linuxPath).replace(u'/', u'\\');
}

// ---- the store ----

// The raw registry value, to prove where QSettings put it.
std::optional<std::wstring> registryText(const wchar_t* name) {
  wchar_t buffer[512];
  DWORD size = sizeof(buffer);
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Orvu\\Orvu VPN", name, RRF_RT_REG_SZ, nullptr,
                   buffer, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buffer);
}

TEST(RegistryStore, EveryTypeRoundTripsUnderTheUsersKey) {
  {
    orvu::SettingsPreferences prefs;
    ASSERT_TRUE(prefs.setString("lang", QStringLiteral("my")));
    ASSERT_TRUE(prefs.setString("remark", QStringLiteral("ဆာဗာ — 東京 ✓")));
    ASSERT_TRUE(prefs.setBool("kill_switch", true));
    ASSERT_TRUE(prefs.setInt("selected_server", 4294967301LL));
    ASSERT_TRUE(prefs.setStringList("keys", {"a", "", "vless://x"}));
    ASSERT_TRUE(prefs.setStringList("empty_list", {}));
  }
  EXPECT_EQ(registryText(L"lang"), std::wstring(L"my"));
  EXPECT_EQ(registryText(L"remark"), std::wstring(L"ဆာဗာ — 東京 ✓"));

  // A fresh store reads what the last run wrote, each in its own type.
  orvu::SettingsPreferences again;
  EXPECT_EQ(again.getString("lang").valueOr({}), "my");
  EXPECT_EQ(again.getString("remark").valueOr({}), QStringLiteral("ဆာဗာ — 東京 ✓"));
  EXPECT_TRUE(again.getBool("kill_switch").valueOr(false));
  EXPECT_EQ(again.getInt("selected_server").valueOr(0), 4294967301LL);
  EXPECT_EQ(again.getStringList("keys").valueOr({}), (QStringList{"a", "", "vless://x"}));
  EXPECT_TRUE(again.getStringList("empty_list").present());
  EXPECT_TRUE(again.getStringList("empty_list").value.isEmpty());
  EXPECT_TRUE(again.getString("never_written").missing());

  EXPECT_TRUE(again.remove("lang"));
  EXPECT_FALSE(registryText(L"lang"));
  EXPECT_TRUE(orvu::SettingsPreferences().getString("lang").missing());
}

// ---- starting at sign-in ----

std::optional<std::wstring> runValue() {
  wchar_t buffer[1024];
  DWORD size = sizeof(buffer);
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                   L"Orvu VPN", RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buffer);
}

TEST(StartAtSignIn, TheRunValueStartsTheAppMinimizedAndGoesAway) {
  const QString program = QStringLiteral("C:/Program Files/Orvu VPN/orvu_vpn.exe");
  std::unique_ptr<orvu::Autostart> autostart = orvu::makeSystemAutostart(program);
  ASSERT_TRUE(autostart->setEnabled(false));
  EXPECT_FALSE(autostart->enabled());
  EXPECT_FALSE(runValue());

  ASSERT_TRUE(autostart->setEnabled(true));
  EXPECT_EQ(runValue(), std::wstring(LR"("C:\Program Files\Orvu VPN\orvu_vpn.exe" --minimized)"));
  EXPECT_TRUE(orvu::makeSystemAutostart(program)->enabled()) << "read from the registry";

  ASSERT_TRUE(autostart->setEnabled(false));
  EXPECT_FALSE(runValue());
  EXPECT_TRUE(autostart->setEnabled(false)) << "already gone is not a failure";
}

// ---- the service's pipe ----

class RealService : public ::testing::Test {
 protected:
  void SetUp() override {
    m_service.setProgram(windowsPath(ORVUSVC_PATH));
    m_service.setArguments({QStringLiteral("debug")});
    m_service.setProcessChannelMode(QProcess::MergedChannels);
    m_service.start();
    ASSERT_TRUE(m_service.waitForStarted(20000)) << m_service.errorString().toStdString();
  }
  void TearDown() override {
    m_service.kill();
    m_service.waitForFinished(10000);
  }

  // The status answer of the service, asking as the given account expects.
  std::optional<nlohmann::ordered_json> status(const std::string& expectedAccount) {
    orvu::ServicePipe::ExchangeOptions options;
    options.expectedAccount = expectedAccount;
    return QCoro::waitFor(orvu::PipeClient(options).request({{"op", "status"}}, 5s));
  }

  // Polls until the service's pipe answers; it opens it after its start-up sweep.
  std::optional<nlohmann::ordered_json> firstStatus(const std::string& expectedAccount) {
    std::optional<nlohmann::ordered_json> answer;
    for (int i = 0; i < 300 && !answer; ++i) {
      answer = status(expectedAccount);
      if (!answer) std::this_thread::sleep_for(100ms);
    }
    return answer;
  }

  QProcess m_service;
};

// Under Wine the service is not SYSTEM, but Wine (unlike Windows) lets any
// process name SYSTEM as its pipe's owner: so the app's own check, the owner,
// passes here as it would for the real service on Windows.
TEST_F(RealService, StatusRoundTripOverTheNamedPipe) {
  const auto answer = firstStatus(orvu::ServicePipe::defaultAccount());
  ASSERT_TRUE(answer) << "no answer; the service said: " << m_service.readAll().toStdString();
  EXPECT_EQ(answer->dump(), R"({"ok":true,"state":"idle","version":"1.2.0"})");
}

TEST_F(RealService, ThePipeIsTrustedOnlyAsLocalSystems) {
  ASSERT_TRUE(firstStatus(orvu::ServicePipe::defaultAccount()));
  // The process runs as the test's user, its pipe is SYSTEM's: the check is
  // the pipe's owner, not the process's account.
  EXPECT_EQ(status(orvu::ServicePipe::currentAccount()), std::nullopt);
  EXPECT_EQ(status("S-1-5-21-1-2-3-500"), std::nullopt);
  orvu::ServicePipe::ExchangeOptions options;
  options.expectedAccount = orvu::ServicePipe::currentAccount();
  auto failure = orvu::ServicePipe::Failure::none;
  EXPECT_EQ(orvu::ServicePipe::exchangeLine(R"({"op":"status"})", options, &failure), std::nullopt);
  EXPECT_EQ(failure, orvu::ServicePipe::Failure::notOurService);
}

// An impersonation token of this process's user with Administrators deny-only:
// what an interactive standard user holds. Wine enforces no pipe DACL, so
// AccessCheck judges it.
HANDLE standardUserToken() {
  HANDLE process = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &process)) return nullptr;
  PSID admins = nullptr;
  ConvertStringSidToSidA("S-1-5-32-544", &admins);
  SID_AND_ATTRIBUTES disable{admins, 0};
  HANDLE restricted = nullptr;
  HANDLE impersonation = nullptr;
  if (CreateRestrictedToken(process, 0, 1, &disable, 0, nullptr, 0, nullptr, &restricted)) {
    DuplicateToken(restricted, SecurityImpersonation, &impersonation);
    CloseHandle(restricted);
  }
  LocalFree(admins);
  CloseHandle(process);
  return impersonation;
}

// Whether `token` is granted all of `rights` on a file-like object with `sd`
// (which must hold its owner and group).
bool grants(PSECURITY_DESCRIPTOR sd, HANDLE token, DWORD rights) {
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  MapGenericMask(&rights, &mapping);
  PRIVILEGE_SET privileges{};
  DWORD privilegesSize = sizeof privileges;
  DWORD granted = 0;
  BOOL status = FALSE;
  if (!AccessCheck(sd, token, rights, &mapping, &privileges, &privilegesSize, &granted, &status)) {
    ADD_FAILURE() << "AccessCheck: " << GetLastError();
    return false;
  }
  return status && (granted & rights) == rights;
}

TEST_F(RealService, AStandardUserMayOpenThePipeAsTheAppDoesButNotServeIt) {
  ASSERT_TRUE(firstStatus(orvu::ServicePipe::defaultAccount()));
  HANDLE pipe = CreateFileW(L"\\\\.\\pipe\\OrvuVPN.v1", orvu::ServicePipe::kClientAccess, 0,
                            nullptr, OPEN_EXISTING, orvu::ServicePipe::kClientFlags, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(
                pipe, SE_KERNEL_OBJECT,
                OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                &owner, nullptr, nullptr, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  CloseHandle(pipe);
  LPWSTR ownerText = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(owner, &ownerText));
  EXPECT_EQ(std::wstring(ownerText), L"S-1-5-18");
  LocalFree(ownerText);
  HANDLE user = standardUserToken();
  ASSERT_NE(user, nullptr) << GetLastError();
  EXPECT_TRUE(grants(sd, user, orvu::ServicePipe::kClientAccess));
  EXPECT_FALSE(grants(sd, user, FILE_CREATE_PIPE_INSTANCE));
  EXPECT_FALSE(grants(sd, user, WRITE_DAC));
  CloseHandle(user);
  LocalFree(sd);
}

TEST_F(RealService, OrvuctlAsksTheService) {
  ASSERT_TRUE(firstStatus(orvu::ServicePipe::defaultAccount()));
  QProcess ctl;
  ctl.start(windowsPath(ORVUCTL_PATH), {QStringLiteral("status")});
  ASSERT_TRUE(ctl.waitForFinished(60000));
  const QString out = QString::fromUtf8(ctl.readAllStandardOutput());
  const QString err = QString::fromUtf8(ctl.readAllStandardError());
  EXPECT_EQ(ctl.exitCode(), 0) << out.toStdString() << err.toStdString();
  EXPECT_TRUE(out.contains(QStringLiteral("\"ok\":true"))) << out.toStdString();
}

TEST(ServicePipeOnWindows, WithNoServiceThePipeSaysItIsNotRunning) {
  auto failure = orvu::ServicePipe::Failure::none;
  EXPECT_EQ(orvu::ServicePipe::exchangeLine(R"({"op":"status"})", {}, &failure), std::nullopt);
  EXPECT_EQ(failure, orvu::ServicePipe::Failure::notRunning);
}

// While the service is down, a user may take its pipe's name; the pipe is then
// that user's, and neither the app nor orvuctl sends it anything.
TEST(ServicePipeOnWindows, AUsersPipeUnderTheServicesNameGetsNothing) {
  FakePipeServer impostor({{"{\"ok\":true,\"state\":\"idle\"}\n"}},
                          {"", orvu::ServicePipe::defaultPath()});

  auto failure = orvu::ServicePipe::Failure::none;
  EXPECT_EQ(orvu::ServicePipe::exchangeLine(R"({"op":"connect","config":"secret"})", {}, &failure),
            std::nullopt);
  EXPECT_EQ(failure, orvu::ServicePipe::Failure::notOurService);

  QProcess ctl;
  ctl.start(windowsPath(ORVUCTL_PATH), {QStringLiteral("status")});
  ASSERT_TRUE(ctl.waitForFinished(60000));
  const QString out = QString::fromUtf8(ctl.readAllStandardOutput());
  const QString err = QString::fromUtf8(ctl.readAllStandardError());
  EXPECT_EQ(ctl.exitCode(), 1) << out.toStdString() << err.toStdString();
  EXPECT_FALSE(out.contains(QStringLiteral("\"ok\":true"))) << out.toStdString();
  EXPECT_TRUE(err.contains(QStringLiteral("no answer from the service"))) << err.toStdString();

  // Both connected; neither wrote a byte.
  for (const std::string& request : impostor.requests()) EXPECT_EQ(request, "");
}

// ---- one app per user ----

// The account SIDs an object's DACL grants anything to.
QStringList grantees(HANDLE object) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  QStringList out;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                      nullptr, &sd) != ERROR_SUCCESS) {
    return {QStringLiteral("unreadable")};
  }
  if (!dacl) {
    out << QStringLiteral("everyone (no DACL)");
  } else {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) continue;
      auto* header = static_cast<ACE_HEADER*>(ace);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      LPWSTR text = nullptr;
      if (ConvertSidToStringSidW(&allowed->SidStart, &text)) {
        out << QString::fromWCharArray(text);
        LocalFree(text);
      }
    }
  }
  LocalFree(sd);
  return out;
}

TEST(SingleInstanceOnWindows, ASecondStartHandsItsLinkOverThePipe) {
  const QString name =
      QStringLiteral("orvu_vpn-wintest-%1").arg(QCoreApplication::applicationPid());
  orvu::SingleInstance first(name);
  EXPECT_FALSE(orvu::SingleInstance(name).forwardToRunning("orvu://keys", 200))
      << "nobody runs yet";
  ASSERT_TRUE(first.listen());
  QStringList received;
  QObject::connect(&first, &orvu::SingleInstance::linkReceived,
                   [&](const QString& link) { received << link; });

  // The second start blocks while it hands over, as a second process would.
  const QString link = QStringLiteral("orvu://import?key=vless%3A%2F%2Fk");
  bool taken = false;
  std::thread second([&] { taken = orvu::SingleInstance(name).forwardToRunning(link, 3000); });
  EXPECT_TRUE(spinUntil([&] { return !received.isEmpty(); }));
  second.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(received, QStringList{link});
}

TEST(SingleInstanceOnWindows, OnlyTheCurrentUserMayOpenThePipe) {
  const QString name = QStringLiteral("orvu_vpn-acl-%1").arg(QCoreApplication::applicationPid());
  orvu::SingleInstance first(name);
  ASSERT_TRUE(first.listen());
  const std::wstring path = L"\\\\.\\pipe\\" + name.toStdWString();
  HANDLE pipe = CreateFileW(path.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
  const QStringList who = grantees(pipe);
  CloseHandle(pipe);
  const QString me = QString::fromStdString(orvu::ServicePipe::currentAccount());
  EXPECT_TRUE(who.contains(me)) << who.join(' ').toStdString();
  for (const QString& sid : who) {
    // The owner and the system may appear; no group that other users are in.
    EXPECT_TRUE(sid == me || sid == u"S-1-5-18" || sid == u"S-1-3-4")
        << "the pipe also admits " << sid.toStdString();
  }
}

}  // namespace
