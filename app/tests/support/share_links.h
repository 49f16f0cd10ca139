// Share links of the controller's and the shell's tests: plain servers whose
// address and name are all a test cares about.
#pragma once

#include <string>

namespace orvu::test {

inline constexpr const char* kLinkUuid = "8c0f2a4e-6a1b-4c3d-9e5f-0a1b2c3d4e5f";

inline std::string vless(const std::string& host, const std::string& name, int port = 443) {
  return std::string("vless://") + kLinkUuid + "@" + host + ":" + std::to_string(port) +
         "?type=tcp&security=none#" + name;
}

// aes-256-gcm with the password "secret".
inline std::string ss(const std::string& host, const std::string& name) {
  return "ss://YWVzLTI1Ni1nY206c2VjcmV0@" + host + ":8388#" + name;
}

// The id the key parser gives the server of `vless(host, ..., port)`.
inline std::string vlessId(const std::string& host, int port = 443) {
  return "vless:" + host + ":" + std::to_string(port) + ":" + kLinkUuid;
}

}  // namespace orvu::test
