#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace orvusvc {

// The user and password that the core's SOCKS inbound asks for, new for each
// connect, so no other local program can use the privileged core as a proxy.
struct SocksAccount {
  std::string user;
  std::string pass;
};

// A fresh account from the system's random source.
Result<SocksAccount> newSocksAccount();

// `config` (already checked) with every inbound asking for `account`.
Result<std::string> withSocksAccount(std::string_view config, const SocksAccount& account);

// "socks5://user:pass@127.0.0.1:port" with the user and the password
// percent-encoded wherever a URL's user part needs it.
std::string socksProxyUrl(const SocksAccount& account, int port);

// `size` bytes from the system's random source.
Result<std::string> systemRandomBytes(size_t size);

}  // namespace orvusvc
