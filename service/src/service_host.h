// What the platform-neutral command line (main.cpp) and the platform files
// (service_windows.cpp / service_posix.cpp) offer each other.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "netconfig.h"
#include "server.h"
#include "sysrun.h"
#include "tunnel.h"

namespace orvusvc {

inline constexpr const char* kServiceName = "OrvuVPNService";
inline constexpr const char* kServiceDisplayName = "Orvu VPN Service";
inline constexpr const char* kInstalledLine = "Orvu VPN service installed and started.";
inline constexpr const char* kRemovedLine = "Orvu VPN service removed.";
inline constexpr const char* kUnblockedLine =
    "Orvu VPN's packet filter removed: nothing of ours blocks traffic now.";

#ifdef _WIN32
inline constexpr const char* kPathSeparators = "\\/";
inline constexpr const char* kUnblockHint =
    "(run this as an administrator while the Base Filtering Engine service (BFE) runs)";
#else
inline constexpr const char* kPathSeparators = "/";
inline constexpr const char* kUnblockHint = "(run this as root, with nft installed)";
#endif

// A started service: the tunnel and its listening (not yet serving) pipe.
struct Running {
  std::shared_ptr<Tunnel> tunnel;
  std::unique_ptr<Server> server;
};

// ---- main.cpp ----

// Data directory, start log line, sweep, tunnel, listener; does not serve.
Result<Running> startUp();
// Closes the listener and tears the tunnel down.
void stopRunning(Running& running);
// Serves until a stop is requested (blockStopRequests first), then stops: 0,
// or 1 when the listener failed on its own.
int serveUntilStopped(Running& running);
// Removes every filter of ours and the kill switch's marker, whether or not
// the service runs: what a machine the block stranded needs.
std::optional<Error> unblock();

// ---- the platform file ----

std::unique_ptr<NetConfig> makeNetConfig(CommandRunner& runner, const std::string& dataDir);
std::unique_ptr<Firewall> makeFirewall(CommandRunner& runner, const std::string& dataDir);
std::optional<Error> install();
// The service's registration only; the command "uninstall" also unblocks.
std::optional<Error> uninstall();
// A stop asked of the program in the foreground (Ctrl+C, SIGTERM, SIGHUP; on
// Windows also the console's close) or of the Linux service. Call before any
// thread starts: on Linux only waitForStopRequest then takes those signals.
void blockStopRequests();
void waitForStopRequest();
// Ends waitForStopRequest from within the program.
void requestStop();
// Runs as the service when the service manager started this process and
// returns the exit code; none when it did not, so the caller prints the usage.
std::optional<int> runAsService();

}  // namespace orvusvc
