#include "paths_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "data_file.h"

namespace orvusvc {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_debug{false};
std::mutex g_logMu;

// Paths travel as UTF-8 text; std::filesystem would read a plain std::string
// in the ANSI code page on Windows.
fs::path toPath(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string fromPath(const fs::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  std::vsnprintf(buf.data(), buf.size(), format, args);
  return std::string(buf.data(), static_cast<size_t>(n));
}

// Decodes one UTF-8 sequence the way Go does: no overlong forms, no
// surrogates, nothing above U+10FFFF. Returns its length, or 0 when invalid.
size_t decodeRune(const std::string& s, size_t i, char32_t* rune) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t len = c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t r = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  if ((len == 3 && (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF))) || (len == 4 && r < 0x10000) ||
      r > 0x10FFFF) {
    return 0;
  }
  *rune = r;
  return len;
}

// Go prints these escaped even though they are valid: C1 controls, the soft
// hyphen, the line and paragraph separators, the byte-order mark.
bool isUnprintable(char32_t r) {
  return (r >= 0x80 && r <= 0x9F) || r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF ||
         r == 0xFFFE || r == 0xFFFF;
}

}  // namespace

Result<std::string> binaryDirFrom(const std::string& programDir) {
  const fs::path dir = toPath(programDir);
  for (const std::string& name : binaryDirCandidates()) {
    const fs::path candidate = name.empty() ? dir : dir / toPath(name);
    std::error_code ec;
    // On Linux the program and its folder share the name "xray": a folder
    // is not the program.
    if (fs::is_regular_file(candidate / toPath(xrayProgramName()), ec)) {
      return fromPath(candidate.lexically_normal());
    }
  }
  return Error(xrayProgramName() + " not found \xE2\x80\x94 expected it in " +
               fromPath((dir / "xray").lexically_normal()));
}

Result<std::string> binaryDir() {
  Result<std::string> program = programPath();
  if (!program) return program.error();
  return binaryDirFrom(fromPath(toPath(*program).parent_path()));
}

void setDebugLogging(bool on) { g_debug = on; }

bool debugLogging() { return g_debug; }

void logf(const char* format, ...) {
  std::tm t = localTime(std::time(nullptr));
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);

  va_list args;
  va_start(args, format);
  std::string line = std::string(stamp) + "  " + vformat(format, args) + "\n";
  va_end(args);

  if (g_debug) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  std::lock_guard<std::mutex> lock(g_logMu);
  // A log that cannot be written (no directory yet, a link at its name) loses the line.
  (void)appendFile(fromPath(toPath(dataDir()) / "service.log"), line, kLogRotateBytes);
}

std::string quote(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t r = 0;
    size_t len = decodeRune(text, i, &r);
    if (len == 0) {
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      ++i;
    } else if (isUnprintable(r)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
      i += len;
    } else {
      out.append(text, i, len);
      i += len;
    }
  }
  return out + "\"";
}

}  // namespace orvusvc
