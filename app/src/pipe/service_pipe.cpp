/*
 * Holds the platform-neutral half of a pipe exchange. exchangeLine calls the platform's
 * exchangeOnce, which passes its read call to gatherLine and the gathered bytes to decodeAnswer.
 * An exception becomes a missing answer with a reason, so callers handle one kind of failure.
 */
#include "pipe/service_pipe.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace orvu::ServicePipe {

std::string gatherLine(const std::function<long(char* buffer, std::size_t size)>& read) {
  std::string gathered;
  std::vector<char> buffer(kReadChunk);
  // Full reads reach the cap after 64 chunks of 8192 bytes, which ends a stream that never sends a
  // line feed.
  while (gathered.size() < kAnswerCap) {
    long n = read(buffer.data(), buffer.size());
    // End of stream and a read error look alike here: what came before is kept, even without a
    // line feed.
    if (n <= 0) break;
    const char* end = static_cast<const char*>(std::memchr(buffer.data(), '\n', n));
    if (end) {
      gathered.append(buffer.data(), end - buffer.data());
      break;
    }
    gathered.append(buffer.data(), n);
  }
  return gathered;
}

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t validSequence(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Reads s[0] unchecked, so the caller must not pass an empty view.
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::optional<std::string> decodeAnswer(std::string_view bytes) {
  // No bytes means no answer, while bytes of white space alone give a present but empty string.
  if (bytes.empty()) return std::nullopt;
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = validSequence(bytes.substr(i));
    if (n == 0) {
      text += "\xEF\xBF\xBD";
      // Skips a single byte, so decoding resumes at the next possible start: E2 82 41 becomes two
      // U+FFFD and then "A".
      ++i;
    } else {
      text.append(bytes.substr(i, n));
      i += n;
    }
  }
  std::size_t first = 0;
  while (first < text.size() && isSpace(text[first])) ++first;
  std::size_t last = text.size();
  while (last > first && isSpace(text[last - 1])) --last;
  return text.substr(first, last - first);
}

std::optional<std::string> exchangeLine(const std::string& text, const ExchangeOptions& options,
                                        Failure* failure) {
  // Stands when exchangeOnce gives up before it sets a reason of its own.
  Failure why = Failure::notRunning;
  std::optional<std::string> answer;
  // Memory exhaustion is the only thing that throws here; handles close on unwinding.
  try {
    answer = exchangeOnce(text, options, why);
  } catch (...) {
    answer.reset();
    if (why == Failure::none) why = Failure::noAnswer;
  }
  if (failure) *failure = why;
  return answer;
}

}  // namespace orvu::ServicePipe
