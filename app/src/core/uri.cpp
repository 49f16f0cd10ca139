/*
 * Splits share-link text into URI parts and supplies the character checks and percent codecs that
 * this needs. Uri::parse cuts off the scheme, then the fragment, then the query, and takes what is
 * left as authority and path; it gives up as soon as the scheme, user info, host or port breaks
 * its rules. User info, path, query and fragment are stored undecoded, so decoding happens later:
 * queryItems does it on every call, and queryParam goes through queryItems. The functions share no
 * state and can be called in any order.
 */
#include "core/uri.h"

#include <cstdint>

#include "core/base64.h"

namespace orvu {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ASCII only, so a host typed in raw non-ASCII letters makes Uri::parse fail. A "%" passes here on
// its own; validEscapes must run afterwards to check the two digits behind it.
bool isRegNameChar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':  // sub-delims
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
      return true;
    default:
      return false;
  }
}

// The unsigned cast matters where char is signed: bytes from 0x80 up would turn negative and fail
// the 0x20 test, refusing raw UTF-8 in a user name. "@" and ":" are allowed, since the caller has
// already split at the last "@".
bool isUserInfoChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7F && c != '/' && c != '?' && c != '#' && c != '[' && c != ']';
}

// A well-formed "%XX" run inside a host is all a host may hold besides its
// plain characters.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// An empty result has two meanings, told apart by `ok`: true for empty text (no port written),
// false for text that is no port. Port 0 is accepted, and so are leading zeros: "00443" gives 443.
std::optional<int> parsePort(std::string_view s, bool& ok) {
  ok = true;
  if (s.empty()) return std::nullopt;
  // Five digits at most keep `v` at or below 99999, so the sum cannot overflow before the range
  // test below.
  if (s.size() > 5) {
    ok = false;
    return std::nullopt;
  }
  int v = 0;
  for (char c : s) {
    if (!isDigit(c)) {
      ok = false;
      return std::nullopt;
    }
    v = v * 10 + (c - '0');
  }
  if (v > 65535) {
    ok = false;
    return std::nullopt;
  }
  return v;
}

// Length of the Unicode white space character that starts at s[i], or 0.
size_t whitespaceAt(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // Reads past the end give 0, which matches none of the bytes tested below, so a sequence cut
  // short counts as no white space.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;  // U+2000..200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  if (c == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return 3;  // U+FEFF
  return 0;
}

