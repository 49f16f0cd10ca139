// Windows: the service control manager, the data directory's permissions and
// the service's registration.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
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
  // Now rather than at the end of the scope: a deleted service waits for it.
  void close() {
    if (m_handle != nullptr) CloseServiceHandle(m_handle);
    m_handle = nullptr;
  }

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

// The service-specific exit code of a start that failed (data directory or
// pipe; service.log says which). A non-zero exit is a failure to the manager,
// so the recovery actions restart it.
constexpr DWORD kStartFailed = 1;
// How long shutdown waits for our stop: the block goes in its first moments.
constexpr DWORD kPreshutdownMs = 20000;
// The bounds of the manager's own work during install and uninstall.
constexpr auto kStopLimit = std::chrono::seconds(20);
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kDeleteLimit = std::chrono::seconds(20);

// The filtering engine (the kill switch and the DNS guard), the network store
// interface and TCP/IP (the routes): started before the service at boot, so
// the block left by the last run is never reported lifted while it is live.
const wchar_t kDependencies[] = L"BFE\0nsi\0Tcpip\0";

void report(DWORD state, DWORD accepted, DWORD exitCode = NO_ERROR, DWORD specificCode = 0) {
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = accepted;
  g_status.dwWin32ExitCode = exitCode;
  g_status.dwServiceSpecificExitCode = specificCode;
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
    case SERVICE_CONTROL_PRESHUTDOWN:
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
    report(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, kStartFailed);
    return kStartFailed;
  }
  Running& running = started.value();
  std::thread serving([&running] { running.server->Serve(); });
  // Preshutdown comes while the filtering engine still runs and before the
  // 20-second shutdown limit; shutdown stays as the fallback.
  const DWORD accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_SHUTDOWN;
  report(SERVICE_RUNNING, accepted);
  logf("[svc] running (version %s)", kServiceVersion);

  for (;;) {
    DWORD control = g_controls.next();
    if (control == SERVICE_CONTROL_INTERROGATE) {
      SetServiceStatus(g_statusHandle, &g_status);
      continue;
    }
    report(SERVICE_STOP_PENDING, 0);
    // The tunnel goes down before the manager hears "stopped", which hears
    // progress meanwhile.
    auto stopped = std::async(std::launch::async, [&running] { stopRunning(running); });
    while (stopped.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
      report(SERVICE_STOP_PENDING, 0);
    }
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

// ---- debug mode ----

HANDLE g_stopRequest = nullptr;  // manual reset: once asked, stays asked

BOOL WINAPI consoleControl(DWORD type) {
  SetEvent(g_stopRequest);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process once this returns: the main thread's stop
    // ends it first (within the system's own limit).
    Sleep(20000);
  }
  return TRUE;
}

// ---- installation ----

// Polls until the service leaves `pending` or `limit` passes; the last status.
SERVICE_STATUS waitWhile(SC_HANDLE service, DWORD pending, std::chrono::seconds limit) {
  SERVICE_STATUS status{};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (QueryServiceStatus(service, &status) && status.dwCurrentState == pending &&
         std::chrono::steady_clock::now() < deadline) {
    Sleep(100);
  }
  return status;
}

