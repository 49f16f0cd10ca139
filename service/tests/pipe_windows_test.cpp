// The service's named pipe as Windows sees it: who owns it, and what its DACL
// lets a standard user do, read back from every instance a client reaches.
// Wine enforces no pipe DACL, so the DACL is judged by AccessCheck with a
// token like a standard user's (the Administrators group deny-only).
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pipe.h"

namespace {

std::string sidText(PSID sid) {
  LPSTR text = nullptr;
  if (!sid || !ConvertSidToStringSidA(sid, &text)) return "(none)";
  std::string out = text;
  LocalFree(text);
  return out;
}

struct LocalDeleter {
  void operator()(void* p) const { LocalFree(p); }
};
using LocalPtr = std::unique_ptr<void, LocalDeleter>;

// The pipe's descriptor as a client reads it from its handle.
LocalPtr descriptorOf(HANDLE pipe) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD parts =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, parts, nullptr, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS) {
    return nullptr;
  }
  return LocalPtr(sd);
}

std::string sddlOf(PSECURITY_DESCRIPTOR sd) {
  LPSTR text = nullptr;
  const DWORD parts =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(sd, SDDL_REVISION_1, parts, &text,
                                                            nullptr)) {
    return {};
  }
  std::string out = text;
  LocalFree(text);
  return out;
}

// An impersonation token of this process's user with Administrators deny-only:
// what an interactive standard user holds.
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

// Whether `token` is granted all of `rights` on a file-like object with `sd`.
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

std::string freshName() {
  return "\\\\.\\pipe\\orvu-pipe-test-" + std::to_string(GetCurrentProcessId());
}

HANDLE openClient(const std::string& name) {
  const std::wstring wide(name.begin(), name.end());
  return CreateFileW(wide.c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

TEST(ServicePipeSecurity, EveryInstanceIsSystemsAndNoUserMayServeIt) {
  const std::string name = freshName();
  auto listener = orvusvc::listenPipe(name);
  ASSERT_TRUE(listener) << listener.error().message();
  // Clients that stay connected, so each further one reaches an instance made
  // after an accept.
  constexpr int kClients = 3;
  std::vector<std::unique_ptr<orvusvc::PipeConn>> accepted;
  std::thread acceptor([&] {
    for (int i = 0; i < kClients; ++i) {
      auto conn = (*listener)->accept();
      if (!conn) return;
      accepted.push_back(std::move(conn.value()));
    }
  });
  std::vector<HANDLE> clients;
  for (int i = 0; i < kClients; ++i) {
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int tries = 0; tries < 100 && h == INVALID_HANDLE_VALUE; ++tries) {
      h = openClient(name);
      if (h == INVALID_HANDLE_VALUE) Sleep(20);
    }
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "client " << i << ": " << GetLastError();
    clients.push_back(h);
  }
  acceptor.join();
  ASSERT_EQ(accepted.size(), static_cast<size_t>(kClients));

  HANDLE user = standardUserToken();
  ASSERT_NE(user, nullptr) << GetLastError();
  std::string first;
  for (int i = 0; i < kClients; ++i) {
    LocalPtr sd = descriptorOf(clients[i]);
    ASSERT_TRUE(sd) << "client " << i;
    PSID owner = nullptr;
    PSID group = nullptr;
    BOOL defaulted = FALSE;
    GetSecurityDescriptorOwner(sd.get(), &owner, &defaulted);
    GetSecurityDescriptorGroup(sd.get(), &group, &defaulted);
    EXPECT_EQ(sidText(owner), "S-1-5-18") << "client " << i;
    EXPECT_EQ(sidText(group), "S-1-5-18") << "client " << i;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd.get(), &control, &revision);
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "client " << i;

    struct Case {
      const char* what;
      DWORD rights;
      bool granted;
    };
    const Case cases[] = {
        {"read and write data, as the app asks", GENERIC_READ | FILE_WRITE_DATA, true},
        {"read its owner and DACL", READ_CONTROL, true},
        {"create a server instance", FILE_CREATE_PIPE_INSTANCE, false},
        {"generic write (implies creating an instance)", GENERIC_WRITE, false},
        {"change the DACL", WRITE_DAC, false},
        {"take ownership", WRITE_OWNER, false},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(grants(sd.get(), user, c.rights), c.granted) << "client " << i << ": " << c.what;
    }
    // One descriptor for all instances, not only the first.
    const std::string text = sddlOf(sd.get());
    if (i == 0) first = text;
    EXPECT_EQ(text, first) << "client " << i;
  }
  CloseHandle(user);
  for (HANDLE h : clients) CloseHandle(h);
  (*listener)->close();
}

TEST(ServicePipeSecurity, ASecondListenerOnTheNameIsRefused) {
  const std::string name = freshName() + "-twice";
  auto first = orvusvc::listenPipe(name);
  ASSERT_TRUE(first) << first.error().message();
  auto second = orvusvc::listenPipe(name);
  EXPECT_FALSE(second);
  (*first)->close();
}

}  // namespace
