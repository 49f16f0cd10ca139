/*
 * Runs child programs on Windows, hidden and with redirected output. spawn returns while detached
 * threads feed both output pipes to a shared ChildState and wait for the exit; runCommand polls a
 * single pipe on the calling thread until it closes or the limit passes. Both start the process
 * suspended, try to put it in a job and only then resume it, so that its descendants can be ended
 * with it. The ChildState owns the process and job handles for spawn, and local Handle objects own
 * them for runCommand.
 */
#include <windows.h>

#include <memory>
#include <thread>

#include "paths_log.h"
#include "subprocess.h"

namespace orvusvc {

namespace {

std::string baseName(const std::string& path) {
  size_t sep = path.find_last_of("\\/");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

// Sole owner of one handle. CreateFileW reports failure as INVALID_HANDLE_VALUE and other calls as
// null; the constructor folds both into null, so one test is enough.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : m_h(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return m_h; }
  // For calls that fill in a handle. It does not close a handle already held, so use it on an
  // empty object.
  HANDLE* out() { return &m_h; }
  HANDLE release() {
    HANDLE h = m_h;
    m_h = nullptr;
    return h;
  }
  void reset() {
    if (m_h != nullptr) CloseHandle(m_h);
    m_h = nullptr;
  }

 private:
  HANDLE m_h = nullptr;
};

// A pipe whose write end the child inherits; the read end stays ours.
bool makePipe(Handle& read, Handle& write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!CreatePipe(read.out(), write.out(), &sa, 0)) return false;
  SetHandleInformation(read.get(), HANDLE_FLAG_INHERIT, 0);
  return true;
}

// Inheritable, because handles named in the list that createHidden builds must be. The caller owns
// the result.
HANDLE openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                     nullptr);
}

// Starts a hidden process that inherits exactly the three standard handles,
// so a pipe never leaks into a child started at the same time.
Result<PROCESS_INFORMATION> createHidden(const wchar_t* application, std::wstring commandLine,
                                         const std::string& workDir, HANDLE in, HANDLE out,
                                         HANDLE err, DWORD extraFlags) {
  HANDLE inherit[3] = {in, out, err};
  // With merged output, `out` and `err` are the same handle, and the count of 2 keeps it from
  // being listed twice.
  DWORD count = out == err ? 2 : 3;
  SIZE_T size = 0;
  // This first call is expected to fail; it only reports how many bytes the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return Error(windowsErrorText(GetLastError()));
  }
  // The list keeps a pointer to `inherit` and not a copy, so the array must live until the process
  // has been created.
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                            count * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;

  std::wstring dir = widen(workDir);
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, which is why it is taken by value and passed
  // as a mutable buffer. Handle inheritance must be TRUE for the list to have effect; the list
  // then narrows it.
  BOOL ok = CreateProcessW(
      application, commandLine.data(), nullptr, nullptr, TRUE,
      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | extraFlags,
      nullptr, dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  // Saved at once, because the cleanup that follows could change the last error.
  DWORD error = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!ok) return Error(windowsErrorText(error));
  // The process and thread handles in the result belong to the caller, who must close both.
  return pi;
}

