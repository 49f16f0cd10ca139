#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orvu {

// The configuration text, or the message of why there is none.
struct XrayConfigResult {
  std::string config;
  std::string error;
  bool ok() const { return error.empty(); }
};

// Turns one "vless://" or "ss://" share link into a complete Xray configuration
// document (two-space indented JSON). Fails with "url is invalid" or
// "Xray streamSettings.network must not be empty".
XrayConfigResult shareLinkToXrayConfig(std::string_view link);

// The same conversion before encoding, for callers that go on editing the
// document. `document` is null when `error` is set.
struct XrayDocumentResult {
  nlohmann::ordered_json document;
  std::string error;
  bool ok() const { return error.empty(); }
};

XrayDocumentResult shareLinkToXrayDocument(std::string_view link);

// What an "ss://" link names, in either of its forms (user part and host, or
// all of it in base64). `error` says why a link is refused; then the rest is
// empty. A link whose port is left out means 443.
struct ShadowsocksLink {
  std::string method;
  std::string password;
  std::string host;  // an IPv6 address without its brackets
  int port = 443;
  std::string query;  // undecoded, without the "?"
  std::string tag;    // decoded
  std::string error;
  bool ok() const { return error.empty(); }
};

ShadowsocksLink readShadowsocksLink(std::string_view link);

// The conversion for callers that build on it (WARP) and need no reason when
// the link does not convert.
std::optional<std::string> baseXrayConfig(std::string_view link);

}  // namespace orvu
