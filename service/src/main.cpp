// orvusvc: the command line and the two ways the service runs.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "kill_switch.h"
#include "paths_log.h"
#include "route_record.h"
#include "server.h"
#include "service_host.h"
#include "sysrun.h"
#include "tunnel.h"
#include "version.h"

namespace orvusvc {

Result<Running> startUp() {
  // Both live as long as the process: the tunnel's own tasks may outlive any
  // owner of the tunnel, and they hold these by reference.
  static SystemRunner& runner = *new SystemRunner();
  if (auto err = prepareDataDir()) return *err;
  logf("[svc] ---- orvusvc %s starting ----", kServiceVersion);
  static NetConfig& net = *makeNetConfig(runner, dataDir()).release();
  static Firewall& firewall = *makeFirewall(runner, dataDir()).release();
  net.cleanupSweep();
  sweepRecordedRoute(net, dataDir());
  Tunnel::Options options;
  options.binaryDir = [] { return binaryDir(); };
  options.dataDir = dataDir();
  options.firewall = &firewall;
  Running running;
  running.tunnel = Tunnel::create(net, runner, std::move(options));
  running.server = std::make_unique<Server>(running.tunnel);
  if (auto err = running.server->Listen()) return Error::wrap("could not create the pipe", *err);
  // Only the instance that owns the pipe decides about a block left behind: a
  // second one started beside it must not lift the first one's.
  running.tunnel->RecoverBlock();
  return running;
}

void stopRunning(Running& running) {
  running.server->Close();
  running.tunnel->Shutdown();
}

int serveUntilStopped(Running& running) {
  std::atomic<bool> served{false};
  std::thread serving([&] {
    running.server->Serve();
    served = true;
    requestStop();
  });
  waitForStopRequest();
  // Serve returns on its own only when the listener failed: not a clean end.
  const bool listenerFailed = served;
  logf("[svc] %s", listenerFailed ? "the pipe's listener failed; stopping" : "stop requested");
  stopRunning(running);
  serving.join();
  return listenerFailed ? 1 : 0;
}

std::optional<Error> unblock() {
  SystemRunner runner;
  const std::string dir = dataDir();
  std::optional<Error> lifted = makeFirewall(runner, dir)->lift();
  // The marker goes even when the filter could not be reached.
  std::optional<Error> unmarked = removeKillSwitchMarker(dir);
  logf("[svc] unblock: %s", lifted ? lifted->message().c_str() : "lifted");
  if (lifted) return Error::wrap("could not remove the block", *lifted);
  return unmarked;
}

namespace {

[[noreturn]] void exit(const std::optional<Error>& err) {
  std::fflush(stdout);
  if (!err) std::exit(0);
  std::cerr << "error: " << err->message() << "\n" << std::flush;
  std::exit(1);
}

int runDebug() {
  setDebugLogging(true);
  blockStopRequests();
  Result<Running> started = startUp();
  if (!started) {
    std::cerr << "error: " << started.error().message() << "\n"
              << "(run this from an ELEVATED terminal)\n"
              << std::flush;
    return 1;
  }
  std::cout << "orvusvc running in debug mode \u2014 Ctrl+C to stop\n" << std::flush;
  // As a stop of the service: the tunnel, the kill switch's block and the pipe go.
  return serveUntilStopped(started.value());
}

int runUnblock() {
  if (auto err = unblock()) {
    std::cerr << "error: " << err->message() << "\n" << kUnblockHint << "\n" << std::flush;
    return 1;
  }
  std::cout << kUnblockedLine << "\n" << std::flush;
  return 0;
}

// The registration goes, then whatever block is left: a dead service never
// lifted it, and nothing would once the program is gone.
std::optional<Error> uninstallAndUnblock() {
  std::optional<Error> removed = uninstall();
  std::optional<Error> unblocked = unblock();
  if (removed) return removed;
  return unblocked;
}

int usage(const char* argv0) {
  std::string name = argv0 != nullptr ? argv0 : "";
  size_t cut = name.find_last_of(kPathSeparators);
  if (cut != std::string::npos) name = name.substr(cut + 1);
  std::cout << "usage: " << name << " [install|uninstall|unblock|debug|version]\n" << std::flush;
  return 2;
}

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

int run(int argc, char** argv) {
  const char* argv0 = argc > 0 ? argv[0] : nullptr;
  if (argc < 2) {
    std::optional<int> code = runAsService();
    return code ? *code : usage(argv0);
  }
  const std::string command = lowerAscii(argv[1]);
  if (command == "run" || command == "debug") return runDebug();
  if (command == "install") exit(install());
  if (command == "uninstall" || command == "remove") exit(uninstallAndUnblock());
  if (command == "unblock") return runUnblock();
  if (command == "version") {
    std::cout << kServiceVersion << "\n" << std::flush;
    return 0;
  }
  return usage(argv0);
}

}  // namespace
}  // namespace orvusvc

int main(int argc, char** argv) { return orvusvc::run(argc, argv); }
