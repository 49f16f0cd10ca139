#include "socks_account.h"

#include <nlohmann/json.hpp>

namespace orvusvc {

namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kSecretBytes = 16;

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Everything but RFC 3986's unreserved characters, so neither ":" nor "@"
// nor "%" in a credential can change where the URL's parts begin.
std::string percentEncoded(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

}  // namespace

Result<SocksAccount> newSocksAccount() {
  auto user = systemRandomBytes(kSecretBytes);
  if (!user) return Error::wrap("no random user for the core's inbound", user.error(), "internal");
  auto pass = systemRandomBytes(kSecretBytes);
  if (!pass)
    return Error::wrap("no random password for the core's inbound", pass.error(), "internal");
  return SocksAccount{"u" + hex(*user), hex(*pass)};
}

Result<std::string> withSocksAccount(std::string_view config, const SocksAccount& account) {
  Json doc = Json::parse(config, nullptr, /*allow_exceptions=*/false);
  const auto inbounds = doc.is_object() ? doc.find("inbounds") : doc.end();
  if (inbounds == doc.end() || !inbounds->is_array()) {
    return Error("the checked config has no inbounds", "internal");
  }
  for (Json& in : *inbounds) {
    if (!in.is_object())
      return Error("the checked config has an inbound that is not an object", "internal");
    Json& settings = in["settings"];
    if (!settings.is_object()) settings = Json::object();
    settings["auth"] = "password";
    settings["accounts"] = Json::array({Json{{"user", account.user}, {"pass", account.pass}}});
  }
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string socksProxyUrl(const SocksAccount& account, int port) {
  return "socks5://" + percentEncoded(account.user) + ":" + percentEncoded(account.pass) +
         "@127.0.0.1:" + std::to_string(port);
}

}  // namespace orvusvc
