// The app's side of one exchange on the service's control pipe: one request
// line out, one answer line back. Qt-free so it also cross-builds for Windows.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvu::ServicePipe {

inline constexpr std::size_t kReadChunk = 8192;
inline constexpr std::size_t kAnswerCap = 524288;
inline constexpr int kOpenAttempts = 3;
inline constexpr unsigned kBusyWaitMs = 2000;

struct ExchangeOptions {
  // Empty: "\\.\pipe\OrvuVPN.v1" on Windows; $ORVU_PIPE or /run/orvuvpn/OrvuVPN.v1 elsewhere.
  std::string path;
  // The account that must serve the pipe, so that a process squatting the
  // name while the service is down never receives the user's credentials: the
  // owner of the pipe object on Windows, the peer's user elsewhere.
  // Empty: LocalSystem ("S-1-5-18") on Windows, root ("0") elsewhere.
  std::string expectedAccount;
  // How long to wait for a free instance of a busy pipe.
  unsigned busyWaitMs = kBusyWaitMs;
};

// Why an exchange gave no answer.
enum class Failure {
  none,
  notRunning,     // nothing serves the pipe
  accessDenied,   // the pipe exists but refuses this user
  notOurService,  // served by another account than `expectedAccount`, or by one unknown
  noAnswer,       // opened, but no answer line came back
};

// The answer line, or none on any failure, with why in `failure` when given. Blocking.
std::optional<std::string> exchangeLine(const std::string& text,
                                        const ExchangeOptions& options = {},
                                        Failure* failure = nullptr);

// What lets a user reach the service, for the access-refused message.
std::string accessHint();

// The account of this process in the form `expectedAccount` takes: the user
// SID on Windows, the effective uid elsewhere. Empty when unknown.
std::string currentAccount();

// Shared by both implementations.
std::string defaultPath();
std::string defaultAccount();

// Gathers the answer with `read` (bytes read into the buffer, 0 or less to
// stop): up to the first line feed, never past the cap.
std::string gatherLine(const std::function<long(char* buffer, std::size_t size)>& read);

// UTF-8 with malformed sequences replaced by U+FFFD, trimmed of white space;
// none when nothing was gathered.
std::optional<std::string> decodeAnswer(std::string_view bytes);

// One exchange over the platform's pipe, setting `failure` as it goes; may
// throw on memory exhaustion. Each implementation has its own.
std::optional<std::string> exchangeOnce(const std::string& text, const ExchangeOptions& options,
                                        Failure& failure);

}  // namespace orvu::ServicePipe
