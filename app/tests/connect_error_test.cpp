// The kinds of failure: which texts of the service map to which kind, and
// which kinds end an attempt at once.
#include "models/connect_error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvu::ConnectError;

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
      {"kill switch could not be set: nft: command not found", ConnectError::serviceFailed},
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
  EXPECT_EQ(orvu::teardownErrorFromDetail("internet-bound traffic exits via eth0, not the tunnel"),
            ConnectError::leakFound);
  EXPECT_EQ(
      orvu::teardownErrorFromDetail("Traffic stays blocked until you connect again or disconnect.\n"
                                    "internet-bound traffic exits via wlan0, not the tunnel"),
      ConnectError::leakFound)
      << "under the kill switch the note comes first";
  EXPECT_EQ(orvu::teardownErrorFromDetail("panic: runtime error: index out of range"),
            ConnectError::tunnelDied);
  EXPECT_EQ(orvu::teardownErrorFromDetail(""), ConnectError::tunnelDied);
}

TEST(ConnectError, OnlyFailuresThatMayPassAreWorthWaitingFor) {
  const ConnectError never[] = {ConnectError::serviceNotRunning, ConnectError::accessDenied,
                                ConnectError::notOurService,     ConnectError::coreMissing,
                                ConnectError::tun2socksMissing,  ConnectError::configRefused,
                                ConnectError::linkInvalid};
  const ConnectError may[] = {ConnectError::coreExited,       ConnectError::coreNeverAccepted,
                              ConnectError::adapterNoAddress, ConnectError::serverUnresolved,
                              ConnectError::timedOut,         ConnectError::serviceFailed};
  for (ConnectError kind : never) EXPECT_FALSE(orvu::mayPass(kind)) << orvu::name(kind);
  for (ConnectError kind : may) EXPECT_TRUE(orvu::mayPass(kind)) << orvu::name(kind);
}

TEST(ConnectError, NamesGoBothWays) {
  for (int i = 0; i <= static_cast<int>(ConnectError::serviceFailed); ++i) {
    const auto kind = static_cast<ConnectError>(i);
    EXPECT_EQ(orvu::connectErrorFromName(orvu::name(kind)), kind) << i;
  }
  EXPECT_EQ(orvu::connectErrorFromName("serviceNotRunning"), ConnectError::serviceNotRunning);
  EXPECT_EQ(orvu::connectErrorFromName("nonsense"), std::nullopt);
}

}  // namespace
