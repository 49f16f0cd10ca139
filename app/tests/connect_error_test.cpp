// The kinds of failure: which codes, and for an older service which texts,
// map to which kind, and which kinds end an attempt at once.
#include "core/connect_error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using orvu::ConnectError;

// The texts carry paths, ports and sizes that change from one machine to the next, so a match
// cannot ask for the whole text. The place of the words still counts: "xray exited during startup"
// is coreExited on its own, but serviceFailed when "the core said: " stands before it. An empty
// text, or one that is not recognised, is serviceFailed too.
TEST(ConnectError, TheServicesMessagesMapToTheirKinds) {
  struct Case {
    const char* error;  // "error" of a refused connect, as the service words it
    ConnectError kind;
  };
  const Case cases[] = {
      {"xray not found \xE2\x80\x94 expected it in /opt/orvu/xray", ConnectError::coreMissing},
      {"xray.exe not found \xE2\x80\x94 expected it in C:\\Program Files\\Orvu VPN\\xray",
       ConnectError::coreMissing},
      {"xray would not start: xray is missing", ConnectError::coreMissing},
      {"xray.exe would not start: Access is denied.", ConnectError::coreMissing},
      {"tun2socks would not start: tun2socks is missing", ConnectError::tun2socksMissing},
      {"tun2socks would not start: tun2socks.exe is missing", ConnectError::tun2socksMissing},
      {"xray exited during startup", ConnectError::coreExited},
      {"xray is running but never accepted on 127.0.0.1:10087", ConnectError::coreNeverAccepted},
      {"tun2socks exited during startup", ConnectError::adapterNoAddress},
      {"the \"Orvu\" adapter never appeared \xE2\x80\x94 is wintun.dll next to tun2socks.exe?",
       ConnectError::adapterNoAddress},
      {"config rejected: outbound 0: protocol \"freedom\" is not allowed",
       ConnectError::configRefused},
      {"config is empty", ConnectError::configRefused},
      {"config too large (300000 bytes)", ConnectError::configRefused},
      {"serverIp must be a literal IPv4 address", ConnectError::configRefused},
      {"malformed request", ConnectError::configRefused},
      {"kill switch could not be set: nft: command not found", ConnectError::killSwitchFailed},
      {"DNS guard could not be set: nft: Operation not permitted", ConnectError::dnsGuardFailed},
      {"could not point the default route at the tunnel", ConnectError::serviceFailed},
      {"", ConnectError::serviceFailed},
      // A near miss is not the message it resembles.
      {"the core said: xray exited during startup", ConnectError::serviceFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orvu::connectErrorFromService(c.error), c.kind) << c.error;
  }
}

TEST(ConnectError, ATeardownIsALeakOnlyWhenTheServiceSaysSo) {
  // The interface name is part of the text and differs by machine: eth0 here, wlan0 in the next
  // check, with the same result.
  EXPECT_EQ(orvu::teardownErrorFromDetail("internet-bound traffic exits via eth0, not the tunnel"),
            ConnectError::leakFound);
  EXPECT_EQ(
      orvu::teardownErrorFromDetail("Traffic stays blocked until you connect again or disconnect.\n"
                                    "internet-bound traffic exits via wlan0, not the tunnel"),
      ConnectError::leakFound)
      << "under the kill switch the note comes first";
  // Words that say nothing of a leak give tunnelDied here, whereas connectErrorFromService gives
  // serviceFailed for words it does not know.
  EXPECT_EQ(orvu::teardownErrorFromDetail("panic: runtime error: index out of range"),
            ConnectError::tunnelDied);
  EXPECT_EQ(orvu::teardownErrorFromDetail(""), ConnectError::tunnelDied);
}

TEST(ConnectError, OnlyFailuresThatMayPassAreWorthWaitingFor) {
  // Kinds for which mayPass must be false: waiting and trying again would meet the same failure,
  // as with a missing program or a refused config.
  const ConnectError never[] = {
      ConnectError::serviceNotRunning, ConnectError::accessDenied,
      ConnectError::notOurService,     ConnectError::coreMissing,
      ConnectError::tun2socksMissing,  ConnectError::configRefused,
      ConnectError::linkInvalid,       ConnectError::coreExited,
      ConnectError::portInUse,         ConnectError::serverAddressRefused,
      ConnectError::killSwitchFailed,  ConnectError::dnsGuardFailed,
      ConnectError::warpFailed,        ConnectError::transportUnsupported};
  // serviceFailed is what unknown codes and words turn into on a connect, so having it here means
  // that a failure the app cannot name counts as one that may pass.
  const ConnectError may[] = {ConnectError::coreNeverAccepted, ConnectError::adapterNoAddress,
                              ConnectError::serverUnresolved, ConnectError::timedOut,
                              ConnectError::serviceFailed};
  for (ConnectError kind : never) EXPECT_FALSE(orvu::mayPass(kind)) << orvu::name(kind);
  for (ConnectError kind : may) EXPECT_TRUE(orvu::mayPass(kind)) << orvu::name(kind);
}