// A bare name means the system's own program: the search CreateProcessW would
// make starts in the program's folder and the working directory.
std::wstring systemProgram(const std::string& program) {
  std::wstring name = widen(program);
  // A name with a separator or a colon is used as given, which includes drive-relative forms such
  // as `C:tool`. A bare `tool` becomes `tool.exe` in the system directory, and `tool.exe` keeps
  // its single extension.
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
  wchar_t dir[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  // For a buffer that is too small, the call returns the size it needs, so a large n is a failure
  // as well. The name then goes through unchanged.
  if (n == 0 || n >= MAX_PATH) return name;
  const bool hasExtension =
      name.size() > 4 && _wcsicmp(name.c_str() + name.size() - 4, L".exe") == 0;
  return std::wstring(dir) + L"\\" + name + (hasExtension ? L"" : L".exe");
}

// Owns `pipe` and closes it. ReadFile fails once the last write end is closed, which ends the
// loop; the unfinished last line is then flushed before readerDone.
void pump(HANDLE pipe, std::shared_ptr<ChildState> state) {
  LineSplitter splitter([&](std::string_view line) { state->addLine(line); });
  std::vector<char> buf(LineSplitter::kReadChunk);
  DWORD n = 0;
  while (ReadFile(pipe, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) && n > 0) {
    splitter.feed(std::string_view(buf.data(), n));
  }
  splitter.finish();
  CloseHandle(pipe);
  state->readerDone();
}

void waitForEnd(std::shared_ptr<ChildState> state) {
  HANDLE process = reinterpret_cast<HANDLE>(state->handle);
  WaitForSingleObject(process, INFINITE);
  // Output still in the pipes gets a bounded time to reach the log before the end is published,
  // even if a descendant keeps a write end open.
  state->awaitReaders(std::chrono::milliseconds(500));
  DWORD code = 0;
  // Windows exit codes are unsigned 32-bit values, so large ones turn negative here: 0xC0000005
  // becomes -1073741819.
  int status = GetExitCodeProcess(process, &code) ? static_cast<int>(code) : -1;
  std::function<void(int)> onExit;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->status = status;
    state->ended = true;
    onExit = state->onExit;
  }
  state->cv.notify_all();
  // Run without the lock, so the callback may use the state's mutex itself.
  if (onExit) onExit(status);
}

}  // namespace

// Runs when the last shared owner lets go. waitForEnd holds a reference, so the handle it waits on
// cannot be closed under it. The job from spawn has no kill-on-close limit, so closing it here
// does not end processes.
ChildState::~ChildState() {
  if (handle != 0) CloseHandle(reinterpret_cast<HANDLE>(handle));
  if (job != 0) CloseHandle(reinterpret_cast<HANDLE>(job));
}

