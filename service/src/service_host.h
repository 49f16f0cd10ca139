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

#ifdef _WIN32
inline constexpr const char* kPathSeparators = "\\/";
#else
inline constexpr const char* kPathSeparators = "/";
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

// ---- the platform file ----

std::unique_ptr<NetConfig> makeNetConfig(CommandRunner& runner, const std::string& dataDir);
std::unique_ptr<Firewall> makeFirewall(CommandRunner& runner, const std::string& dataDir);
std::optional<Error> install();
std::optional<Error> uninstall();
// Runs as the service when the service manager started this process and
// returns the exit code; none when it did not, so the caller prints the usage.
std::optional<int> runAsService();

}  // namespace orvusvc