// Length of a white space character that ends just before position `end`, or 0.
size_t whitespaceBefore(std::string_view s, size_t end) {
  // The length found must equal the distance to `end`, otherwise the character would stop short of
  // it or run past it. For E3 80 80 the first two tries start on a continuation byte and give 0;
  // the third starts on E3 and gives 3.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (whitespaceAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result is a view into the caller's text and must not outlive it. Text made up of blanks
// gives an empty view, because the second loop stops at `b`.
std::string_view trimWhitespace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    const size_t n = whitespaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    const size_t n = whitespaceBefore(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

// UTF-8 is checked once on the whole result, since one character may be spread over several
// escapes: the bytes of "%C3%A9" are valid only together. A "%2B" gives a plus sign whatever
// `plusAsBlank` says.
std::optional<std::string> percentDecode(std::string_view text, bool plusAsBlank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  if (!isValidUtf8(out)) return std::nullopt;
  return out;
}

std::string percentDecodeLenient(std::string_view text, bool plusAsBlank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A malformed escape gives up only its "%", and the scan goes on with the very next character.
    // So "%%41" becomes "%A", and a "%" at the end of the text stays.
    if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else if (c == '+' && plusAsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  if (isValidUtf8(out)) return out;
  // Replace each byte that does not start a valid sequence with U+FFFD.
  std::string fixed;
  fixed.reserve(out.size() + 8);
  size_t i = 0;
  while (i < out.size()) {
    // The lead byte sets the length to try. A stray continuation byte, or one from 0xF8 up, keeps
    // length 1 and is then refused as a sequence of its own.
    size_t len = 1;
    const auto c = static_cast<unsigned char>(out[i]);
    if (c >= 0xC0 && c < 0xE0)
      len = 2;
    else if (c >= 0xE0 && c < 0xF0)
      len = 3;
    else if (c >= 0xF0 && c < 0xF8)
      len = 4;
    if (i + len <= out.size() && isValidUtf8(std::string_view(out).substr(i, len))) {
      fixed.append(out, i, len);
      i += len;
    } else {
      // Moving on by one byte, not by `len`, keeps readable text that follows a broken sequence:
      // E2 82 41 gives two U+FFFD and then "A".
      fixed.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return fixed;
}

std::string percentEncode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      // Without the unsigned cast a byte from 0x80 up could be negative and index outside `hex`. A
      // blank becomes "%20", never "+", and "/" is escaped too, so pass one component and not a
      // whole URI.
      const auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    }
  }
  return out;
}

// Parts are read as decimal even with leading zeros, so "010" counts as 10.
bool isIpv4Literal(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t digits = 0;
    int v = 0;
    // Up to four digits are read so that a fourth one is seen and refused below, while `v` stays
    // small however long the run is.
    while (i < s.size() && isDigit(s[i]) && digits < 4) {
      v = v * 10 + (s[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || v > 255) return false;
    ++parts;
    if (i == s.size()) break;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

bool isIpv6Literal(std::string_view s) {
  // 45 characters is the longest form: six groups of four digits with their colons (30) and an
  // embedded IPv4 address (15).
  if (s.size() < 2 || s.size() > 45) return false;
  int groups = 0;
  bool doubleColon = false;
  size_t i = 0;
  if (s.substr(0, 2) == "::") {
    doubleColon = true;
    i = 2;
    if (i == s.size()) return true;
  } else if (s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    // An embedded IPv4 address may close the text.
    const size_t nextColon = s.find(':', i);
    const std::string_view piece =
        s.substr(i, nextColon == std::string_view::npos ? s.npos : nextColon - i);
    if (nextColon == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      if (!isIpv4Literal(piece)) return false;
      groups += 2;
      i = s.size();
      break;
    }
    // A "::" is consumed in one step further down, so an empty piece here means a third colon in a
    // row, as in "1:::2".
    if (piece.empty() || piece.size() > 4) return false;
    for (char c : piece) {
      if (hexValue(c) < 0) return false;
    }
    ++groups;
    i += piece.size();
    if (i == s.size()) break;
    ++i;  // the colon
    if (i < s.size() && s[i] == ':') {
      if (doubleColon) return false;
      doubleColon = true;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // a single trailing colon
    }
  }
  // A "::" has to stand for at least one group, so seven written groups are the most beside it;
  // without one, exactly eight are needed.
  return doubleColon ? groups < 8 : groups == 8;
}

std::optional<Uri> Uri::parse(std::string_view text) {
  Uri u;
  const size_t colon = text.find(':');
  // The first colon ends the scheme, whatever follows it. "example.com:443" therefore parses, with
  // scheme "example.com", no authority and path "443"; callers have to check the scheme they
  // expect.
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  u.scheme = toLowerAscii(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  // Fragment and query first: both may hold any character, "?" and "#" included.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // By now the fragment is gone, so a "?" inside it starts no query: "x:y#a?b" has the fragment
  // "a?b" and no query.
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.substr(0, 2) == "//") {
    u.hasAuthority = true;
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    u.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));

    // The last "@" separates, so a raw one in a password survives: "p@ss@host" gives user info
    // "p@ss" and host "host".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view user = authority.substr(0, at);
      for (char c : user) {
        if (!isUserInfoChar(c)) return std::nullopt;
      }
      u.userInfo = std::string(user);
      authority = authority.substr(at + 1);
    }

    std::string_view portText;
    bool hasPortColon = false;
    if (!authority.empty() && authority[0] == '[') {
      const size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view addr = authority.substr(1, close - 1);
      if (!isIpv6Literal(addr)) return std::nullopt;
      u.host = toLowerAscii(addr);
      u.hostIsIpv6 = true;
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        // Only a port may follow the bracket: "[::1]:443" leaves "443" as port text, while
        // "[::1]x" is refused.
        if (after[0] != ':') return std::nullopt;
        hasPortColon = true;
        portText = after.substr(1);
      }
    } else {
      // An IPv6 address without brackets fails here: "::1" gives an empty host and the port text
      // ":1", which parsePort refuses.
      const size_t pc = authority.find(':');
      const std::string_view host = authority.substr(0, pc);
      for (char c : host) {
        if (!isRegNameChar(c)) return std::nullopt;
      }
      if (!validEscapes(host)) return std::nullopt;
      // Escapes are kept, not decoded, and their hex digits become lower case too. An empty host
      // passes every check above, so callers must test for it.
      u.host = toLowerAscii(host);
      if (pc != std::string_view::npos) {
        hasPortColon = true;
        portText = authority.substr(pc + 1);
      }
    }
    if (hasPortColon) {
      bool ok = true;
      u.port = parsePort(portText, ok);
      if (!ok) return std::nullopt;
    }
  } else {
    u.path = std::string(rest);
  }
  return u;
}

std::vector<std::pair<std::string, std::string>> Uri::queryItems() const {
  std::vector<std::pair<std::string, std::string>> items;
  if (!query) return items;
  std::string_view q = *query;
  size_t start = 0;
  while (start <= q.size()) {
    size_t amp = q.find('&', start);
    if (amp == std::string_view::npos) amp = q.size();
    // Items are split before decoding, so "%26" inside a value does not end it. Only the first "="
    // divides name from value: "k=a=b" gives "a=b", which keeps base64 padding whole.
    const std::string_view item = q.substr(start, amp - start);
    if (!item.empty()) {
      const size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        items.emplace_back(percentDecodeLenient(item, true), std::string());
      } else if (eq != 0) {
        items.emplace_back(percentDecodeLenient(item.substr(0, eq), true),
                           percentDecodeLenient(item.substr(eq + 1), true));
      }
    }
    start = amp + 1;
  }
  return items;
}

std::optional<std::string> Uri::queryParam(std::string_view name) const {
  std::optional<std::string> found;
  // Names are compared after decoding and with case. Every call decodes the whole query again, so
  // a caller that needs many parameters does better to walk queryItems once.
  for (auto& [k, v] : queryItems()) {
    if (k == name) found = std::move(v);
  }
  return found;
}

}  // namespace orvu
