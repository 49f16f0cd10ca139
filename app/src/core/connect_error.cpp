/*
 * Sorts the failures of a connection into kinds and says which of them are worth another try. A
 * service's answer takes one of two paths, chosen by its version: a newer one is read by its code,
 * an older one by the wording of its message. Refused connects and tunnels lost later have
 * separate entry points, because the same code can mean something different once the tunnel was
 * up. What neither path recognises in a refused connect ends as the generic service failure.
 */
#include "core/connect_error.h"

#include <array>
#include <charconv>
#include <utility>

namespace orvu {

namespace {

// One row for each kind, read in both directions by name() and connectErrorFromName(). A new kind
// needs a row and a larger size here, or name() reports it as "none".
constexpr std::array<std::pair<ConnectError, std::string_view>, 23> kNames{{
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
    {ConnectError::portInUse, "portInUse"},
    {ConnectError::serverAddressRefused, "serverAddressRefused"},
    {ConnectError::killSwitchFailed, "killSwitchFailed"},
    {ConnectError::dnsGuardFailed, "dnsGuardFailed"},
    {ConnectError::warpFailed, "warpFailed"},
    {ConnectError::noServerAnswers, "noServerAnswers"},
    {ConnectError::transportUnsupported, "transportUnsupported"},
}};

// The pipe's failure codes. Those without a kind of their own are the
// generic failure, shown with the service's words.
constexpr std::pair<std::string_view, ConnectError> kCodes[] = {
    {"configRejected", ConnectError::configRefused},
    {"malformedRequest", ConnectError::configRefused},
    {"serverAddressRefused", ConnectError::serverAddressRefused},
    {"portInUse", ConnectError::portInUse},
    {"coreMissing", ConnectError::coreMissing},
    {"tun2socksMissing", ConnectError::tun2socksMissing},
    {"coreExited", ConnectError::coreExited},
    {"coreNeverAccepted", ConnectError::coreNeverAccepted},
    // Without tun2socks there is nobody to make the adapter.
    {"tun2socksExited", ConnectError::adapterNoAddress},
    {"adapterNoAddress", ConnectError::adapterNoAddress},
    {"killSwitchFailed", ConnectError::killSwitchFailed},
    {"dnsGuardFailed", ConnectError::dnsGuardFailed},
    {"transportUnsupported", ConnectError::transportUnsupported},
    {"leakFound", ConnectError::leakFound},
    {"tunnelDied", ConnectError::tunnelDied},
    {"routesFailed", ConnectError::serviceFailed},
    {"busy", ConnectError::serviceFailed},
    {"unknownOp", ConnectError::serviceFailed},
    {"internal", ConnectError::serviceFailed},
};

// How a rule's text is sought: at the start of the message, or anywhere in it when a varying part
// such as a program name comes first.
enum class Match { prefix, contains };

// Rules are tried in table order and the first hit decides, so a narrower text has to stand before
// a wider one that would also match.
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
    {Match::prefix, "kill switch could not be set", ConnectError::killSwitchFailed},
    {Match::prefix, "DNS guard could not be set", ConnectError::dnsGuardFailed},
};

// Has to agree with the service's wording, or a leak is reported as a tunnel that died.
constexpr std::string_view kLeakDetail = "internet-bound traffic exits via ";

}  // namespace

// A value without a row reads as "none", the same text as for no error.
std::string_view name(ConnectError kind) {
  for (const auto& [k, n] : kNames) {
    if (k == kind) return n;
  }
  return "none";
}

// The match is exact, case included. An unknown name gives an empty result, which keeps it apart
// from the valid name "none".
std::optional<ConnectError> connectErrorFromName(std::string_view n) {
  for (const auto& [k, text] : kNames) {
    if (text == n) return k;
  }
  return std::nullopt;
}

// A kind not listed counts as not the machine's. Adding one here also makes mayPass() refuse it.
bool machineAtFault(ConnectError kind) {
  switch (kind) {
    case ConnectError::serviceNotRunning:
    case ConnectError::accessDenied:
    case ConnectError::notOurService:
    case ConnectError::coreMissing:
    case ConnectError::tun2socksMissing:
    case ConnectError::portInUse:
    case ConnectError::killSwitchFailed:
    case ConnectError::dnsGuardFailed:
      return true;
    default:
      return false;
  }
}