// A deleted service goes once its process has ended and every handle to it
// is closed; until then a new one of the same name cannot be created.
bool waitUntilGone(SC_HANDLE manager) {
  const auto deadline = std::chrono::steady_clock::now() + kDeleteLimit;
  for (;;) {
    SC_HANDLE service = OpenServiceW(manager, kServiceNameW.c_str(), SERVICE_QUERY_STATUS);
    if (service == nullptr && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return true;
    if (service != nullptr) CloseServiceHandle(service);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Sleep(100);
  }
}

// Stops the service and deletes it; none when there is no such service.
// `gone` tells whether the manager has let go of it within the bound.
std::optional<Error> removeService(SC_HANDLE manager, bool& gone) {
  gone = false;
  ScHandle service(
      OpenServiceW(manager, kServiceNameW.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) {
    // Only a missing service is "nothing to do": a refused open (not elevated)
    // must not look like a successful removal.
    if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) return lastError();
    gone = true;
    return std::nullopt;
  }
  SERVICE_STATUS status{};
  ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
  // Whether the stop was accepted, refused as already stopped or could not
  // be taken while starting, the state is what counts.
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  while (QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED &&
         std::chrono::steady_clock::now() < deadline) {
    Sleep(100);
  }
  const bool stopped = status.dwCurrentState == SERVICE_STOPPED;
  if (!DeleteService(service.get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
    return lastError();
  }
  if (!stopped) {
    return Error("the service did not stop within " + std::to_string(kStopLimit.count()) +
                 " s; it is marked for removal and goes once it stops");
  }
  service.close();
  gone = waitUntilGone(manager);
  return std::nullopt;
}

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
    bool gone = false;
    if (auto err = removeService(manager.get(), gone)) return err;
    if (!gone) {
      return Error("the earlier registration was still being removed after " +
                   std::to_string(kDeleteLimit.count()) + " s (a program holds it open)");
    }
    std::cout << kRemovedLine << "\n";
  }

  const std::wstring commandLine = commandLineOf(*program);
  const std::wstring displayName = widen(kServiceDisplayName);
  ScHandle service(CreateServiceW(manager.get(), kServiceNameW.c_str(), displayName.c_str(),
                                  SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_NORMAL, commandLine.c_str(), nullptr, nullptr,
                                  kDependencies, nullptr, nullptr));
  if (!service) return lastError();
  // Whatever fails from here takes the registration back with it.
  auto undo = [&](Error err) {
    DeleteService(service.get());
    service.close();
    waitUntilGone(manager.get());
    return err;
  };

  std::wstring description = widen("Orvu VPN \u2014 manages the VPN tunnel adapter and routes");
  SERVICE_DESCRIPTIONW describe{description.data()};
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &describe)) {
    return undo(lastError());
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
  // Also when the service ends with an error of its own (a failed start), not
  // only when its process dies.
  SERVICE_FAILURE_ACTIONS_FLAG onEveryFailure{TRUE};
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onEveryFailure)) {
    logf("[svc] could not set recovery on non-crash failures: %s",
         windowsErrorText(GetLastError()).c_str());
  }
  SERVICE_PRESHUTDOWN_INFO preshutdown{kPreshutdownMs};
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown)) {
    logf("[svc] could not set the preshutdown time: %s", windowsErrorText(GetLastError()).c_str());
  }

  if (!StartServiceW(service.get(), 0, nullptr)) {
    return undo(Error::wrap("the service would not start, so it was not installed", lastError()));
  }
  // A start that fails in the service itself ends in "stopped" a moment later.
  const SERVICE_STATUS status = waitWhile(service.get(), SERVICE_START_PENDING, kStartLimit);
  if (status.dwCurrentState == SERVICE_STOPPED) {
    const DWORD code = status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR
                           ? status.dwServiceSpecificExitCode
                           : status.dwWin32ExitCode;
    return undo(Error("the service stopped during its start (exit code " + std::to_string(code) +
                      "; service.log in " + dataDir() + " says why), so it was not installed"));
  }
  std::cout << kInstalledLine << "\n";
  return std::nullopt;
}

std::optional<Error> uninstall() {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return lastError();
  bool existed =
      ScHandle(OpenServiceW(manager.get(), kServiceNameW.c_str(), SERVICE_QUERY_STATUS)).get() !=
      nullptr;
  bool gone = false;
  if (auto err = removeService(manager.get(), gone)) return err;
  if (existed) std::cout << kRemovedLine << "\n";
  return std::nullopt;
}

void blockStopRequests() {
  g_stopRequest = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(consoleControl, TRUE);
}

void waitForStopRequest() { WaitForSingleObject(g_stopRequest, INFINITE); }

void requestStop() { SetEvent(g_stopRequest); }

}  // namespace orvusvc
