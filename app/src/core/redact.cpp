#include "core/redact.h"

#include <algorithm>
#include <array>

namespace orvu {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == y; });
}

// Where a link ends in running text, JSON or a quoted message.
bool endsLink(char c) {
  return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == '`' || c == '\x7f';
}

// Punctuation that ends a sentence rather than a link written in it.
bool trailsLink(char c) {
  return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' || c == ')';
}

// Where an unquoted value ends.
bool endsValue(char c) {
  return endsLink(c) || c == '&' || c == ',' || c == ';' || c == ')' || c == ']' || c == '}';
}

size_t skipTo(std::string_view in, size_t at, bool (*stop)(char)) {
  while (at < in.size() && !stop(in[at])) ++at;
  return at;
}

// Where a link written in running text ends.
size_t linkEnd(std::string_view in, size_t start) {
  size_t end = skipTo(in, start, endsLink);
  while (end > start && trailsLink(in[end - 1])) --end;
  return end;
}

// Compared in lower case with '_' and '-' dropped.
constexpr std::array<std::string_view, 34> kSecretNames = {
    "password",    "passwd",   "pass",          "pwd",         "secret",       "token",
    "accesstoken", "auth",     "authorization", "apikey",      "key",          "privatekey",
    "license",     "licence",  "uuid",          "id",          "uid",          "userid",
    "user",        "username", "sub",           "subid",       "subscription", "k",
    "deviceid",    "phone",    "email",         "slip",        "link",         "url",
    "uri",         "source",   "config",        "refreshtoken"};

bool isSecretName(std::string_view name) {
  std::string plain;
  for (char c : name) {
    if (c != '_' && c != '-') plain.push_back(lower(c));
  }
  return std::find(kSecretNames.begin(), kSecretNames.end(), plain) != kSecretNames.end();
}

// Path segments whose next segment names a user or holds a token.
constexpr std::array<std::string_view, 11> kIdentityDirs = {
    "sub", "subs", "users", "user", "u", "home", "account", "accounts", "device", "devices", "reg"};

bool isIdentityDir(std::string_view segment) {
  return std::any_of(kIdentityDirs.begin(), kIdentityDirs.end(),
                     [&](std::string_view dir) { return equalsNoCase(segment, dir); });
}

// ---- links, data URIs and named values ----

// A link starting at `at`, redacted into `out`; the bytes it took, 0 when none starts there.
size_t takeLink(std::string_view in, size_t at, std::string& out) {
  size_t j = at;
  while (j < in.size() && (isAlnum(in[j]) || in[j] == '+' || in[j] == '-' || in[j] == '.')) ++j;
  const std::string_view scheme = in.substr(at, j - at);

  // A local file's URL is a path: only what names the user in it goes.
  if (in.substr(j, 3) == "://" && !equalsNoCase(scheme, "file")) {
    const size_t start = j + 3;
    const size_t end = linkEnd(in, start);
    out.append(in.substr(at, start - at));
    if (!equalsNoCase(scheme, "http") && !equalsNoCase(scheme, "https")) {
      out.append(kRedacted);
      return end - at;
    }
    // Host and port stay: they say which server failed. What follows may hold a token.
    size_t hostEnd = start;
    while (hostEnd < end && in[hostEnd] != '/' && in[hostEnd] != '?' && in[hostEnd] != '#')
      ++hostEnd;
    std::string_view authority = in.substr(start, hostEnd - start);
    if (const size_t userEnd = authority.rfind('@'); userEnd != std::string_view::npos) {
      out.append(kRedacted).push_back('@');
      authority.remove_prefix(userEnd + 1);
    }
    out.append(authority);
    const std::string_view rest = in.substr(hostEnd, end - hostEnd);
    if (rest.empty() || rest == "/") {
      out.append(rest);
    } else {
      out.push_back('/');
      out.append(kRedacted);
    }
    return end - at;
  }

  if (j >= in.size() || in[j] != ':') return 0;
  if (equalsNoCase(scheme, "data")) {
    // data:image/jpeg;base64,…: the media type says what was pasted, nothing more.
    const size_t comma = in.find(',', j);
    const size_t end = linkEnd(in, j);
    if (comma == std::string_view::npos || comma >= end) return 0;
    if (in.substr(j, comma - j).find('/') == std::string_view::npos) return 0;
    out.append(in.substr(at, comma + 1 - at));
    out.append(kRedacted);
    return end - at;
  }
  if (equalsNoCase(scheme, "orvu")) {
    const size_t end = linkEnd(in, j + 1);
    if (end == j + 1) return 0;
    out.append(in.substr(at, j + 1 - at));
    out.append(kRedacted);
    return end - at;
  }
  return 0;
}

// The length of "Bearer " or "Basic " at `at`, or 0.
size_t credentialWord(std::string_view in, size_t at) {
  for (std::string_view word : {std::string_view("bearer "), std::string_view("basic ")}) {
    if (equalsNoCase(in.substr(at, word.size()), word)) return word.size();
  }
  return 0;
}

// "Bearer xyz" or "Basic xyz" starting at `at`: the credential after the word.
size_t takeCredential(std::string_view in, size_t at, std::string& out) {
  const size_t word = credentialWord(in, at);
  if (!word) return 0;
  const size_t start = at + word;
  const size_t end = skipTo(in, start, endsValue);
  if (end == start || in.substr(start).starts_with(kRedacted)) return 0;
  out.append(in.substr(at, word));
  out.append(kRedacted);
  return end - at;
}

