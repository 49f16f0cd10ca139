#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/vpn_models.h"

namespace orvu {

// What `KeyParser::parse` makes of a text offered for import.
struct ParsedImport {
  KeyKind kind = KeyKind::unknown;
  VpnProtocol protocol = VpnProtocol::vless;
  std::string name;
  std::vector<VpnServer> servers;
  bool needsResolve = false;
};

// Turns pasted or stored text into servers. Stateless; nothing here throws or
// touches the network: every malformed input gives none or an empty list.
namespace KeyParser {

KeyKind detect(std::string_view text);
std::optional<ParsedImport> parse(std::string_view text);
// Why `parse` refuses a link it recognises (a Shadowsocks plugin, no cipher),
// or empty.
std::string refusal(std::string_view text);
std::optional<VpnServer> parseLine(std::string_view text);
std::vector<VpnServer> parseSubscriptionBody(std::string_view body);

}  // namespace KeyParser
}  // namespace orvu
