#pragma once

// Child processes and loopback ports for tests that run real programs (Linux).

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvu::test {

// One child program in a process group of its own, its standard output and
// error going to one file. Destruction kills the whole group and reaps the
// child, so nothing a test started outlives it; the child is also killed when
// the thread that started it ends without that.
class TestProcess {
 public:
  // Starts argv[0] (a path, or a name looked up in PATH) with argv, never
  // through a shell. `env` entries are added to (or replace) the current
  // environment. Returns null, with the reason in `error`, when it cannot start.
  static std::unique_ptr<TestProcess> start(
      const std::vector<std::string>& argv, const std::string& outputPath,
      const std::vector<std::pair<std::string, std::string>>& env = {},
      std::string* error = nullptr);

  ~TestProcess();
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;

  pid_t pid() const { return m_pid; }

  // The exit code (128 + the signal when killed by one) once the child has
  // ended, or none when it is still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  bool running();
  // SIGTERM to the group, then SIGKILL after `grace`; reaps the child.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

  std::string output() const;

 private:
  TestProcess(pid_t pid, std::string outputPath)
      : m_pid(pid), m_outputPath(std::move(outputPath)) {}

  pid_t m_pid;
  std::string m_outputPath;
  std::optional<int> m_exitCode;
};

struct RunResult {
  std::optional<int> exitCode;  // none when it did not start or was stopped at the limit
  std::string output;           // standard output and error together
};

// Runs a program to its end, stopping it after `limit`.
RunResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                     const std::vector<std::pair<std::string, std::string>>& env = {});

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeTcpPort();

// True once 127.0.0.1:port accepts a connection, false after `limit`.
bool waitForTcpPort(int port, std::chrono::milliseconds limit);

// A fresh directory under the system's temporary folder, removed with its
// contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return m_path; }
  std::string file(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

std::string readFile(const std::string& path);
bool writeFile(const std::string& path, const std::string& content);

}  // namespace orvu::test
