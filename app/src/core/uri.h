#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvu {

// A URI as share links use it. Lenient where links in the wild are sloppy (raw
// blanks and non-ASCII in query and fragment, stray "%"), strict where a wrong
// reading would point a connection elsewhere (scheme, host, port).
struct Uri {
  std::string scheme;  // lower case
  bool hasAuthority = false;
  std::optional<std::string> userInfo;  // as written, before "@"
  std::string host;                     // lower case; an IPv6 address without brackets
  bool hostIsIpv6 = false;
  std::optional<int> port;              // absent when not written (or written empty)
  std::string path;                     // as written
  std::optional<std::string> query;     // as written, without "?"
  std::optional<std::string> fragment;  // as written, without "#"

  static std::optional<Uri> parse(std::string_view text);

  // Query items decoded as form components ("+" reads as a blank), in order;
  // an item without "=" has the empty value, one with an empty name is dropped.
  std::vector<std::pair<std::string, std::string>> queryItems() const;
  // The last value given for `name`, or none.
  std::optional<std::string> queryParam(std::string_view name) const;
};

// Percent-decodes; none when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percentDecode(std::string_view text, bool plusAsBlank = false);

// Percent-decodes leniently: a malformed escape stays as written and bytes that
// are not UTF-8 become U+FFFD.
std::string percentDecodeLenient(std::string_view text, bool plusAsBlank);

// Percent-encodes every byte outside the unreserved set.
std::string percentEncode(std::string_view text);

// Dotted-quad IPv4 with four decimal parts of at most three digits, each <= 255.
bool isIpv4Literal(std::string_view text);
bool isIpv6Literal(std::string_view text);

std::string toLowerAscii(std::string_view text);
std::string_view trimWhitespace(std::string_view text);

}  // namespace orvu