Result<std::unique_ptr<ChildProcess>> spawn(const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::string& workDir, ChildLog& log,
                                            std::function<void(int)> onExit) {
  const std::wstring application = widen(program);
  if (GetFileAttributesW(application.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return Error(baseName(program) + " is missing");
  }
  Handle outRead, outWrite, errRead, errWrite;
  if (!makePipe(outRead, outWrite) || !makePipe(errRead, errWrite)) {
    return Error(windowsErrorText(GetLastError()));
  }
  Handle nul(openNul(GENERIC_READ));
  // Started suspended so that it is in its job before it can start anything.
  auto started = createHidden(application.c_str(), widen(windowsCommandLine(program, args)),
                              workDir, nul.get(), outWrite.get(), errWrite.get(), CREATE_SUSPENDED);
  if (!started) return started.error();
  Handle job(CreateJobObjectW(nullptr, nullptr));
  // If the process cannot join, the job is dropped and state->job stays 0; stopProcess then ends
  // the process alone.
  if (job.get() != nullptr && !AssignProcessToJobObject(job.get(), started->hProcess)) job.reset();
  ResumeThread(started->hThread);
  CloseHandle(started->hThread);
  // Our copies of the write ends must go, or the pumps would never see the pipes close.
  outWrite.reset();
  errWrite.reset();

  auto state = std::make_shared<ChildState>();
  state->pid = static_cast<long>(started->dwProcessId);
  state->handle = reinterpret_cast<std::intptr_t>(started->hProcess);
  // Ownership of the job moves to the state, as that of the process handle did above. The state's
  // destructor closes both.
  state->job = reinterpret_cast<std::intptr_t>(job.release());
  state->log = &log;
  state->onExit = std::move(onExit);
  std::thread(pump, outRead.release(), state).detach();
  std::thread(pump, errRead.release(), state).detach();
  std::thread(waitForEnd, state).detach();

  logf("[svc] started %s %s", baseName(program).c_str(), joinArgs(args).c_str());
  return std::make_unique<ChildProcess>(std::move(state));
}

void stopProcess(ChildProcess* process, CommandRunner&) {
  if (process == nullptr || process->pid() <= 0) return;
  const ChildState& state = process->state();
  // Done even when the process itself has ended, since descendants may still be running in the
  // job.
  if (state.job != 0) TerminateJobObject(reinterpret_cast<HANDLE>(state.job), 1);
  // Its handle is still open, so the id cannot name another process.
  if (!process->ended()) TerminateProcess(reinterpret_cast<HANDLE>(state.handle), 1);
}

CommandResult runCommand(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit, Capture capture) {
  using Clock = std::chrono::steady_clock;
  CommandResult result;
  Handle read, write;
  if (!makePipe(read, write)) {
    result.startError = windowsErrorText(GetLastError());
    return result;
  }
  Handle nulIn(openNul(GENERIC_READ));
  Handle nulOut(capture == Capture::stdoutOnly ? openNul(GENERIC_WRITE) : nullptr);
  HANDLE err = capture == Capture::merged ? write.get() : nulOut.get();

  // A job lets the limit end the whole tree; a job that cannot be set up
  // still leaves the process itself to be ended.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job.get() != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    // The job closes on every return from here on, and with this limit that also ends descendants
    // still in it, even after a normal finish.
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info);
  }
  const std::wstring application = systemProgram(program);
  auto started = createHidden(application.c_str(), widen(windowsCommandLine(program, args)), "",
                              nulIn.get(), write.get(), err, CREATE_SUSPENDED);
  // Closed before the error check and the read loop: while we held a write end, PeekNamedPipe
  // would never report the pipe as closed.
  write.reset();
  if (!started) {
    result.startError = started.error().message();
    return result;
  }
  Handle process(started->hProcess);
  Handle thread(started->hThread);
  if (job.get() != nullptr) AssignProcessToJobObject(job.get(), process.get());
  ResumeThread(thread.get());
  result.started = true;

  // Polling the pipe keeps one thread and a hard deadline even when a
  // descendant holds the pipe open after the command itself has ended.
  const Clock::time_point deadline = Clock::now() + limit;
  std::vector<char> buf(65536);
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(read.get(), nullptr, 0, nullptr, &avail, nullptr)) break;  // closed
    if (avail > 0) {
      DWORD n = 0;
      // Asking for no more than is already there keeps ReadFile from blocking. With 100000 bytes
      // waiting, one round takes 65536 and the next the remaining 34464.
      DWORD want = avail < buf.size() ? avail : static_cast<DWORD>(buf.size());
      if (!ReadFile(read.get(), buf.data(), want, &n, nullptr)) break;
      result.output.append(buf.data(), n);
      continue;
    }
    if (Clock::now() >= deadline) {
      result.timedOut = true;
      break;
    }
    Sleep(5);
  }

  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  // The wait gets what the reading left over: with a limit of 1000 ms and output closed after 300,
  // about 700 remain. A wait of 0 still notices a process that has already ended.
  DWORD waitMs = result.timedOut || left.count() <= 0 ? 0 : static_cast<DWORD>(left.count());
  if (WaitForSingleObject(process.get(), waitMs) != WAIT_OBJECT_0) {
    result.timedOut = true;
    if (job.get() != nullptr) TerminateJobObject(job.get(), 1);
    TerminateProcess(process.get(), 1);
    // Termination is only requested above and completes later, so this gives it time, but no more
    // than five seconds.
    WaitForSingleObject(process.get(), 5000);
    return result;
  }
  // Here the process ended but the pipe stayed open until the deadline, so something else in the
  // job still held it. The result remains a timeout and the exit code is not read.
  if (result.timedOut && job.get() != nullptr) TerminateJobObject(job.get(), 1);
  DWORD code = 0;
  if (!result.timedOut && GetExitCodeProcess(process.get(), &code)) {
    result.exitCode = static_cast<int>(code);
  }
  return result;
}

}  // namespace orvusvc
