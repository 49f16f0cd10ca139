// The diagnostics report a user sends to support: what the app and the service
// say about themselves, the settings that shape a connect, and the end of the
// app log. Plain text in English, for support to read; no secret survives it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvu {

struct DiagnosticsFacts {
  std::string createdAt;  // ISO 8601, UTC
  std::string appVersion;
  std::string os;
  std::string language;  // "en" or "my"
  std::string warpMode;  // "off", "full" or "detour"
  bool warpRegistered = false;
  bool killSwitch = false;
  bool blockAds = false;
  bool bypassLan = false;
  bool resolveDest = false;
  std::string ipv6;
  std::string dnsRemote;
  std::string dnsDirect;
  bool fakeDns = false;
  // The service's answer to "status"; none when it did not answer.
  std::optional<nlohmann::ordered_json> serviceStatus;
  // The end of the app log, oldest first.
  std::vector<std::string> logLines;
};

// Every line of the result has passed redactSecrets.
std::string diagnosticsReport(const DiagnosticsFacts& facts);

}  // namespace orvu