// Refusals are listed and the rest may pass, so a new kind is retried unless it is added here or
// to machineAtFault(). Timeouts, a dead tunnel and the generic service failure are among those
// that may pass.
bool mayPass(ConnectError kind) {
  if (machineAtFault(kind)) return false;
  switch (kind) {
    case ConnectError::configRefused:
    case ConnectError::linkInvalid:
    // A core that exits while starting does so again with the same document.
    case ConnectError::coreExited:
    case ConnectError::serverAddressRefused:
    // The one retry would register again at once; the user acts first.
    case ConnectError::warpFailed:
    case ConnectError::noServerAnswers:
    // The same core refuses the same server again.
    case ConnectError::transportUnsupported:
      return false;
    default:
      return true;
  }
}

// Reads the message of an older service. "xray exited during startup: code 1" hits a prefix rule
// and gives coreExited; text that no rule knows, empty text included, gives serviceFailed.
ConnectError connectErrorFromService(std::string_view error) {
  for (const Rule& rule : kServiceRules) {
    // substr() stops at the end of a short message, which then simply compares unequal.
    const bool hit = rule.match == Match::prefix ? error.substr(0, rule.text.size()) == rule.text
                                                 : error.find(rule.text) != std::string_view::npos;
    if (hit) return rule.kind;
  }
  return ConnectError::serviceFailed;
}

// There are only two outcomes here: any detail without the leak wording, even an empty one, counts
// as a dead tunnel.
ConnectError teardownErrorFromDetail(std::string_view detail) {
  return detail.find(kLeakDetail) != std::string_view::npos ? ConnectError::leakFound
                                                            : ConnectError::tunnelDied;
}

// The three parts are compared as numbers, not as text: "1.10.0" sends codes since 10 is at least
// 2, while "1.1.9" does not and "2.0.0" does. A version that cannot be read, such as "" or "1.2",
// counts as old, so its answers are read by their words.
bool serviceSendsCodes(std::string_view version) {
  int parts[3] = {0, 0, 0};
  const char* at = version.data();
  const char* end = version.data() + version.size();
  for (int i = 0; i < 3; ++i) {
    const auto [next, ec] = std::from_chars(at, end, parts[i]);
    // Fails on a missing number and on one too large for an int.
    if (ec != std::errc() || next == at) return false;
    at = next;
    // A dot is required after the first two numbers only; whatever follows the third is not looked
    // at.
    if (i < 2) {
      if (at == end || *at != '.') return false;
      ++at;
    }
  }
  // A suffix such as "-rc1" after the three numbers is allowed.
  if (parts[0] != 1) return parts[0] > 1;
  // The third number must be present but does not affect the result.
  return parts[1] >= 2;
}

// Codes match whole and with exact case. Several may share a kind: "configRejected" and
// "malformedRequest" both give configRefused.
ConnectError connectErrorFromCode(std::string_view code) {
  for (const auto& [text, kind] : kCodes) {
    if (text == code) return kind;
  }
  return ConnectError::serviceFailed;
}

// The version alone picks the source. From 1.2.0 on the error text is ignored even when the code
// is missing, so rewording a message cannot change the kind.
ConnectError connectErrorFromAnswer(std::string_view version, std::optional<std::string_view> code,
                                    std::string_view error) {
  if (!serviceSendsCodes(version)) return connectErrorFromService(error);
  return code ? connectErrorFromCode(*code) : ConnectError::serviceFailed;
}

// Parallel to connectErrorFromAnswer(), but for a tunnel that had been up.
ConnectError teardownErrorFromStatus(std::string_view version, std::optional<std::string_view> code,
                                     std::string_view detail) {
  if (!serviceSendsCodes(version)) return teardownErrorFromDetail(detail);
  // Comes before the comparisons below, which dereference the code.
  if (!code) return ConnectError::serviceFailed;
  // After the tunnel was up, a program that exits is the tunnel dying.
  if (*code == "coreExited" || *code == "tun2socksExited") return ConnectError::tunnelDied;
  // The remaining codes mean the same as at connect. The two above would have become coreExited,
  // which mayPass() refuses, and adapterNoAddress; as tunnelDied both may be tried again.
  return connectErrorFromCode(*code);
}

}  // namespace orvu
