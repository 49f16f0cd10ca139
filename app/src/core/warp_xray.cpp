/*
 * Rewrites an Xray configuration so that a WireGuard outbound takes the place of its first proxy
 * outbound or is dialled through it. buildWarpXray parses the text, finds that outbound, settles
 * tag and endpoint, and has wireGuardOutbound build the new entry. Edits touch only the parsed
 * copy, so each early return and the catch can hand back the base text as it came.
 */
#include "core/warp_xray.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "core/json_depth.h"
#include "core/uri.h"

namespace orvu {
namespace {

using Json = nlohmann::ordered_json;

bool isProxyProtocol(const Json& outbound) {
  auto protocol = outbound.find("protocol");
  if (protocol == outbound.end() || !protocol->is_string()) return false;
  const auto& name = protocol->get_ref<const std::string&>();
  return name == "vless" || name == "vmess" || name == "trojan" || name == "shadowsocks";
}

Json wireGuardOutbound(const std::string& tag, const WarpKeys& account, const std::string& endpoint,
                       const std::optional<std::string>& dialerTag) {
  Json addresses = Json::array({account.addressV4 + "/32"});
  if (!account.addressV6.empty()) addresses.push_back(account.addressV6 + "/128");
  Json peer = Json::object();
  peer["publicKey"] = account.peerPublicKey;
  // Both default routes, so the peer carries IPv4 and IPv6 traffic to any destination.
  peer["allowedIPs"] = Json::array({"0.0.0.0/0", "::/0"});
  peer["endpoint"] = endpoint;
  Json settings = Json::object();
  settings["secretKey"] = account.privateKey;
  settings["address"] = std::move(addresses);
  settings["peers"] = Json::array({std::move(peer)});
  settings["reserved"] =
      Json::array({account.reserved[0], account.reserved[1], account.reserved[2]});
  settings["mtu"] = 1280;
  // Without it the core on Linux makes a kernel device of its own, beside our
  // tunnel; elsewhere the core has no such device and reads it as the default.
  settings["noKernelTun"] = true;

  Json outbound = Json::object();
  outbound["tag"] = tag;
  outbound["protocol"] = "wireguard";
  outbound["settings"] = std::move(settings);
  // `dialerProxy` names the outbound that opens the connection to the peer; without a tag the core
  // dials the endpoint directly.
  if (dialerTag) outbound["streamSettings"] = {{"sockopt", {{"dialerProxy", *dialerTag}}}};
  return outbound;
}

}  // namespace

std::string warpModeName(WarpMode mode) {
  switch (mode) {
    case WarpMode::full:
      return "full";
    case WarpMode::detour:
      return "detour";
    case WarpMode::off:
      break;
  }
  return "off";
}

WarpMode warpModeFromName(std::string_view name) {
  if (name == "full") return WarpMode::full;
  if (name == "detour") return WarpMode::detour;
  return WarpMode::off;
}

std::string withWarpPort(std::string_view endpoint) {
  std::string text(endpoint);
  // WireGuard needs a port; users often type the address alone.
  if (!text.empty() && text.front() == '[') {
    return text.find("]:") == std::string::npos && text.back() == ']' ? text + ":2408" : text;
  }
  // The number of colons tells the forms apart: none is a bare address or name, one is
  // "host:port", more is bare IPv6, so "2001:db8::1" becomes "[2001:db8::1]:2408". Empty text
  // would give ":2408", so callers must rule it out.
  const size_t colons = static_cast<size_t>(std::count(text.begin(), text.end(), ':'));
  if (colons == 0) return text + ":2408";
  if (colons > 1) return "[" + text + "]:2408";
  return text;
}

std::string buildWarpXray(std::string_view base, const WarpKeys& account, WarpMode mode,
                          const std::optional<std::string>& cleanIp) {
  if (mode == WarpMode::off) return std::string(base);
  try {
    if (nestsDeeperThan(base)) return std::string(base);
    // With exceptions off, unreadable text gives a discarded value, which the object test below
    // turns away.
    Json doc = Json::parse(base, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return std::string(base);
    auto outbounds = doc.find("outbounds");
    if (outbounds == doc.end() || !outbounds->is_array()) return std::string(base);
    if (!std::all_of(outbounds->begin(), outbounds->end(),
                     [](const Json& o) { return o.is_object(); }))
      return std::string(base);

    auto proxy = std::find_if(outbounds->begin(), outbounds->end(), isProxyProtocol);
    if (proxy == outbounds->end()) return std::string(base);

    // The new outbound takes over the proxy's tag, so routing rules that name it now lead to WARP.
    // A missing or null tag counts as "proxy".
    std::string proxyTag = "proxy";
    if (auto tag = proxy->find("tag"); tag != proxy->end() && !tag->is_null()) {
      // A tag of another type cannot be carried over to the new outbound.
      if (!tag->is_string()) return std::string(base);
      proxyTag = tag->get<std::string>();
    }

    std::string endpoint = kDefaultWarpEndpoint;
    if (cleanIp) {
      const std::string_view trimmed = trimWhitespace(*cleanIp);
      if (!trimmed.empty()) endpoint = withWarpPort(trimmed);
    }

    if (mode == WarpMode::full) {
      *proxy = wireGuardOutbound(proxyTag, account, endpoint, std::nullopt);
    } else {
      // The proxy must be renamed before the insert, which invalidates the iterator. With tag
      // "proxy", the old outbound becomes "proxy-detour" and the WireGuard one goes in front of it
      // as "proxy", dialling through it.
      const std::string detourTag = proxyTag + "-detour";
      (*proxy)["tag"] = detourTag;
      outbounds->insert(proxy, wireGuardOutbound(proxyTag, account, endpoint, detourTag));
    }
    // Invalid UTF-8 in a string is replaced on output; the default handler would throw and lose
    // the rewrite.
    return doc.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::string(base);
  }
}

}  // namespace orvu
