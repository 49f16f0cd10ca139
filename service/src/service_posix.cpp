// Linux: systemd stands in for the Windows service manager. A unit of
// Type=simple starts the program without an argument and sets INVOCATION_ID.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "paths_log.h"
#include "service_host.h"
#include "version.h"

namespace orvusvc {

namespace fs = std::filesystem;

namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// Overridable so tests never touch the machine's systemd.
std::string unitPath() {
  return (fs::path(envOr("ORVU_SYSTEMD_DIR", "/etc/systemd/system")) /
          (std::string(kServiceName) + ".service"))
      .string();
}

std::string systemctlProgram() { return envOr("ORVU_SYSTEMCTL", "systemctl"); }

std::optional<Error> systemctl(CommandRunner& runner, const std::vector<std::string>& args) {
  CommandOutcome out = runner.run(systemctlProgram(), args);
  if (out.ok) return std::nullopt;
  std::string line = "systemctl";
  for (const std::string& a : args) line += " " + a;
  std::string detail = clip(out.output, 300);
  return Error(line + " failed" + (detail.empty() ? "" : ": " + detail));
}

// One ExecStart word: quoted, with systemd's escapes, so blanks, quotes and
// specifiers in the path stay part of it. None for a path with a control
// character, which could start a new line of the unit.
std::optional<std::string> execStartWord(const std::string& path) {
  std::string word = "\"";
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '"' || c == '\\') word += '\\';
    if (c == '%') word += '%';
    if (c == '$') word += '$';
    word += c;
  }
  return word + "\"";
}

}  // namespace

std::unique_ptr<NetConfig> makeNetConfig(CommandRunner& runner, const std::string& dataDir) {
  return makeLinuxNetConfig(runner, dataDir);
}

std::unique_ptr<Firewall> makeFirewall(CommandRunner& runner, const std::string& dataDir) {
  return makeLinuxFirewall(runner, dataDir);
}

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

}  // namespace

// Blocked before any thread starts, so every thread inherits the mask and
// only sigwait takes the signals.
void blockStopRequests() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void waitForStopRequest() {
  const sigset_t set = stopSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
}

// Blocked in every thread, so it stays pending until sigwait takes it.
void requestStop() { kill(getpid(), SIGTERM); }

std::optional<int> runAsService() {
  const char* invocation = std::getenv("INVOCATION_ID");
  if (invocation == nullptr || *invocation == '\0') return std::nullopt;

  blockStopRequests();
  Result<Running> started = startUp();
  if (!started) {
    logf("[svc] startup failed: %s", started.error().message().c_str());
    return 1;
  }
  logf("[svc] running (version %s)", kServiceVersion);
  return serveUntilStopped(started.value());
}

std::optional<Error> install() {
  Result<std::string> program = programPath();
  if (!program) return program.error();
  std::optional<std::string> exec = execStartWord(*program);
  if (!exec) return Error("the program path " + quote(*program) + " cannot go into a unit file");

  SystemRunner runner;
  const std::string unit = unitPath();
  if (fs::exists(unit)) {
    if (auto err = uninstall()) return err;
  }

  std::ofstream out(unit, std::ios::binary | std::ios::trunc);
  out << "[Unit]\n"
         "Description=Orvu VPN \u2014 manages the VPN tunnel adapter and routes\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart="
      << *exec
      << "\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         // Enough for the bounded pipe connections and the tunnel's programs
         // whatever the machine's default is.
         "LimitNOFILE=4096\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
  out.close();
  if (!out) return Error("could not write " + unit + ": " + strerror(errno));

  const std::string name = std::string(kServiceName) + ".service";
  std::optional<Error> err = systemctl(runner, {"daemon-reload"});
  if (!err) err = systemctl(runner, {"enable", name});
  if (err) {
    // Nothing half-registered stays behind.
    std::error_code ec;
    fs::remove(unit, ec);
    systemctl(runner, {"daemon-reload"});
    return err;
  }
  if (auto startErr = systemctl(runner, {"start", name})) {
    // A service that cannot start is not left registered to fail at every boot.
    systemctl(runner, {"stop", name});
    systemctl(runner, {"disable", name});
    std::error_code ec;
    fs::remove(unit, ec);
    systemctl(runner, {"daemon-reload"});
    return Error::wrap("the service would not start, so it was not installed", *startErr);
  }
  std::cout << kInstalledLine << "\n";
  return std::nullopt;
}

std::optional<Error> uninstall() {
  const std::string unit = unitPath();
  if (!fs::exists(unit)) return std::nullopt;
  SystemRunner runner;
  const std::string name = std::string(kServiceName) + ".service";
  // A stop that fails (the service was not running) does not keep it installed.
  systemctl(runner, {"stop", name});
  if (auto err = systemctl(runner, {"disable", name})) return err;
  std::error_code ec;
  if (!fs::remove(unit, ec) && ec) return Error("could not remove " + unit + ": " + ec.message());
  systemctl(runner, {"daemon-reload"});
  std::cout << kRemovedLine << "\n";
  return std::nullopt;
}

}  // namespace orvusvc
