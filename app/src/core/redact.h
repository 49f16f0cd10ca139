// Takes out of a line of text whatever would let a reader use the user's
// service or tell who the user is: share links, subscription tokens, keys,
// licences, passwords, user ids and pasted images. Every line the app writes
// to its log, and every diagnostics report, passes through it.
#pragma once

#include <string>
#include <string_view>

namespace orvu {

inline constexpr std::string_view kRedacted = "[redacted]";

// What is left of `text` once every secret in it reads as `kRedacted`:
// - links of any scheme but http(s) keep only their scheme ("vless://[redacted]");
//   http(s) URLs keep scheme, host and port, never user info, path or query;
// - data: URIs keep their media type;
// - values of names such as token, password, key, license, id or sub, written
//   as `name=value`, `name: value` or JSON `"name": "value"`, and bearer tokens;
// - the segment after /sub/, /users/, /home/ and their like in any path;
// - long random-looking runs: base64 keys, UUIDs, licence keys, hex ids.
// Pure and idempotent: redacting twice gives the same text.
std::string redactSecrets(std::string_view text);

}  // namespace orvu
