#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "sysrun.h"

namespace orvusvc {

// ---- Long-running children (the Xray core, tun2socks) ----

// What a child's reader and waiter threads share with its record. The threads
// outlive the record if they must, so they hold this, not the record.
struct ChildState {
  ~ChildState();  // releases the process handle, which keeps the id from reuse
  std::mutex mu;
  std::condition_variable cv;
  long pid = 0;
  std::intptr_t handle = 0;  // the process handle on Windows
  std::intptr_t job = 0;     // on Windows, the job that holds it and its descendants
  bool ended = false;
  int status = -1;
  std::function<void(int)> onExit;
  int openReaders = 2;  // stdout and stderr

  void readerDone() {
    {
      std::lock_guard<std::mutex> lock(mu);
      --openReaders;
    }
    cv.notify_all();
  }
  // A child's last lines are often why it ended: give the readers a moment to
  // drain the pipes before its end is acted on. Bounded, as a grandchild may
  // hold a pipe open.
  void awaitReaders(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, limit, [this] { return openReaders <= 0; });
  }

  // The log the readers feed; cleared when the record goes away so the
  // caller's log need only outlive the record.
  std::mutex logMu;
  ChildLog* log = nullptr;
  void addLine(std::string_view line);
};

// A started child. Destroying it neither stops nor waits for the process.
class ChildProcess {
 public:
  explicit ChildProcess(std::shared_ptr<ChildState> state) : m_state(std::move(state)) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  long pid() const { return m_state->pid; }
  // True once the waiter has recorded the exit status.
  bool ended() const;
  // The exit code; on Linux 128 + the signal number when a signal ended it.
  std::optional<int> exitStatus() const;
  // Waits at most `timeout` for the end; true when it has ended.
  bool waitFor(std::chrono::milliseconds timeout) const;

  ChildState& state() const { return *m_state; }

 private:
  std::shared_ptr<ChildState> m_state;
};

// Starts `program` (a full path) with `args` in `workDir`, its standard output
// and error read line by line into `log` until they close. `log` must outlive
// the returned record. `onExit` runs on the waiter thread with the exit status.
Result<std::unique_ptr<ChildProcess>> spawn(const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::string& workDir, ChildLog& log,
                                            std::function<void(int)> onExit = {});

// Force-ends the child and its descendants without waiting, running no
// command: Windows ends the child's job object (or the child alone where it
// has none); Linux kills the child's process group.
void stopProcess(ChildProcess* process, CommandRunner& runner);

// Cuts a byte stream into lines at "\n", dropping one "\r" before it. A line
// longer than kMaxLine keeps its first kMaxLine bytes; the rest is discarded
// while the stream goes on being consumed.
class LineSplitter {
 public:
  static constexpr size_t kReadChunk = 65536;
  static constexpr size_t kMaxLine = 262144;

  explicit LineSplitter(std::function<void(std::string_view)> sink) : m_sink(std::move(sink)) {}
  void feed(std::string_view chunk);
  // The stream ended: passes on a last line that had no "\n".
  void finish();

 private:
  void emit();

  std::function<void(std::string_view)> m_sink;
  std::string m_line;
  bool m_cut = false;
};

// ---- Short commands ----

enum class Capture { merged, stdoutOnly };

struct CommandResult {
  bool started = false;
  bool timedOut = false;
  int exitCode = -1;
  std::string output;
  std::string startError;  // why it did not start
};

// Runs `program` with `args`, never through a shell. A name without a path
// separator is looked up in PATH on Linux and only in the system directory on
// Windows, so a program of that name elsewhere never runs in its place. Killed (on Linux with its
// process group, on Windows with its job) once `limit` passes. `merged` captures standard output
// and error through one pipe, so in the order written.
CommandResult runCommand(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit, Capture capture);

// The command line that CommandLineToArgvW and the C runtime split back into
// exactly `program` and `args`.
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);

#ifdef _WIN32
std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);
// The system's message for a Win32 error code, without the trailing line break.
std::string windowsErrorText(unsigned long code);
#endif

}  // namespace orvusvc
