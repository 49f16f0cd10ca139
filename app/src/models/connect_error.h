// Why a connection failed, told apart so the user is told what to do about it.
#pragma once

#include <optional>
#include <string_view>

namespace orvu {

enum class ConnectError {
  none,
  serviceNotRunning,  // nothing serves the pipe: the service is stopped or not installed
  accessDenied,       // the pipe refused this user
  notOurService,      // the pipe's server runs as another account than the service
  coreMissing,
  tun2socksMissing,
  coreExited,         // during start-up
  coreNeverAccepted,  // running, but its port never opened
  adapterNoAddress,
  leakFound,   // after connect; the service took the tunnel down
  tunnelDied,  // a tunnel program exited while connected
  configRefused,
  linkInvalid,  // the share link did not convert
  serverUnresolved,
  timedOut,
  serviceFailed,  // any other refusal of the service
};

// "serviceNotRunning", as logs and tools name it.
std::string_view name(ConnectError kind);
std::optional<ConnectError> connectErrorFromName(std::string_view name);

// Whether trying again unchanged may succeed. Those that cannot end an
// attempt at once instead of being held as progress.
bool mayPass(ConnectError kind);

// The kind of a refused connect, from the service's "error" text.
ConnectError connectErrorFromService(std::string_view error);

// The kind of a tunnel the service took down after it was up, from the
// "detail" of its status.
ConnectError teardownErrorFromDetail(std::string_view detail);

}  // namespace orvu
