/*
 * Runs real programs for tests and gives them loopback ports, temporary directories and file
 * helpers. A child is forked into its own process group with its output sent to a file; wait() is
 * the one place that reaps it, and running(), stop() and the destructor all go through it. The
 * stored exit code marks the child as finished, and after that no signal is sent to its group.
 * runProcess() ties the pieces together for a program that should end by itself.
 */
#include "test_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace orvu::test {
namespace {

using Clock = std::chrono::steady_clock;

// A name with a slash is returned unchecked, so a wrong path shows up only as the child's exit
// code 127. Other names are searched for in PATH order, and an empty result means not found.
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH element means the current directory.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Builds "KEY=value" strings in the order the keys were first seen. With A=1 and B=2 inherited and
// B=3, C=4 in `extra`, the result is A=1, B=3, C=4.
std::vector<std::string> mergedEnvironment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = entry.substr(0, eq);
    // For a key that occurs twice in the inherited environment the first value stays, and the key
    // is listed once.
    if (vars.emplace(key, entry.substr(eq + 1)).second) order.push_back(key);
  }
  for (const auto& [key, value] : extra) {
    if (vars.find(key) == vars.end()) order.push_back(key);
    vars[key] = value;
  }
  std::vector<std::string> out;
  for (const std::string& key : order) out.push_back(key + "=" + vars[key]);
  return out;
}

// The result points into `strings`, which must stay alive and unchanged until exec. The closing
// null is the end mark execve needs.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Follows the shell's convention: an exit code is passed on as it is, and death by SIGKILL (9)
// gives 137.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::unique_ptr<TestProcess> TestProcess::start(
    const std::vector<std::string>& argv, const std::string& outputPath,
    const std::vector<std::pair<std::string, std::string>>& env, std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<TestProcess> {
    if (error) *error = why;
    return nullptr;
  };
  if (argv.empty()) return fail("no program given");
  const std::string program = findProgram(argv[0]);
  if (program.empty()) return fail(argv[0] + ": not found");

  // Everything the child needs is prepared here: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<std::string> args = argv;
  std::vector<std::string> envStrings = mergedEnvironment(env);
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(envStrings);
  // Close-on-exec keeps these descriptors out of programs started elsewhere. The copies dup2 makes
  // below do not inherit the flag, so the child's own standard streams survive exec.
  const int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return fail(outputPath + ": " + std::strerror(errno));
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(out);
    if (in >= 0) close(in);
    return fail(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    setpgid(0, 0);
    // A test killed at its time limit must not leave its programs behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come; a changed
    // parent id reveals that case.
    if (getppid() != parent) _exit(127);
    if (in >= 0) dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execve(program.c_str(), argp.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stream buffers copied from
    // the parent.
    _exit(127);
  }
  // Set from both sides so a signal to the group cannot race the child's own call.
  setpgid(pid, pid);
  close(out);
  if (in >= 0) close(in);
  return std::unique_ptr<TestProcess>(new TestProcess(pid, outputPath));
}

TestProcess::~TestProcess() { stop(std::chrono::milliseconds(500)); }

// Polls every 20 ms and looks at least once, even with a limit of zero. The first result is kept,
// so later calls return it without touching the process id again.
std::optional<int> TestProcess::wait(std::chrono::milliseconds limit) {
  if (m_exitCode) return m_exitCode;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Look without reaping: while the child is a zombie its group id cannot be
    // reused, so what it left running in the group can still be killed safely.
    siginfo_t info{};
    // With WNOHANG and nothing to report the call still returns 0, and si_pid stays at the zero
    // set above; hence both checks below.
    const int r = waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == m_pid) {
      kill(-m_pid, SIGKILL);
      int status = 0;
      m_exitCode = waitpid(m_pid, &status, 0) == m_pid ? decodeStatus(status) : -1;
      return m_exitCode;
    }
    // The child can no longer be waited for, for example because it was reaped elsewhere. Storing
    // -1 ends the polling and keeps stop() from signalling an id that may belong to another
    // process.
    if (r < 0 && errno != EINTR) {
      m_exitCode = -1;
      return m_exitCode;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool TestProcess::running() { return !wait(std::chrono::milliseconds(0)); }

// Does nothing once an exit code is stored. A child that ends within the grace period has the rest
// of its group killed by wait().
void TestProcess::stop(std::chrono::milliseconds grace) {
  if (m_exitCode) return;
  kill(-m_pid, SIGTERM);
  if (wait(grace)) return;
  kill(-m_pid, SIGKILL);
  wait(std::chrono::milliseconds(5000));
}

std::string TestProcess::output() const { return readFile(m_outputPath); }

RunResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                     const std::vector<std::pair<std::string, std::string>>& env) {
  TempDir dir;
  // The directory is declared before the process and so is destroyed after it, when nothing writes
  // to the output file any more.
  std::string error;
  auto process = TestProcess::start(argv, dir.file("output"), env, &error);
  if (!process) return {std::nullopt, error};
  RunResult result;
  result.exitCode = process->wait(limit);
  // Stopping comes before reading the output, so whatever the program wrote until its end is
  // included.
  if (!result.exitCode) process->stop();
  result.output = process->output();
  return result;
}

int freeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which port it was. A result of 0 means
  // failure.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// Each try is a real connection that is closed at once, so the server under test sees a client
// that sends nothing.
bool waitForTcpPort(int port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvu-test-XXXXXX").string();
  // mkdtemp replaces the X's in place. On failure the path stays empty, which callers can check
  // and the destructor skips.
  if (mkdtemp(pattern.data())) m_path = pattern;
}

TempDir::~TempDir() {
  if (m_path.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(m_path, ec);
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out.flush());
}

}  // namespace orvu::test