// A failover passes over a failing server unless the fault is this machine's:
// then every server would fail the same way.
TEST(ConnectError, OnlyThisMachinesOwnFailuresKeepAFailoverFromTheNextServer) {
  // Each of these is also in the list of kinds that never pass in the test above, and the loop
  // below checks both properties together. A kind added here has to satisfy both.
  const ConnectError machine[] = {ConnectError::serviceNotRunning, ConnectError::accessDenied,
                                  ConnectError::notOurService,     ConnectError::coreMissing,
                                  ConnectError::tun2socksMissing,  ConnectError::portInUse,
                                  ConnectError::killSwitchFailed,  ConnectError::dnsGuardFailed};
  // Being the server's fault says nothing about whether waiting helps: timedOut may pass and
  // linkInvalid may not, yet a failover moves on from both. That is why only machineAtFault is
  // checked for this list.
  const ConnectError server[] = {
      ConnectError::coreExited,           ConnectError::coreNeverAccepted,
      ConnectError::configRefused,        ConnectError::linkInvalid,
      ConnectError::serverUnresolved,     ConnectError::timedOut,
      ConnectError::serverAddressRefused, ConnectError::noServerAnswers,
      ConnectError::transportUnsupported};
  for (ConnectError kind : machine) {
    EXPECT_TRUE(orvu::machineAtFault(kind)) << orvu::name(kind);
    EXPECT_FALSE(orvu::mayPass(kind)) << orvu::name(kind);
  }
  for (ConnectError kind : server) EXPECT_FALSE(orvu::machineAtFault(kind)) << orvu::name(kind);
}

TEST(ConnectError, AServiceOf120OrLaterIsReadByItsCodeAndAnOlderOneByItsWords) {
  struct Case {
    // Compared part by part as numbers: 1.10.3 counts as later than 1.2.0, though as plain text it
    // would sort before it. The suffix in "1.2.0-rc1" does not make it older. A version that is
    // empty, has only two parts or is not made of numbers counts as an older service, so its words
    // are read.
    const char* version;
    // No value means the answer carried no code, which is not the same as an empty code. From a
    // 1.2.0 service both give serviceFailed, and the words are not used as a fallback.
    std::optional<std::string_view> code;
    const char* error;
    ConnectError kind;
  };
  // Each code's words are chosen to say something else, so only the code can give the kind.
  const Case cases[] = {
      {"1.2.0", "configRejected", "busy", ConnectError::configRefused},
      {"1.2.0", "malformedRequest", "", ConnectError::configRefused},
      {"1.2.0", "serverAddressRefused", "server address refused: 127.0.0.1 is loopback",
       ConnectError::serverAddressRefused},
      {"1.2.0", "portInUse", "port 10087 is in use by another program", ConnectError::portInUse},
      {"1.2.0", "coreMissing", "config rejected", ConnectError::coreMissing},
      {"1.2.0", "tun2socksMissing", "", ConnectError::tun2socksMissing},
      {"1.2.0", "coreExited", "xray stopped at once", ConnectError::coreExited},
      {"1.2.0", "coreNeverAccepted", "", ConnectError::coreNeverAccepted},
      {"1.2.0", "tun2socksExited", "", ConnectError::adapterNoAddress},
      {"1.2.0", "adapterNoAddress", "", ConnectError::adapterNoAddress},
      {"1.2.0", "killSwitchFailed", "the block is not there", ConnectError::killSwitchFailed},
      {"1.2.0", "dnsGuardFailed", "", ConnectError::dnsGuardFailed},
      {"1.2.0", "transportUnsupported", "config rejected: member",
       ConnectError::transportUnsupported},
      {"1.2.0", "routesFailed", "xray exited during startup", ConnectError::serviceFailed},
      {"1.2.0", "busy", "", ConnectError::serviceFailed},
      {"1.10.3", "coreExited", "", ConnectError::coreExited},
      {"2.0.0", "portInUse", "", ConnectError::portInUse},
      {"1.2.0-rc1", "portInUse", "", ConnectError::portInUse},
      // A code the app does not know, or none at all, is the generic failure, never the words.
      {"1.2.0", "somethingNew", "xray exited during startup", ConnectError::serviceFailed},
      {"1.2.0", "", "config rejected: x", ConnectError::serviceFailed},
      {"1.2.0", std::nullopt, "xray exited during startup", ConnectError::serviceFailed},
      // An older service (or one that does not say) is read by its words; a code is ignored.
      {"1.1.0", "portInUse", "xray exited during startup", ConnectError::coreExited},
      {"1.1.9", std::nullopt, "config rejected: x", ConnectError::configRefused},
      {"", "coreMissing", "DNS guard could not be set: x", ConnectError::dnsGuardFailed},
      {"0.9.0", std::nullopt, "nonsense", ConnectError::serviceFailed},
      {"1.2", "portInUse", "config is empty", ConnectError::configRefused},
      {"one.two.three", "portInUse", "", ConnectError::serviceFailed},
  };
  for (const Case& c : cases) {
    // Names the version and code of the failing case, since many rows share the same words or have
    // none. value_or stands in for a missing code, which cannot be read directly.
    SCOPED_TRACE(std::string(c.version) + " / " + std::string(c.code.value_or("(no code)")) +
                 " / " + c.error);
    EXPECT_EQ(orvu::connectErrorFromAnswer(c.version, c.code, c.error), c.kind)
        << orvu::name(orvu::connectErrorFromAnswer(c.version, c.code, c.error));
  }
}

