/*
 * Reads an Xray version out of program output and uses it to find the first thing in a
 * configuration that such a core refuses. The walk visits outbounds in document order, checks each
 * one's stream settings first and Shadowsocks ciphers second, and stops at the first fault.
 * Missing members and members of the wrong type count as no fault, so this decides on version
 * support alone and not on whether the document is well formed.
 */
#include "core_version.h"

#include <charconv>

namespace orvusvc {
namespace {

using Json = nlohmann::ordered_json;

// The release that stopped reading each: the core refuses these at load with
// an error of its own that names neither the server nor what to do.
constexpr CoreVersion kQuicRemoved{{24, 9, 7}};
// Versions compare part by part from the left, so 24.12.15 comes before 26.1.31; the >= tests
// count the named release itself as refusing.
constexpr CoreVersion kHttpRemoved{{24, 12, 15}};
constexpr CoreVersion kKcpHeaderRemoved{{26, 1, 31}};
constexpr CoreVersion kPlainCipherRemoved{{26, 7, 11}};
constexpr CoreVersion kStreamCiphersRemoved{{1, 4, 5}};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The member of `object` named `name` in any case, which the core reads so.
const Json* memberOf(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const Json* found = nullptr;
  // Only the key is lowered, so `name` must be given in lower case. When keys differ by case
  // alone, such as "Network" and "network", the later one wins.
  for (const auto& [key, value] : object.items()) {
    if (lower(key) == name) found = &value;
  }
  return found;
}

// Null and non-string values become an empty string, which matches none of the names compared
// here.
std::string textOf(const Json* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::string refusal(const std::string& what, const CoreVersion& version) {
  return "This server uses " + what + ", which this Xray core (v" + version.text() +
         ") no longer supports";
}

std::optional<std::string> streamFault(const Json& stream, const CoreVersion& v) {
  const std::string network = lower(textOf(memberOf(stream, "network")));
  if ((network == "h2" || network == "http") && v >= kHttpRemoved) {
    return refusal("the " + network + " transport", v);
  }
  if (network == "quic" && v >= kQuicRemoved) return refusal("the quic transport", v);
  if ((network == "kcp" || network == "mkcp") && v >= kKcpHeaderRemoved) {
    // Presence alone is refused: the values of the header and the seed are not looked at.
    const Json* kcp = memberOf(stream, "kcpsettings");
    if (kcp && memberOf(*kcp, "header")) return refusal("an mKCP header", v);
    if (kcp && memberOf(*kcp, "seed")) return refusal("an mKCP seed", v);
  }
  return std::nullopt;
}

std::optional<std::string> cipherFault(const Json& settings, const CoreVersion& v) {
  const Json* servers = memberOf(settings, "servers");
  if (!servers || !servers->is_array()) return std::nullopt;
  for (const Json& server : *servers) {
    const std::string method = lower(textOf(memberOf(server, "method")));
    const bool plain = method == "none" || method == "plain";
    // The suffix test covers a whole family, for example "aes-256-cfb".
    const bool stream = method == "rc4-md5" || method.ends_with("-cfb");
    if ((plain && v >= kPlainCipherRemoved) || (stream && v >= kStreamCiphersRemoved)) {
      return refusal("the Shadowsocks cipher " + method, v);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string CoreVersion::text() const {
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::optional<CoreVersion> coreVersionFromOutput(std::string_view output) {
  const std::string_view line = output.substr(0, output.find_first_of("\r\n"));
  constexpr std::string_view kPrefix = "Xray ";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = line.substr(kPrefix.size());
  rest = rest.substr(0, rest.find(' '));
  CoreVersion v;
  for (size_t i = 0; i < v.parts.size(); ++i) {
    const char* end = rest.data() + rest.size();
    const auto [next, ec] = std::from_chars(rest.data(), end, v.parts[i]);
    // from_chars accepts a minus sign, hence the test for negatives; a number too large for int
    // arrives as an error in `ec`.
    if (ec != std::errc() || next == rest.data() || v.parts[i] < 0) return std::nullopt;
    rest.remove_prefix(static_cast<size_t>(next - rest.data()));
    if (i + 1 < v.parts.size()) {
      if (!rest.starts_with('.')) return std::nullopt;
      rest.remove_prefix(1);
    }
  }
  // Leftover text rejects the version: "26.7.28-rc" parses three numbers and still holds "-rc".
  if (!rest.empty()) return std::nullopt;
  return v;
}

std::optional<std::string> unsupportedByCore(const Json& doc, const CoreVersion& version) {
  const Json* outbounds = memberOf(doc, "outbounds");
  if (!outbounds || !outbounds->is_array()) return std::nullopt;
  for (const Json& outbound : *outbounds) {
    if (const Json* stream = memberOf(outbound, "streamsettings")) {
      if (auto fault = streamFault(*stream, version)) return fault;
    }
    if (lower(textOf(memberOf(outbound, "protocol"))) != "shadowsocks") continue;
    if (const Json* settings = memberOf(outbound, "settings")) {
      if (auto fault = cipherFault(*settings, version)) return fault;
    }
  }
  return std::nullopt;
}

}  // namespace orvusvc
