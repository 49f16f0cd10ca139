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
  // Told apart only by a service that names its failures (protocol 1.2.0).
  portInUse,             // another program holds the core's local port
  serverAddressRefused,  // the server's address is one the machine must not route away
  killSwitchFailed,      // the block could not be set, so nothing started
  dnsGuardFailed,        // the tunnel's DNS guard could not be set
  // The app's own: WARP is on and its chain could not be made, so nothing
  // was started (never a connect without WARP behind the user's back).
  warpFailed,
  noServerAnswers,       // the health check found every server of the key dark
  transportUnsupported,  // the running core no longer reads the server's transport or cipher
};

inline constexpr ConnectError kLastConnectError = ConnectError::transportUnsupported;

// "serviceNotRunning", as logs and tools name it.
std::string_view name(ConnectError kind);
std::optional<ConnectError> connectErrorFromName(std::string_view name);

// Whether trying again unchanged may succeed. Those that cannot end an
// attempt at once instead of being held as progress.
bool mayPass(ConnectError kind);

// A failure of this machine's own (the service, its files, its firewall),
// which another server would meet as well; none of them may pass.
bool machineAtFault(ConnectError kind);

// Whether a service of this "version" names its failures in a "code"
// member (1.2.0 and later); an older one is understood by its words.
bool serviceSendsCodes(std::string_view version);

// The kind of a refused connect, from the service's "error" text: for a
// service older than 1.2.0 only.
ConnectError connectErrorFromService(std::string_view error);

// The kind of a refused connect from the answer's "code"; an unknown or
// missing code is the generic `serviceFailed`.
ConnectError connectErrorFromCode(std::string_view code);

// The kind of a refused connect as a service of `version` answered it.
ConnectError connectErrorFromAnswer(std::string_view version, std::optional<std::string_view> code,
                                    std::string_view error);

// The kind of a tunnel the service took down after it was up, from the
// "detail" of its status: for a service older than 1.2.0 only.
ConnectError teardownErrorFromDetail(std::string_view detail);

// The same from a status of a service of `version`, whose "code" names the
// failure that ended the tunnel.
ConnectError teardownErrorFromStatus(std::string_view version, std::optional<std::string_view> code,
                                     std::string_view detail);

}  // namespace orvu
