// The service's gate for configurations any local user may send. Whatever it
// lets through must keep the promises the privileged core relies on.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz_support.h"
#include "sanitise_config.h"

namespace {

using Json = nlohmann::ordered_json;

// Folds just the 26 ASCII letters, whatever the locale, so the bytes of UTF-8 text stay as they
// are. "CertificateFile" becomes "certificatefile", the form in which the tables below are
// written.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Every member name below `value` that the core might read as a forbidden one.
bool hasForbidden(const Json& value) {
  // Entries must be in lower case, since they are compared with lowered names. The size must match
  // the list too: a spare slot would be an empty name and would match the member "".
  static constexpr std::array<std::string_view, 14> kForbidden = {
      "env",           "geodata",         "api",     "metrics", "reverse",
      "masterkeylog",  "certificatefile", "keyfile", "webhook", "interface",
      "customsockopt", "sendthrough",     "mark",    "tproxy"};
  if (value.is_object()) {
    for (const auto& [key, inner] : value.items()) {
      const std::string name = lower(key);
      // The name alone decides, before its value is looked at, so a forbidden member counts even
      // when it holds null or an empty object.
      if (std::find(kForbidden.begin(), kForbidden.end(), name) != kForbidden.end()) return true;
      if (hasForbidden(inner)) return true;
    }
  } else if (value.is_array()) {
    // Items have no names of their own but may be objects that do. In
    // {"outbounds":[{"sendThrough":"x"}]} the name "outbounds" passes, the walk enters the list,
    // and the item's lowered "sendthrough" gives true.
    for (const Json& inner : value) {
      if (hasForbidden(inner)) return true;
    }
  }
  return false;
}

// The app's shapes once more, written apart from the service's tables: each
// kind of object, the members it may hold (lower case) and the kind each leads
// to. A list's items are of its member's kind; "" is a leaf (a scalar or a
// list of them), "*" a map of header names to texts.
struct Place {
  // A label used only within this table, not a name from the JSON: "typeonly" and "outsettings"
  // are such labels.
  std::string_view kind;
  std::string_view member;
  // A child that is neither "" nor "*" needs rows of its own as a kind, or each member found in
  // such an object would be refused.
  std::string_view child;
};

// A member missing here fails the check even if the service accepts it, so a newly permitted
// setting needs a row as well. Kinds may be shared: TLS and REALITY settings both lead to "tls",
// which holds the members of both. Kinds may also loop, as "xhttp" leads to "extra", then
// "download", then "xhttp" again, so the depth is set by the document and not by the table.
constexpr Place kPlaces[] = {
    {"root", "log", "log"},
    {"root", "dns", "dns"},
    {"root", "inbounds", "inbound"},
    {"root", "outbounds", "outbound"},
    {"root", "routing", "routing"},
    {"log", "loglevel", ""},
    {"dns", "servers", ""},
    {"dns", "querystrategy", ""},
    {"dns", "tag", ""},
    {"inbound", "tag", ""},
    {"inbound", "port", ""},
    {"inbound", "protocol", ""},
    {"inbound", "listen", ""},
    {"inbound", "settings", "socks"},
    {"inbound", "sniffing", "sniffing"},
    {"socks", "auth", ""},
    {"socks", "udp", ""},
    {"socks", "userlevel", ""},
    {"sniffing", "enabled", ""},
    {"sniffing", "destoverride", ""},
    {"sniffing", "metadataonly", ""},
    {"outbound", "tag", ""},
    {"outbound", "protocol", ""},
    {"outbound", "settings", "outsettings"},
    {"outbound", "streamsettings", "stream"},
    {"outbound", "mux", "mux"},
    {"outsettings", "vnext", "server"},
    {"outsettings", "servers", "server"},
    {"outsettings", "domainstrategy", ""},
    {"outsettings", "secretkey", ""},
    {"outsettings", "address", ""},
    {"outsettings", "peers", "peer"},
    {"outsettings", "reserved", ""},
    {"outsettings", "mtu", ""},
    {"outsettings", "nokerneltun", ""},
    {"outsettings", "fragment", "fragment"},
    {"fragment", "packets", ""},
    {"fragment", "length", ""},
    {"fragment", "interval", ""},
    {"server", "address", ""},
    {"server", "port", ""},
    {"server", "users", "user"},
    {"server", "method", ""},
    {"server", "ota", ""},
    {"server", "password", ""},
    {"server", "level", ""},
    {"user", "id", ""},
    {"user", "security", ""},
    {"user", "level", ""},
    {"user", "encryption", ""},
    {"user", "flow", ""},
    {"peer", "publickey", ""},
    {"peer", "allowedips", ""},
    {"peer", "endpoint", ""},
    {"mux", "enabled", ""},
    {"mux", "concurrency", ""},
    {"stream", "network", ""},
    {"stream", "security", ""},
    {"stream", "tlssettings", "tls"},
    {"stream", "realitysettings", "tls"},
    {"stream", "sockopt", "sockopt"},
    {"stream", "tcpsettings", "tcp"},
    {"stream", "rawsettings", "tcp"},
    {"stream", "kcpsettings", "kcp"},
    {"stream", "wssettings", "ws"},
    {"stream", "httpsettings", "h2"},
    {"stream", "quicsettings", "quic"},
    {"stream", "grpcsettings", "grpc"},
    {"stream", "xhttpsettings", "xhttp"},
    {"stream", "splithttpsettings", "xhttp"},
    {"stream", "httpupgradesettings", "ws"},
    {"sockopt", "dialerproxy", ""},
    {"tls", "servername", ""},
    {"tls", "alpn", ""},
    {"tls", "fingerprint", ""},
    {"tls", "show", ""},
    {"tls", "publickey", ""},
    {"tls", "shortid", ""},
    {"tls", "spiderx", ""},
    {"tls", "pinnedpeercertsha256", ""},
    {"tls", "verifypeercertbyname", ""},
    {"tls", "echconfiglist", ""},
    {"tls", "mldsa65verify", ""},
    {"tcp", "header", "tcpheader"},
    {"tcpheader", "type", ""},
    {"tcpheader", "request", "request"},
    {"request", "path", ""},
    {"request", "headers", "*"},
    {"request", "version", ""},
    {"request", "method", ""},
    {"kcp", "mtu", ""},
    {"kcp", "tti", ""},
    {"kcp", "uplinkcapacity", ""},
    {"kcp", "downlinkcapacity", ""},
    {"kcp", "congestion", ""},
    {"kcp", "readbuffersize", ""},
    {"kcp", "writebuffersize", ""},
    {"kcp", "header", "typeonly"},
    {"kcp", "seed", ""},
    {"typeonly", "type", ""},
    {"ws", "path", ""},
    {"ws", "host", ""},
    {"ws", "headers", "*"},
    {"h2", "host", ""},
    {"h2", "path", ""},
    {"quic", "security", ""},
    {"quic", "key", ""},
    {"quic", "header", "typeonly"},
    {"grpc", "servicename", ""},
    {"grpc", "multimode", ""},
    {"grpc", "authority", ""},
    {"xhttp", "host", ""},
    {"xhttp", "mode", ""},
    {"xhttp", "path", ""},
    {"xhttp", "extra", "extra"},
    {"extra", "host", ""},
    {"extra", "path", ""},
    {"extra", "mode", ""},
    {"extra", "headers", "*"},
    {"extra", "xpaddingbytes", ""},
    {"extra", "xpaddingobfsmode", ""},
    {"extra", "xpaddingkey", ""},
    {"extra", "xpaddingheader", ""},
    {"extra", "xpaddingplacement", ""},
    {"extra", "xpaddingmethod", ""},
    {"extra", "uplinkhttpmethod", ""},
    {"extra", "uplinkdataplacement", ""},
    {"extra", "uplinkdatakey", ""},
    {"extra", "uplinkchunksize", ""},
    {"extra", "sessionidplacement", ""},
    {"extra", "sessionidkey", ""},
    {"extra", "sessionidtable", ""},
    {"extra", "sessionidlength", ""},
    {"extra", "seqplacement", ""},
    {"extra", "seqkey", ""},
    {"extra", "nogrpcheader", ""},
    {"extra", "nosseheader", ""},
    {"extra", "scmaxeachpostbytes", ""},
    {"extra", "scminpostsintervalms", ""},
    {"extra", "scmaxbufferedposts", ""},
    {"extra", "scstreamupserversecs", ""},
    {"extra", "xmux", "xmux"},
    {"extra", "downloadsettings", "download"},
    {"xmux", "maxconcurrency", ""},
    {"xmux", "maxconnections", ""},
    {"xmux", "cmaxreusetimes", ""},
    {"xmux", "hmaxrequesttimes", ""},
    {"xmux", "hmaxreusablesecs", ""},
    {"xmux", "hkeepaliveperiod", ""},
    {"download", "address", ""},
    {"download", "port", ""},
    {"download", "network", ""},
    {"download", "security", ""},
    {"download", "tlssettings", "tls"},
    {"download", "realitysettings", "tls"},
    {"download", "xhttpsettings", "xhttp"},
    {"download", "splithttpsettings", "xhttp"},
    {"download", "sockopt", "downloadsockopt"},
    {"downloadsockopt", "domainstrategy", ""},
    {"downloadsockopt", "tcpfastopen", ""},
    {"downloadsockopt", "tcpkeepaliveinterval", ""},
    {"downloadsockopt", "tcpkeepaliveidle", ""},
    {"downloadsockopt", "tcpusertimeout", ""},
    {"downloadsockopt", "tcpmptcp", ""},
    {"routing", "domainstrategy", ""},
    {"routing", "rules", "rule"},
    {"rule", "type", ""},
    {"rule", "ip", ""},
    {"rule", "domain", ""},
    {"rule", "network", ""},
    {"rule", "port", ""},
    {"rule", "inboundtag", ""},
    {"rule", "outboundtag", ""},
};

// The member must already be lowered. Null means that this kind of object may not hold it: "port"
// under "inbound" finds a leaf row, while "streamsettings" under "inbound" finds nothing, though
// "outbound" has it.
const Place* placeOf(std::string_view kind, const std::string& member) {
  for (const Place& p : kPlaces) {
    if (p.kind == kind && p.member == member) return &p;
  }
  return nullptr;
}

// Null is not a scalar here, so a leaf member set to null is refused.
bool isScalar(const Json& v) { return v.is_string() || v.is_number() || v.is_boolean(); }

// The names must be given in lower case, as the value is lowered before the search. A value that
// is not a string matches nothing, not even "".
bool isOneOf(const Json& v, std::initializer_list<std::string_view> names) {
  if (!v.is_string()) return false;
  const std::string name = lower(v.get<std::string>());
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Nothing the core could dial as a Unix socket ("/path", "@name"), nor a
// second value hidden behind blanks.
bool isPlainHost(const Json& v) {
  // The type is tested first because get_ref throws when the value is not a string.
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.empty()) return false;
  for (char c : s) {
    // The cast matters where char is signed: byte 0xC3 would be -61, fall below the blank and be
    // refused as a control character. A colon is let through, so IPv6 addresses and "host:port"
    // pass.
    if (c == '/' || c == '\\' || c == '@' || static_cast<unsigned char>(c) <= ' ') return false;
  }
  return true;
}

// The text "443" and the float 443.0 both fail, as the number must be stored as an integer.
// Comparing as long long keeps large values from wrapping into range: 70000 stays 70000, where 16
// bits would make it 4464.
bool isPort(const Json& v) {
  return v.is_number_integer() && v.get<long long>() >= 1 && v.get<long long>() <= 65535;
}

// The values that name what the core dials or runs.
void checkValue(std::string_view kind, const std::string& member, const Json& v,
                const std::string& out) {
  // The kind is tested along with the member because names recur: "address" also appears under
  // "outsettings", where it is held to the leaf rule alone.
  if ((kind == "server" || kind == "download") && member == "address") {
    ORVU_FUZZ_CHECK(isPlainHost(v), out);
  }
  if ((kind == "server" || kind == "download") && member == "port") {
    ORVU_FUZZ_CHECK(isPort(v), out);
  }
  // The endpoint is checked as one text, host and port together; its port part is not read as a
  // number.
  if (kind == "peer" && member == "endpoint") ORVU_FUZZ_CHECK(isPlainHost(v), out);
  if ((kind == "stream" || kind == "download") && member == "network") {
    ORVU_FUZZ_CHECK(isOneOf(v, {"tcp", "raw", "kcp", "mkcp", "ws", "websocket", "h2", "http",
                                "quic", "grpc", "xhttp", "splithttp", "httpupgrade"}),
                    out);
  }
  // The empty string is a listed value and passes, but null or a number does not.
  if ((kind == "stream" || kind == "download") && member == "security") {
    ORVU_FUZZ_CHECK(isOneOf(v, {"", "none", "tls", "reality"}), out);
  }
  if (kind == "outbound" && member == "protocol") {
    ORVU_FUZZ_CHECK(isOneOf(v, {"vless", "shadowsocks", "wireguard", "freedom", "blackhole"}), out);
  }
  if (kind == "inbound" && member == "protocol") ORVU_FUZZ_CHECK(isOneOf(v, {"socks"}), out);
  // The root core must never make a kernel device of its own.
  if (kind == "outsettings" && member == "nokerneltun") ORVU_FUZZ_CHECK(v == Json(true), out);
  if (kind == "fragment" && member == "packets") ORVU_FUZZ_CHECK(isOneOf(v, {"tlshello"}), out);
  // The table would take a single text as a leaf too; this asks for a list. Just the first
  // character of each entry is restricted, so a DNS URL with slashes further in still passes,
  // which isPlainHost would refuse.
  if (kind == "dns" && member == "servers") {
    ORVU_FUZZ_CHECK(v.is_array(), out);
    for (const Json& server : v) {
      ORVU_FUZZ_CHECK(server.is_string() && !server.get<std::string>().starts_with("/") &&
                          !server.get<std::string>().starts_with("@"),
                      out);
    }
  }
}

// Declared ahead because walkItem and walkShape call each other.
void walkShape(const Json& v, std::string_view kind, const std::string& out);

// A list directly inside a list fails either way: it is not a scalar, and walkShape wants an
// object.
void walkItem(const Json& v, std::string_view child, const std::string& out) {
  if (child.empty()) {
    ORVU_FUZZ_CHECK(isScalar(v), out);
  } else {
    walkShape(v, child, out);
  }
}

// Checks an object against the rows of its kind and descends. Nothing is required to be present:
// an empty object passes, and a value is checked only if its member exists.
void walkShape(const Json& v, std::string_view kind, const std::string& out) {
  ORVU_FUZZ_CHECK(v.is_object(), out);
  for (const auto& [key, inner] : v.items()) {
    // Header names are free, so they are not looked up; the table has no rows for this kind. Each
    // value must be a text or a list of texts.
    if (kind == "*") {
      ORVU_FUZZ_CHECK(inner.is_string() || inner.is_array(), out);
      if (inner.is_array()) {
        for (const Json& text : inner) ORVU_FUZZ_CHECK(text.is_string(), out);
      }
      continue;
    }
    const std::string member = lower(key);
    const Place* place = placeOf(kind, member);
    ORVU_FUZZ_CHECK(place != nullptr, out);
    // Gets the whole value before a list is split into items. A "network" of ["tcp"] therefore
    // fails here, although the leaf rule below would accept its item.
    checkValue(kind, member, inner, out);
    // The table does not say whether a member is a list or a single value, so both are accepted
    // and an empty list passes unvisited.
    if (inner.is_array()) {
      for (const Json& item : inner) walkItem(item, place->child, out);
    } else {
      walkItem(inner, place->child, out);
    }
  }
}

}  // namespace