// Follows the same version rule as a connect, but some codes mean something else once the tunnel
// was up: coreExited is a kind of its own on a connect and becomes tunnelDied here. The fallback
// also depends on the service's age: a code the app does not know gives serviceFailed, while
// unknown words from an older service give tunnelDied.
TEST(ConnectError, ATeardownByAServiceOf120IsReadByItsCode) {
  struct Case {
    const char* version;
    std::optional<std::string_view> code;
    // Counts only for an older service. The 1.2.0 row with tun2socksExited has the words of a leak
    // and must still give tunnelDied, while the 1.1.0 row with the code tunnelDied and those same
    // words must give leakFound.
    const char* detail;
    ConnectError kind;
  };
  const Case cases[] = {
      {"1.2.0", "leakFound", "", ConnectError::leakFound},
      // A program that exits after the tunnel was up is the tunnel dying, not a leak.
      {"1.2.0", "tun2socksExited", "internet-bound traffic exits via eth0, not the tunnel",
       ConnectError::tunnelDied},
      {"1.2.0", "coreExited", "", ConnectError::tunnelDied},
      {"1.2.0", "tunnelDied", "", ConnectError::tunnelDied},
      {"1.2.0", "dnsGuardFailed", "", ConnectError::dnsGuardFailed},
      {"1.2.0", "somethingNew", "internet-bound traffic exits via eth0",
       ConnectError::serviceFailed},
      {"1.2.0", std::nullopt, "", ConnectError::serviceFailed},
      {"1.1.0", "tunnelDied", "internet-bound traffic exits via eth0, not the tunnel",
       ConnectError::leakFound},
      {"1.1.0", std::nullopt, "panic", ConnectError::tunnelDied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " / " + std::string(c.code.value_or("(no code)")));
    // The kinds are compared without printing their names, so on a failure the trace above is what
    // points to the row.
    EXPECT_EQ(orvu::teardownErrorFromStatus(c.version, c.code, c.detail), c.kind);
  }
}

TEST(ConnectError, NamesGoBothWays) {
  // Walks the enum by number, from 0 up to and including kLastConnectError. This relies on the
  // values having no gaps and on that constant naming the last one: a kind added after it would
  // not be checked. Two kinds sharing a name would fail here, because the name can lead back to
  // only one of them.
  for (int i = 0; i <= static_cast<int>(orvu::kLastConnectError); ++i) {
    const auto kind = static_cast<ConnectError>(i);
    EXPECT_EQ(orvu::connectErrorFromName(orvu::name(kind)), kind) << i;
  }
  // Pins one name by its spelling. The loop alone would still pass if a name changed in both
  // directions at once.
  EXPECT_EQ(orvu::connectErrorFromName("serviceNotRunning"), ConnectError::serviceNotRunning);
  // An unknown name gives no value instead of a generic kind, so the caller has to handle that
  // case itself.
  EXPECT_EQ(orvu::connectErrorFromName("nonsense"), std::nullopt);
}

}  // namespace
