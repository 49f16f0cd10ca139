// Preparing a share link's document for the service's tunnel: pinning the
// server to one IPv4 address, then the SOCKS inbound, DNS and routing rules.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvu {

// Resolves a host name to IPv4 addresses in dotted form, giving up (empty
// list) after `limit`.
using Ipv4Resolver = std::function<std::vector<std::string>(const std::string& host,
                                                            std::chrono::milliseconds limit)>;

inline constexpr std::chrono::milliseconds kServerResolveLimit{6000};
inline constexpr int kTunnelSocksPort = 10087;

inline constexpr const char* kDefaultRemoteDns = "https://1.1.1.1/dns-query";

// What the user's DNS and routing settings change in the prepared document.
// The defaults leave it exactly as it would be without them.
struct TunnelOptions {
  std::string remoteDns = kDefaultRemoteDns;  // the first DNS server; blank means the default
  bool blockAds = false;                      // ads to "block", right after the system rules
  bool resolveDest = false;                   // "IPIfNonMatch" routing
  bool tlsFragment = false;                   // split the TLS ClientHello (see applyTlsFragment)
};

struct PinnedConfig {
  std::string config;
  std::optional<std::string> serverIp;
};

// Pins the proxy server to one literal address so the service can route it
// around the tunnel and the core never needs DNS to reach it. Never fails.
PinnedConfig pinServerIp(std::string_view config, const Ipv4Resolver& resolve);

// Rewrites a document for the service's tunnel: log level, DNS, the SOCKS inbound
// on 10087, the "block" outbound and the system routing rules. Text that cannot
// be read passes through unchanged.
std::string prepareTunnelConfig(std::string_view config, const std::optional<std::string>& serverIp,
                                const TunnelOptions& options = {});

// Pinning then preparation in one pass over the text, as a connect needs them:
// the result of prepareTunnelConfig(pinServerIp(config)) with one parse and
// one encoding. Without a pinned address the text comes back unchanged.
PinnedConfig pinAndPrepareTunnelConfig(std::string_view config, const Ipv4Resolver& resolve,
                                       const TunnelOptions& options = {});

// The same two passes on a document already in memory, so a caller that
// chains conversion, pinning and preparation parses and encodes only once.
struct PinResult {
  std::optional<std::string> serverIp;
  bool rewritten = false;  // false when the document was left as it was
};
PinResult pinServerIpInDocument(nlohmann::ordered_json& doc, const Ipv4Resolver& resolve);
// False, leaving the document alone, when it is not a JSON object.
bool prepareTunnelDocument(nlohmann::ordered_json& doc, const std::optional<std::string>& serverIp,
                           const TunnelOptions& options = {});

inline constexpr const char* kFragmentTag = "fragment";

// Dials every TLS or REALITY proxy outbound through a freedom outbound tagged
// "fragment" that splits the ClientHello, so a censor's SNI match sees no
// whole name. Plain transports are left alone. False when nothing changed.
bool applyTlsFragment(nlohmann::ordered_json& doc);
// The same on a document's text: the text unchanged when nothing applies.
std::string withTlsFragment(std::string_view config);

// WebSocket over TLS must not negotiate HTTP/2.
void forceHttp11Alpn(nlohmann::ordered_json& streamSettings);

}  // namespace orvu
