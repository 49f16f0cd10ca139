/*
 * Runs child programs on POSIX in two ways. spawn starts one and returns at once: two detached
 * pump threads carry its stdout and stderr line by line into a shared ChildState, while a third
 * thread waits for the end, publishes the status and then calls onExit. runCommand instead stays
 * on the calling thread, collecting output until the pipe ends or the limit passes. Both put the
 * child in its own process group, which is what lets stopProcess and the timeout path kill it
 * together with its descendants in that group.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "paths_log.h"
#include "subprocess.h"

extern char** environ;

namespace orvusvc {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Folds a raw wait status into one number: an exit code stays as it is, and a signal becomes 128
// plus its number, so a child ended by SIGKILL (9) gives 137.
int exitStatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The spawn attributes and file actions, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Its own process group, so the whole tree can be killed at once; and the
    // default handling of signals the service may ignore or block.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 means a new group whose id equals the child's pid. The killpg calls below pass the
    // pid and depend on this.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Stdin reads as empty, so a child that asks for input gets end of file instead of waiting.
    // Callers append their actions for descriptors 1 and 2 afterwards, and actions run in the
    // order added.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// The pointers borrow from `program` and `args`, so both must outlive the returned vector. The
// closing null is the end mark that posix_spawn looks for.
std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Reads the pipe to its end; the split lines go to the child's log.
void pump(int fd, std::shared_ptr<ChildState> state) {
  LineSplitter splitter([&](std::string_view line) { state->addLine(line); });
  std::vector<char> buf(LineSplitter::kReadChunk);
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    splitter.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  splitter.finish();
  close(fd);
  state->readerDone();
}

// Waits for the end without reaping first, so that stopProcess, under the
// same lock, never signals a process group whose id was already released.
void waitForEnd(std::shared_ptr<ChildState> state) {
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) < 0 &&
         errno == EINTR) {
  }
  // Called before the end is published, to give the readers a bounded time to log the last output.
  // A descendant may hold the pipes open long after the child has gone, so the wait has a limit.
  state->awaitReaders(std::chrono::milliseconds(500));
  std::function<void(int)> onExit;
  int status = -1;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    int raw = 0;
    if (waitpid(static_cast<pid_t>(state->pid), &raw, 0) == static_cast<pid_t>(state->pid)) {
      status = exitStatusOf(raw);
    }
    state->status = status;
    state->ended = true;
    // Copied under the lock but called after it is released: stopProcess takes the same mutex, so
    // a callback that used it would otherwise deadlock.
    onExit = state->onExit;
  }
  state->cv.notify_all();
  if (onExit) onExit(status);
}

}  // namespace

ChildState::~ChildState() = default;

Result<std::unique_ptr<ChildProcess>> spawn(const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::string& workDir, ChildLog& log,
                                            std::function<void(int)> onExit) {
  struct stat st;
  if (stat(program.c_str(), &st) != 0) return Error(baseName(program) + " is missing");

  // The -1 marks let the failure path close just the ends that were opened, for example when the
  // first pipe2 succeeds and the second fails.
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    // The text is taken before closeFd runs, since close may change errno.
    Error e(errnoText(errno));
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) closeFd(*fd);
    return e;
  }

  SpawnSetup setup;
  // The copies on 1 and 2 lose close-on-exec while the original pipe ends keep it, so the child is
  // left with just its standard descriptors.
  posix_spawn_file_actions_adddup2(&setup.actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err[1], 2);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, workDir.c_str());

  std::vector<char*> argv = argvOf(program, args);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  // The parent must drop its write ends, or the pumps would never see end of file after the child
  // exits.
  closeFd(out[1]);
  closeFd(err[1]);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) {
    closeFd(out[0]);
    closeFd(err[0]);
    return Error(errnoText(rc));
  }

  auto state = std::make_shared<ChildState>();
  state->pid = pid;
  // Only the address is kept, so the log must outlive the threads that use this state. All fields
  // are set before the threads start.
  state->log = &log;
  state->onExit = std::move(onExit);
  std::thread(pump, out[0], state).detach();
  std::thread(pump, err[0], state).detach();
  std::thread(waitForEnd, state).detach();

  logf("[svc] started %s %s", baseName(program).c_str(), joinArgs(args).c_str());
  return std::make_unique<ChildProcess>(std::move(state));
}

void stopProcess(ChildProcess* process, CommandRunner& /*runner*/) {
  if (process == nullptr) return;
  ChildState& state = process->state();
  std::lock_guard<std::mutex> lock(state.mu);
  // While `ended` is false under the lock, the child has not been reaped, so its pid is still
  // reserved. The call only sends the signal; waitForEnd does the reaping.
  if (!state.ended && state.pid > 0) killpg(static_cast<pid_t>(state.pid), SIGKILL);
}

CommandResult runCommand(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit, Capture capture) {
  using Clock = std::chrono::steady_clock;
  CommandResult result;
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.startError = errnoText(errno);
    return result;
  }
  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 1);
  if (capture == Capture::merged) {
    posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> argv = argvOf(program, args);
  pid_t pid = 0;
  // Unlike spawn, this variant searches PATH when `program` has no slash.
  int rc = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  closeFd(fds[1]);
  if (rc != 0) {
    closeFd(fds[0]);
    result.startError = errnoText(rc);
    return result;
  }
  result.started = true;

  const Clock::time_point deadline = Clock::now() + limit;
  auto remainingMs = [&] {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // Rounding up means 0 comes back only once the deadline has passed: 0.4 ms left gives 1. The
    // cap of 1000 makes poll wake at least once a second, and the loop then asks again.
    return left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), 1000)) : 0;
  };
  char buf[65536];
  for (;;) {
    int wait = remainingMs();
    if (wait == 0) {
      result.timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int ready = poll(&p, 1, wait);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  closeFd(fds[0]);

  // Its output may have closed before it ended; the limit still holds.
  int raw = 0;
  for (;;) {
    if (!result.timedOut) {
      pid_t done = waitpid(pid, &raw, WNOHANG);
      if (done == pid) break;
      // The child cannot be waited for, so there is no status to decode and exitCode is left
      // untouched.
      if (done < 0 && errno != EINTR) return result;
      if (remainingMs() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      result.timedOut = true;
    }
    // The child is still unreaped here, so its pid names the right group. The kill comes before
    // the blocking waitpid, which would otherwise last as long as the child does.
    killpg(pid, SIGKILL);
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    break;
  }
  result.exitCode = result.timedOut ? -1 : exitStatusOf(raw);
  return result;
}

}  // namespace orvusvc
