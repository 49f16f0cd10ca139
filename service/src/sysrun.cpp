/*
 * Runs short commands for the service and does the text work around child processes. A command
 * goes through runCommand; its output is then trimmed for the caller, or flattened to a single log
 * line with any URL user part masked. For long-running children, a byte stream is cut into lines
 * by LineSplitter, and ChildState::addLine passes lines on to a bounded ChildLog. Two locks guard
 * a child's shared state: mu covers the exit status, logMu covers the log pointer, which is nulled
 * when the record is destroyed.
 */
#include "sysrun.h"

#include <algorithm>

#include "paths_log.h"
#include "subprocess.h"

namespace orvusvc {

namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
constexpr size_t kOneLineMax = 400;

// Returns a view into `s`, so the result is valid only as long as the caller's buffer; callers
// copy it before that goes away.
std::string_view trim(std::string_view s) {
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

}  // namespace

// A URL's user part (the core's SOCKS password) never reaches the log.
std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    const std::string& arg = args[i];
    const size_t scheme = arg.find("://");
    const size_t at = scheme == std::string::npos ? std::string::npos : arg.find('@', scheme + 3);
    if (at != std::string::npos && arg.find('/', scheme + 3) > at) {
      out += arg.substr(0, scheme + 3) + "***" + arg.substr(at);
    } else {
      out += arg;
    }
  }
  return out;
}

// ---- ChildLog ----

void ChildLog::add(std::string_view line) {
  std::string_view trimmed = trim(line);
  if (trimmed.empty()) return;
  std::lock_guard<std::mutex> lock(m_mu);
  m_lines.emplace_back(trimmed);
  while (m_lines.size() > m_max) m_lines.pop_front();
}

std::string ChildLog::tail() const {
  std::lock_guard<std::mutex> lock(m_mu);
  std::string out;
  for (const std::string& line : m_lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// ---- Short commands ----

CommandOutcome SystemRunner::run(const std::string& name, const std::vector<std::string>& args,
                                 const std::vector<std::string>& accepted) {
  CommandResult r = runCommand(name, args, m_limit, Capture::merged);
  CommandOutcome outcome;
  outcome.output = std::move(r.output);
  outcome.ok = r.started && !r.timedOut && r.exitCode == 0;
  if (!outcome.ok) {
    // An accepted text anywhere in the output makes the outcome ok whatever the exit code, so a
    // text must be specific; an empty one would match any output.
    outcome.ok = std::any_of(accepted.begin(), accepted.end(), [&](const std::string& text) {
      return outcome.output.find(text) != std::string::npos;
    });
  }
  logf("[cmd] %s %s %s%s", outcome.ok ? "ok " : "ERR", name.c_str(), joinArgs(args).c_str(),
       oneLine(outcome.output).c_str());
  return outcome;
}

std::string SystemRunner::runOut(const std::string& name, const std::vector<std::string>& args) {
  CommandResult r = runCommand(name, args, m_limit, Capture::stdoutOnly);
  return std::string(trim(r.output));
}

std::string oneLine(std::string_view output) {
  std::string text(output);
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  std::string_view rest = trim(text);
  if (rest.empty()) return std::string();
  std::string joined;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    if (!joined.empty()) joined += " | ";
    joined += line;
  }
  // The cap applies before the arrow and the three-byte ellipsis are added, so the result is at
  // most 6 + 400 + 3 = 409 bytes.
  if (joined.size() > kOneLineMax) {
    joined.resize(kOneLineMax);
    joined += kEllipsis;
  }
  return "  ->  " + joined;
}

std::string clip(std::string_view text, size_t n) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and
    // be dropped as control characters.
    if (static_cast<unsigned char>(c) >= 32) out += c;
  }
  if (out.size() <= n) return out;
  out.resize(n);
  return out + std::string(kEllipsis);
}

// ---- Child records and line splitting (shared by both platforms) ----

void ChildState::addLine(std::string_view line) {
  // Held through the add, so ~ChildProcess waits for a line in progress; lines that come after it
  // find a null log and are dropped.
  std::lock_guard<std::mutex> lock(logMu);
  if (log != nullptr) log->add(line);
}

ChildProcess::~ChildProcess() {
  std::lock_guard<std::mutex> lock(m_state->logMu);
  m_state->log = nullptr;
}

bool ChildProcess::ended() const {
  std::lock_guard<std::mutex> lock(m_state->mu);
  return m_state->ended;
}

std::optional<int> ChildProcess::exitStatus() const {
  std::lock_guard<std::mutex> lock(m_state->mu);
  if (!m_state->ended) return std::nullopt;
  return m_state->status;
}

bool ChildProcess::waitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_state->mu);
  // readerDone notifies the same condition variable, so the predicate is what tells the child's
  // end from a reader's.
  return m_state->cv.wait_for(lock, timeout, [&] { return m_state->ended; });
}

void LineSplitter::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view piece = chunk.substr(0, nl);
    if (!m_cut) {
      // Cannot underflow, as m_line never grows past kMaxLine. With 262140 bytes held, a piece of
      // 10 adds 4 and sets m_cut, which skips further pieces until the next "\n".
      size_t room = kMaxLine - m_line.size();
      if (piece.size() > room) {
        m_line.append(piece.substr(0, room));
        m_cut = true;
      } else {
        m_line.append(piece);
      }
    }
    if (nl == std::string_view::npos) return;
    emit();
    chunk.remove_prefix(nl + 1);
  }
}

void LineSplitter::finish() {
  if (!m_line.empty()) emit();
}

void LineSplitter::emit() {
  // Done on the assembled line, so a "\r\n" split across two chunks is still recognised. In a cut
  // line the last byte kept is from its middle, so a "\r" there is content.
  if (!m_cut && !m_line.empty() && m_line.back() == '\r') m_line.pop_back();
  // The sink gets a view of m_line, which is cleared right after: it must copy what it keeps.
  m_sink(m_line);
  m_line.clear();
  m_cut = false;
}

// Quoting that CommandLineToArgvW reverses: backslashes count only before a
// quote, so a run of them is doubled there (and at the closing quote).
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  // The program name is split without escapes: only quotes group it.
  std::string line = program.find_first_of(" \t") == std::string::npos && !program.empty()
                         ? program
                         : "\"" + program + "\"";
  for (const std::string& arg : args) {
    line += ' ';
    // An empty argument needs its quotes, or it would vanish from the split. Without blanks or
    // quotes, backslashes are literal and the argument goes in as it is.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        // Two for each pending backslash plus one to escape the quote: one backslash before a
        // quote becomes three, then the quote.
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line += c;
    }
    // A trailing run is doubled so that the closing quote still closes: an argument ending in one
    // backslash ends in two before it.
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

}  // namespace orvusvc
