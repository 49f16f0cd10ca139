/*
 * Turns the service's free text into ConnectError kinds, and kinds into stable names and back. A
 * refused connect goes through connectErrorFromService, which walks a table of known phrases; a
 * tunnel lost later goes through teardownErrorFromDetail, which looks for one phrase. Both give a
 * general kind when nothing matches, so a reworded service message loses its specific kind without
 * any error. The tables are constant and no state is kept, so the functions can be called in any
 * order.
 */
#include "models/connect_error.h"

#include <array>
#include <utility>

namespace orvu {

namespace {

// The size is written by hand. A row too many does not compile, but a missing one leaves a pair of
// ConnectError::none and empty text, which connectErrorFromName would then accept for an empty
// string.
constexpr std::array<std::pair<ConnectError, std::string_view>, 16> kNames{{
    {ConnectError::none, "none"},
    {ConnectError::serviceNotRunning, "serviceNotRunning"},
    {ConnectError::accessDenied, "accessDenied"},
    {ConnectError::notOurService, "notOurService"},
    {ConnectError::coreMissing, "coreMissing"},
    {ConnectError::tun2socksMissing, "tun2socksMissing"},
    {ConnectError::coreExited, "coreExited"},
    {ConnectError::coreNeverAccepted, "coreNeverAccepted"},
    {ConnectError::adapterNoAddress, "adapterNoAddress"},
    {ConnectError::leakFound, "leakFound"},
    {ConnectError::tunnelDied, "tunnelDied"},
    {ConnectError::configRefused, "configRefused"},
    {ConnectError::linkInvalid, "linkInvalid"},
    {ConnectError::serverUnresolved, "serverUnresolved"},
    {ConnectError::timedOut, "timedOut"},
    {ConnectError::serviceFailed, "serviceFailed"},
}};

enum class Match { prefix, contains };

struct Rule {
  Match match;
  std::string_view text;
  ConnectError kind;
};

// The service's own messages (service/src/tunnel.cpp, paths_log.cpp), the
// only place the app reads them. Program names come with or without ".exe".
constexpr Rule kServiceRules[] = {
    {Match::contains, " not found \xE2\x80\x94 expected it in ", ConnectError::coreMissing},
    {Match::prefix, "xray would not start", ConnectError::coreMissing},
    {Match::prefix, "xray.exe would not start", ConnectError::coreMissing},
    {Match::prefix, "tun2socks would not start", ConnectError::tun2socksMissing},
    {Match::prefix, "tun2socks.exe would not start", ConnectError::tun2socksMissing},
    {Match::prefix, "xray exited during startup", ConnectError::coreExited},
    {Match::prefix, "xray is running but never accepted", ConnectError::coreNeverAccepted},
    // Without tun2socks there is nobody to make the adapter.
    {Match::prefix, "tun2socks exited during startup", ConnectError::adapterNoAddress},
    {Match::contains, " adapter never appeared", ConnectError::adapterNoAddress},
    {Match::prefix, "config rejected", ConnectError::configRefused},
    {Match::prefix, "config is empty", ConnectError::configRefused},
    {Match::prefix, "config too large", ConnectError::configRefused},
    {Match::prefix, "serverIp must be", ConnectError::configRefused},
    {Match::prefix, "malformed request", ConnectError::configRefused},
};

constexpr std::string_view kLeakDetail = "internet-bound traffic exits via ";

}  // namespace

// A kind without a row also reads "none", so a new enumerator needs a row to be told apart in
// logs.
std::string_view name(ConnectError kind) {
  for (const auto& [k, n] : kNames) {
    if (k == kind) return n;
  }
  return "none";
}

// The match is exact, case included. Unknown text gives nullopt, which differs from the valid
// answer ConnectError::none for "none".
std::optional<ConnectError> connectErrorFromName(std::string_view n) {
  for (const auto& [k, text] : kNames) {
    if (text == n) return k;
  }
  return std::nullopt;
}

// A new kind lands in the default and counts as worth retrying unless it is listed here.
bool mayPass(ConnectError kind) {
  switch (kind) {
    case ConnectError::serviceNotRunning:
    case ConnectError::accessDenied:
    case ConnectError::notOurService:
    case ConnectError::coreMissing:
    case ConnectError::tun2socksMissing:
    case ConnectError::configRefused:
    case ConnectError::linkInvalid:
      return false;
    default:
      return true;
  }
}

ConnectError connectErrorFromService(std::string_view error) {
  for (const Rule& rule : kServiceRules) {
    // substr shortens itself when the error is shorter than the rule, so a short or empty error
    // just fails to match.
    const bool hit = rule.match == Match::prefix ? error.substr(0, rule.text.size()) == rule.text
                                                 : error.find(rule.text) != std::string_view::npos;
    if (hit) return rule.kind;
  }
  return ConnectError::serviceFailed;
}

ConnectError teardownErrorFromDetail(std::string_view detail) {
  return detail.find(kLeakDetail) != std::string_view::npos ? ConnectError::leakFound
                                                            : ConnectError::tunnelDied;
}

}  // namespace orvu