// A refusal must carry a message. An accepted configuration is judged by the text the service
// returns, not by the input, since that text is what it lets through.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view config = orvufuzz::asText(data, size);
  const auto result = orvusvc::sanitiseConfig(config);
  if (!result) {
    ORVU_FUZZ_CHECK(!result.error().message().empty(), config);
    return 0;
  }
  const std::string& out = *result;
  // With exceptions off, unreadable text gives a discarded value, which is not an object and so
  // fails the next check.
  const Json doc = Json::parse(out, nullptr, false);
  ORVU_FUZZ_CHECK(doc.is_object(), out);
  // Equality allows no other member, so a log file path or another level in the input must not
  // survive.
  ORVU_FUZZ_CHECK(doc.at("log") == (Json{{"loglevel", "warning"}}), out);
  bool socksPort = false;
  for (const Json& in : doc.at("inbounds")) {
    // Items that are not objects are passed over here; walkShape refuses them later.
    if (!in.is_object()) continue;
    // The core matches member names in any case, so every spelling counts.
    bool named = false;
    for (const auto& [key, value] : in.items()) {
      // A "Listen" beside a correct "listen" fails, since any other spelling is refused outright.
      if (lower(key) == "listen") ORVU_FUZZ_CHECK(key == "listen" && value == "127.0.0.1", out);
      if (lower(key) == "protocol") {
        ORVU_FUZZ_CHECK(value.is_string() && lower(value.get<std::string>()) == "socks", out);
        named = true;
      }
    }
    // An inbound that names no protocol in any spelling is refused too.
    ORVU_FUZZ_CHECK(named, out);
    if (const auto port = in.find("port"); port != in.end()) {
      // One inbound on the SOCKS port is enough; once found, later inbounds cannot clear the flag.
      socksPort = socksPort || orvusvc::toInt(*port) == orvusvc::kSocksPort;
    }
  }
  ORVU_FUZZ_CHECK(socksPort, out);
  // Covers the names inside header maps as well, which walkShape leaves free.
  ORVU_FUZZ_CHECK(!hasForbidden(doc), out);
  // Whatever passed has only the app's members, and plain hosts and ports where
  // the core dials.
  walkShape(doc, "root", out);
  // What passed once passes again unchanged.
  const auto again = orvusvc::sanitiseConfig(out);
  // Compares the texts themselves, so member order and spacing must also come out the same the
  // second time.
  ORVU_FUZZ_CHECK(again && *again == out, out);
  return 0;
}
