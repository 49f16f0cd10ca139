// Windows: the service control manager, the data directory's permissions and
// the service's registration.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "native_net.h"
#include "paths_log.h"
#include "service_host.h"
#include "subprocess.h"
#include "version.h"

namespace orvusvc {

namespace {

const std::wstring kServiceNameW = widen(kServiceName);

Error lastError() { return Error(windowsErrorText(GetLastError())); }

// Closes a service manager or service handle on every way out.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle) : m_handle(handle) {}
  ~ScHandle() {
    if (m_handle != nullptr) CloseServiceHandle(m_handle);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return m_handle; }
  explicit operator bool() const { return m_handle != nullptr; }

 private:
  SC_HANDLE m_handle;
};

// ---- service mode ----

// The control handler hands requests over to Execute, which takes them one at
// a time.
class Controls {
 public:
  void push(DWORD control) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_queue.push_back(control);
    m_cv.notify_one();
  }
  DWORD next() {
    std::unique_lock<std::mutex> lock(m_mu);
    m_cv.wait(lock, [this] { return !m_queue.empty(); });
    DWORD control = m_queue.front();
    m_queue.pop_front();
    return control;
  }

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::deque<DWORD> m_queue;
};

SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
SERVICE_STATUS g_status{};
Controls g_controls;
DWORD g_exitCode = 0;

void report(DWORD state, DWORD accepted, DWORD exitCode = NO_ERROR) {
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = accepted;
  g_status.dwWin32ExitCode = exitCode;
  g_status.dwServiceSpecificExitCode = 0;
  g_status.dwWaitHint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? 30000 : 0;
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) {
    ++g_status.dwCheckPoint;
  } else {
    g_status.dwCheckPoint = 0;
  }
  SetServiceStatus(g_statusHandle, &g_status);
}

DWORD WINAPI controlHandler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      g_controls.push(control);
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The service control handler: a record without fields.
struct handler {
  DWORD Execute();
};

DWORD handler::Execute() {
  report(SERVICE_START_PENDING, 0);
  Result<Running> started = startUp();
  if (!started) {
    logf("[svc] startup failed: %s", started.error().message().c_str());
    report(SERVICE_STOPPED, 0, 1);
    return 1;
  }
  Running& running = started.value();
  std::thread serving([&running] { running.server->Serve(); });
  const DWORD accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  report(SERVICE_RUNNING, accepted);
  logf("[svc] running (version %s)", kServiceVersion);

  for (;;) {
    DWORD control = g_controls.next();
    if (control == SERVICE_CONTROL_INTERROGATE) {
      SetServiceStatus(g_statusHandle, &g_status);
      continue;
    }
    report(SERVICE_STOP_PENDING, 0);
    // The tunnel goes down before the manager hears "stopped".
    stopRunning(running);
    serving.join();
    report(SERVICE_STOPPED, 0, NO_ERROR);
    return 0;
  }
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  g_statusHandle = RegisterServiceCtrlHandlerExW(kServiceNameW.c_str(), controlHandler, nullptr);
  if (g_statusHandle == nullptr) {
    g_exitCode = 1;
    return;
  }
  g_exitCode = handler{}.Execute();
}

// ---- installation ----

// The program path as one argument of the service's command line.
std::wstring commandLineOf(const std::string& program) {
  std::wstring path = widen(program);
  if (path.find_first_of(L" \t") != std::wstring::npos) return L"\"" + path + L"\"";
  return path;
}

}  // namespace

// Native calls only: no command runs for the network. The sweep ends strays
// only in our own program folder.
std::unique_ptr<NetConfig> makeNetConfig(CommandRunner&, const std::string&) {
  const Result<std::string> programs = binaryDir();
  return makeWindowsNetConfig(systemNativeNet(), programs ? *programs : std::string());
}

std::unique_ptr<Firewall> makeFirewall(CommandRunner&, const std::string&) {
  return makeWindowsFirewall();
}

std::optional<int> runAsService() {
  SERVICE_TABLE_ENTRYW table[] = {
      {const_cast<wchar_t*>(kServiceNameW.c_str()), serviceMain},
      {nullptr, nullptr},
  };
  // Fails at once when no service manager started this process.
  if (!StartServiceCtrlDispatcherW(table)) return std::nullopt;
  return static_cast<int>(g_exitCode);
}

std::optional<Error> install() {
  Result<std::string> program = programPath();
  if (!program) return program.error();

  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    return Error::wrap("could not open the service manager (are you elevated?)", lastError());
  }

  bool installed =
      ScHandle(OpenServiceW(manager.get(), kServiceNameW.c_str(), SERVICE_QUERY_STATUS)).get() !=
      nullptr;
  if (installed) {
    if (auto err = uninstall()) return err;
    Sleep(1500);  // lets the removal of the old registration complete
  }

  const std::wstring commandLine = commandLineOf(*program);
  const std::wstring displayName = widen(kServiceDisplayName);
  ScHandle service(CreateServiceW(manager.get(), kServiceNameW.c_str(), displayName.c_str(),
                                  SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_NORMAL, commandLine.c_str(), nullptr, nullptr,
                                  nullptr, nullptr, nullptr));
  if (!service) return lastError();

  std::wstring description = widen("Orvu VPN \u2014 manages the VPN tunnel adapter and routes");
  SERVICE_DESCRIPTIONW describe{description.data()};
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &describe)) {
    Error err = lastError();
    DeleteService(service.get());
    return err;
  }

  SC_ACTION restarts[3] = {
      {SC_ACTION_RESTART, 5000},
      {SC_ACTION_RESTART, 15000},
      {SC_ACTION_RESTART, 60000},
  };
  SERVICE_FAILURE_ACTIONSW recovery{};
  recovery.dwResetPeriod = 86400;
  recovery.cActions = 3;
  recovery.lpsaActions = restarts;
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &recovery)) {
    logf("[svc] could not set recovery actions: %s", windowsErrorText(GetLastError()).c_str());
  }

  if (!StartServiceW(service.get(), 0, nullptr)) {
    return Error::wrap("service registered but would not start", lastError());
  }
  std::cout << kInstalledLine << "\n";
  return std::nullopt;
}

std::optional<Error> uninstall() {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return lastError();
  ScHandle service(OpenServiceW(manager.get(), kServiceNameW.c_str(),
                                SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) {
    // Only a missing service is "nothing to do": a refused open (not elevated)
    // must not look like a successful removal.
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return std::nullopt;
    return lastError();
  }

  SERVICE_STATUS status{};
  if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (status.dwCurrentState != SERVICE_STOPPED &&
           std::chrono::steady_clock::now() < deadline) {
      Sleep(300);
      if (!QueryServiceStatus(service.get(), &status)) break;
    }
  }

  if (!DeleteService(service.get())) return lastError();
  std::cout << kRemovedLine << "\n";
  return std::nullopt;
}

}  // namespace orvusvc