// The value after a secret name's "=" or ":" at `at`; 0 when the name is not secret.
size_t takeNamedValue(std::string_view in, size_t at, std::string& out) {
  // The name is what was just copied: skip a JSON name's closing quote, then
  // read the identifier back.
  size_t nameEnd = out.size();
  if (in[at] == ':' && nameEnd > 0 && out[nameEnd - 1] == '"') --nameEnd;
  size_t nameStart = nameEnd;
  while (nameStart > 0 &&
         (isAlnum(out[nameStart - 1]) || out[nameStart - 1] == '_' || out[nameStart - 1] == '-'))
    --nameStart;
  if (nameStart == nameEnd ||
      !isSecretName(std::string_view(out).substr(nameStart, nameEnd - nameStart)))
    return 0;

  size_t k = at + 1;
  while (k < in.size() && (in[k] == ' ' || in[k] == '\t')) ++k;
  if (k >= in.size() || in[k] == '{' || in[k] == '[' || in.substr(k).starts_with(kRedacted))
    return 0;
  if (in[k] == '"') {
    size_t close = k + 1;
    while (close < in.size() && in[close] != '"') close += in[close] == '\\' ? 2 : 1;
    if (in.substr(k + 1).starts_with(kRedacted)) return 0;
    out.append(in.substr(at, k + 1 - at));
    out.append(kRedacted);
    if (close >= in.size()) return in.size() - at;
    out.push_back('"');
    return close + 1 - at;
  }
  if (endsValue(in[k])) return 0;
  if (const size_t word = credentialWord(in, k)) {
    if (in.substr(k + word).starts_with(kRedacted)) return 0;
    out.append(in.substr(at, k - at));
    return k + takeCredential(in, k, out) - at;
  }
  out.append(in.substr(at, k - at));
  out.append(kRedacted);
  return skipTo(in, k, endsValue) - at;
}

std::string redactStructure(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    const char before = i > 0 ? in[i - 1] : ' ';
    const bool wordStart = !(isAlnum(before) || before == '+' || before == '-' || before == '.');
    size_t used = 0;
    if (wordStart && isAlpha(c)) {
      used = takeLink(in, i, out);
      if (!used) used = takeCredential(in, i, out);
    } else if (c == '=' || c == ':') {
      used = takeNamedValue(in, i, out);
    }
    if (used) {
      i += used;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// ---- random-looking runs and identities in paths ----

bool isRunChar(char c) {
  return isAlnum(c) || c == '+' || c == '/' || c == '\\' || c == '=' || c == '_' || c == '-';
}

struct Mix {
  bool upper = false, lower = false, digit = false;
  size_t hex = 0;
  bool onlyHexAndHyphens = true;
};

Mix mixOf(std::string_view s) {
  Mix m;
  for (char c : s) {
    m.upper = m.upper || (c >= 'A' && c <= 'Z');
    m.lower = m.lower || (c >= 'a' && c <= 'z');
    m.digit = m.digit || isDigit(c);
    if (isHex(c)) ++m.hex;
    if (!isHex(c) && c != '-') m.onlyHexAndHyphens = false;
  }
  return m;
}

// A key, token or licence: upper and lower case letters mixed with digits.
bool looksRandom(std::string_view s, size_t minLength) {
  const Mix m = mixOf(s);
  return s.size() >= minLength && m.upper && m.lower && m.digit;
}

bool segmentIsSecret(std::string_view s) {
  const Mix m = mixOf(s);
  if (s.size() >= 16 && m.onlyHexAndHyphens && m.hex >= 16 && m.digit) return true;  // UUIDs
  if (looksRandom(s, 16)) return true;
  return s.size() >= 32 && m.digit && (m.upper || m.lower);
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

std::string redactRun(std::string_view run) {
  // A path never ends in base64 padding; 32 key bytes take 44 characters.
  const bool path = isSeparator(run.front());
  if ((!path && looksRandom(run, 20)) || (run.size() >= 40 && run.back() == '='))
    return std::string(kRedacted);
  std::string out;
  bool afterIdentityDir = false;
  size_t start = 0;
  while (start <= run.size()) {
    size_t end = start;
    while (end < run.size() && !isSeparator(run[end])) ++end;
    const std::string_view segment = run.substr(start, end - start);
    if (!segment.empty()) {
      const bool secret = afterIdentityDir || segmentIsSecret(segment);
      out.append(secret ? kRedacted : segment);
      afterIdentityDir = !secret && isIdentityDir(segment);
    }
    if (end < run.size()) out.push_back(run[end]);
    start = end + 1;
  }
  return out;
}

std::string redactRuns(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    if (!isRunChar(in[i])) {
      out.push_back(in[i++]);
      continue;
    }
    // A path's segments may hold dots ("/home/mya.thet"); other runs end there.
    const bool path = isSeparator(in[i]);
    size_t j = i;
    while (j < in.size() && (isRunChar(in[j]) || (path && in[j] == '.'))) ++j;
    out.append(redactRun(in.substr(i, j - i)));
    i = j;
  }
  return out;
}

}  // namespace

std::string redactSecrets(std::string_view text) { return redactRuns(redactStructure(text)); }

}  // namespace orvu
