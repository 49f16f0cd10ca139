#include "sanitise_config.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>

#include "config_shape.h"
#include "paths_log.h"

namespace orvusvc {
namespace {

using Json = nlohmann::ordered_json;

// Encoding and the checks below recurse; nothing the app sends nests this deep.
constexpr int kMaxDepth = 128;

constexpr std::array<std::string_view, 5> kTopLevel = {"log", "dns", "inbounds", "outbounds",
                                                       "routing"};

// Members that let a configuration write or read files of the system, expose
// the core's control planes, or send traffic past the tunnel. The core matches
// member names without regard to case, so they are compared that way.
constexpr std::array<std::string_view, 14> kForbidden = {
    "env",           "geodata",         "api",     "metrics", "reverse",
    "masterkeylog",  "certificatefile", "keyfile", "webhook", "interface",
    "customsockopt", "sendthrough",     "mark",    "tproxy"};

// References to asset files outside the core's own folder.
constexpr std::array<std::string_view, 3> kExternalPrefixes = {"ext:", "ext-ip:", "ext-domain:"};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int nestingDepth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

std::string notAllowed(const std::string& member) {
  return "member " + quote(member) + " is not allowed";
}

// The first forbidden member or external reference under `value`, as a
// message; `member` is the name that holds `value`.
std::optional<std::string> findForbidden(const Json& value, const std::string& member) {
  if (value.is_object()) {
    for (const auto& [key, inner] : value.items()) {
      const std::string name = lower(key);
      if (std::find(kForbidden.begin(), kForbidden.end(), name) != kForbidden.end()) {
        return notAllowed(key);
      }
      if (auto found = findForbidden(inner, key)) return found;
    }
  } else if (value.is_array()) {
    for (const Json& inner : value) {
      if (auto found = findForbidden(inner, member)) return found;
    }
  } else if (value.is_string()) {
    const std::string text = lower(value.get_ref<const std::string&>());
    for (std::string_view prefix : kExternalPrefixes) {
      if (text.starts_with(prefix)) {
        return "member " + quote(member) + " may not name an external asset";
      }
    }
  }
  return std::nullopt;
}

// A WireGuard outbound stays in the core's own network stack: on Linux the
// core would otherwise make a kernel device, with addresses and routes, as
// the system. The core may read any spelling of "settings".
void keepWireGuardInProcess(Json& doc) {
  for (auto& [key, outbounds] : doc.items()) {
    if (lower(key) != "outbounds" || !outbounds.is_array()) continue;
    for (Json& o : outbounds) {
      if (!o.is_object()) continue;
      bool wireGuard = false;
      for (const auto& [name, value] : o.items()) {
        if (lower(name) == "protocol" && value.is_string() &&
            lower(value.get_ref<const std::string&>()) == "wireguard")
          wireGuard = true;
      }
      if (!wireGuard) continue;
      for (auto& [name, settings] : o.items()) {
        if (lower(name) != "settings" || !settings.is_object()) continue;
        // The shape check let through no other value under any spelling.
        bool present = false;
        for (const auto& [member, value] : settings.items()) {
          present |= lower(member) == "nokerneltun";
        }
        if (!present) settings["noKernelTun"] = true;
      }
    }
  }
}

// Strips the library's "[json.exception.…] " tag from a decoder message.
std::string decoderMessage(const std::string& what) {
  const size_t close = what.find("] ");
  return what.starts_with("[json.exception.") && close != std::string::npos ? what.substr(close + 2)
                                                                            : what;
}

}  // namespace

std::optional<long long> toInt(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<long long>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(LLONG_MAX)) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // Beyond 2^62 a double holds no exact port anyway; the bound keeps the cast defined.
    if (!std::isfinite(d) || std::fabs(d) > 4.6e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    std::string_view digits = s;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    long long n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        (s.starts_with('+') && digits.starts_with('-')))
      return std::nullopt;
    return n;
  }
  return std::nullopt;
}

Result<std::string> sanitiseConfig(std::string_view config) {
  if (nestingDepth(config) > kMaxDepth) {
    return Error("not valid JSON: nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  Json doc;
  try {
    doc = Json::parse(config);
  } catch (const Json::exception& e) {
    return Error("not valid JSON: " + decoderMessage(e.what()));
  }
  if (!doc.is_object()) return Error("not valid JSON: the document is not an object");

  doc["log"] = Json{{"loglevel", "warning"}};

  auto inbounds = doc.find("inbounds");
  if (inbounds == doc.end() || !inbounds->is_array() || inbounds->empty()) {
    return Error("config has no inbounds");
  }
  bool hasSocksPort = false;
  for (Json& in : *inbounds) {
    if (!in.is_object()) continue;
    // A differently-cased "listen" would be read by the core after ours.
    for (auto it = in.begin(); it != in.end();) {
      it = lower(it.key()) == "listen" ? in.erase(it) : std::next(it);
    }
    in["listen"] = "127.0.0.1";
    if (auto port = in.find("port"); port != in.end() && toInt(*port) == kSocksPort) {
      hasSocksPort = true;
    }
  }
  if (!hasSocksPort) return Error("config has no inbound on port " + std::to_string(kSocksPort));

  for (const auto& [key, value] : doc.items()) {
    if (std::find(kTopLevel.begin(), kTopLevel.end(), key) == kTopLevel.end()) {
      return Error(notAllowed(key));
    }
  }
  for (const Json& in : *inbounds) {
    if (!in.is_object()) continue;
    // The core also reads a differently-cased "protocol", the last one
    // winning: every spelling must name socks, and one must be there.
    bool named = false;
    for (const auto& [key, value] : in.items()) {
      if (lower(key) != "protocol") continue;
      const std::string name = value.is_string() ? value.get<std::string>() : std::string();
      if (lower(name) != "socks") {
        return Error("inbound protocol " + quote(name) + " is not allowed");
      }
      named = true;
    }
    if (!named) return Error("inbound protocol " + quote(std::string()) + " is not allowed");
  }
  for (const auto& [key, value] : doc.items()) {
    if (key == "log") continue;  // replaced above
    if (auto found = findForbidden(value, key)) return Error(*found);
  }
  // A list of what is forbidden never keeps up with the core, which reads
  // new members release by release; only the app's own shapes get through.
  if (auto fault = checkConfigShape(doc)) return Error(*fault);
  keepWireGuardInProcess(doc);
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace orvusvc
