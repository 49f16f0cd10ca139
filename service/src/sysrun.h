#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvusvc {

inline constexpr std::chrono::milliseconds kCommandLimit{15000};

// The last lines of one child's output.
class ChildLog {
 public:
  explicit ChildLog(size_t max = 40) : m_max(max) {}
  // Trims the line; blank lines are not kept.
  void add(std::string_view line);
  // The kept lines joined with "\n", oldest first.
  std::string tail() const;

 private:
  mutable std::mutex m_mu;
  std::deque<std::string> m_lines;
  size_t m_max;
};

struct CommandOutcome {
  bool ok = false;
  std::string output;  // standard output and error together, in the order written
};

// Short system commands (ip on Linux; the Windows service's network runs none).
// An interface so tests can record the exact command lines, and count them.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // A command whose outcome matters; logged as one "[cmd]" line. Ok when it
  // exits 0, or when its output holds any of `accepted`.
  virtual CommandOutcome run(const std::string& name, const std::vector<std::string>& args,
                             const std::vector<std::string>& accepted = {}) = 0;
  // A command whose trimmed standard output is the answer; empty on failure.
  // Not logged.
  virtual std::string runOut(const std::string& name, const std::vector<std::string>& args) = 0;
};

// Runs the commands for real, each killed when it passes `limit`.
class SystemRunner : public CommandRunner {
 public:
  explicit SystemRunner(std::chrono::milliseconds limit = kCommandLimit) : m_limit(limit) {}
  CommandOutcome run(const std::string& name, const std::vector<std::string>& args,
                     const std::vector<std::string>& accepted = {}) override;
  std::string runOut(const std::string& name, const std::vector<std::string>& args) override;
  std::chrono::milliseconds limit() const { return m_limit; }

 private:
  std::chrono::milliseconds m_limit;
};

// A command's output as logged: "  ->  line | line", at most 400 bytes of
// lines, or "" when it printed nothing.
std::string oneLine(std::string_view output);

// Arguments joined by single blanks, as log lines show a command.
std::string joinArgs(const std::vector<std::string>& args);

// Printable and short: control characters dropped, at most `n` bytes, then "…".
std::string clip(std::string_view text, size_t n);

}  // namespace orvusvc
