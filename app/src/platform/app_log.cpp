/*
 * Writes log lines to a file from a thread of its own, so callers never wait for the disk. write
 * puts an entry on a bounded queue under the mutex; run swaps the whole queue out, unlocks, and
 * formats and appends the batch. The open file and its size are touched by the writer thread alone
 * and need no lock. The first failure of the file silences the log for good. Qt's messages and the
 * log helpers reach the installed log through one atomic pointer.
 */
#include "platform/app_log.h"

#include <QDateTime>
#include <QDir>
#include <QStandardPaths>
#include <QtGlobal>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/redact.h"

namespace orvu {

namespace {

std::atomic<AppLog*> g_installed{nullptr};
QtMessageHandler g_previousHandler = nullptr;

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::info:
      return "INFO ";
    case LogLevel::warning:
      return "WARN ";
    case LogLevel::error:
      return "ERROR";
  }
  return "INFO ";
}

// One line of the file: time, level, area, then the text with its secrets
// taken out and its line breaks folded, so one event stays one line.
QByteArray formatLine(qint64 msecs, LogLevel level, const std::string& area, const QString& text) {
  // Redaction runs before the cut below, so it sees the whole text and not a secret with its end
  // missing.
  std::string body = redactSecrets(text.toStdString());
  for (char& c : body) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  if (body.size() > AppLog::kLineLimit) {
    // body[cut] exists because the body is longer than the limit. The ellipsis comes on top, so a
    // cut body may exceed the limit by up to four bytes.
    std::size_t cut = AppLog::kLineLimit;
    // Never inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    body.resize(cut);
    body += " \xE2\x80\xA6";
  }
  QByteArray line =
      QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC).toString(Qt::ISODateWithMs).toLatin1();
  line += ' ';
  line += levelName(level);
  line += ' ';
  line += QByteArray::fromStdString(area);
  line += ": ";
  line += QByteArray::fromStdString(body);
  line += '\n';
  return line;
}

void routeMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  AppLog* log = g_installed.load();
  if (log && type != QtDebugMsg) {
    const LogLevel level = type == QtInfoMsg      ? LogLevel::info
                           : type == QtWarningMsg ? LogLevel::warning
                                                  : LogLevel::error;
    std::string_view area = "qt";
    const char* category = context.category;
    if (category && std::strcmp(category, "default") != 0) area = category;
    log->write(level, area, message);
    // Qt aborts after a fatal message, so the line must be on file before the handler returns.
    if (type == QtFatalMsg) log->flush();
  }
  if (g_previousHandler) g_previousHandler(type, context, message);
}

}  // namespace

AppLog::AppLog(Options options)
    : m_options(std::move(options)),
      m_path(QDir(m_options.directory).filePath(QString::fromLatin1(kFileName))) {
  // Started in the body, when all members are constructed, since run uses them at once.
  m_writer = std::thread([this] { run(); });
}

AppLog::~AppLog() {
  AppLog* self = this;
  // Uninstalls this log only if it is still the installed one; a log installed later stays.
  g_installed.compare_exchange_strong(self, nullptr);
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_one();
  // run leaves its loop only with an empty queue, so the join also waits for pending lines.
  m_writer.join();
}

void AppLog::write(LogLevel level, std::string_view area, const QString& text) {
  if (silent()) return;
  // Taken at the call, so a line shows when it was logged and not when the writer got to it.
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  bool wasEmpty;
  {
    std::lock_guard lock(m_mutex);
    if (m_queue.size() >= m_options.queueLimit) {
      // The new line is given up, not an older one. The count becomes one warning line at the head
      // of the next batch.
      ++m_dropped;
      return;
    }
    wasEmpty = m_queue.empty();
    m_queue.push_back(Entry{now, level, std::string(area), text});
    ++m_queued;
  }
  // The writer sleeps only on an empty queue.
  if (wasEmpty) m_wake.notify_one();
}

void AppLog::flush() {
  std::unique_lock lock(m_mutex);
  // Lines queued after this point do not raise the target: with 5 queued and 3 finished, it waits
  // for 5 even if more arrive.
  const quint64 target = m_queued;
  m_done.wait(lock, [&] { return m_finished >= target; });
}

void AppLog::run() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty() || m_dropped > 0; });
    if (m_queue.empty() && m_dropped == 0 && m_stopping) break;
    std::deque<Entry> batch;
    batch.swap(m_queue);
    const std::size_t dropped = std::exchange(m_dropped, 0);
    // Released for the formatting and the disk work, so write can go on queueing meanwhile.
    lock.unlock();
    if (!silent()) writeBatch(batch, dropped);
    const std::size_t count = batch.size();
    batch.clear();
    lock.lock();
    // Counted even when the log is silent or the batch failed; otherwise flush would wait forever.
    m_finished += count;
    m_done.notify_all();
  }
  m_file.reset();
}

void AppLog::writeBatch(std::deque<Entry>& batch, std::size_t dropped) {
  if (!ensureOpen()) return;
  QByteArray chunk;
  auto add = [&](const QByteArray& line) {
    // With rotateBytes 100, 60 bytes on file, 30 in the chunk and a line of 20, the sum is 110:
    // the chunk is appended, the file rotated, and the line opens the new one. The second test
    // lets an oversized line into an empty file instead of rotating nothing.
    if (m_size + chunk.size() + line.size() > m_options.rotateBytes && m_size + chunk.size() > 0) {
      if (!append(chunk) || !rotate()) return false;
      chunk.clear();
    }
    chunk += line;
    return true;
  };
  if (dropped > 0) {
    const QString text =
        QStringLiteral("%1 lines dropped: more came than the log could write").arg(dropped);
    if (!add(formatLine(QDateTime::currentMSecsSinceEpoch(), LogLevel::warning, "log", text)))
      return;
  }
  for (const Entry& e : batch) {
    if (!add(formatLine(e.msecs, e.level, e.area, e.text))) return;
  }
  append(chunk);
}

bool AppLog::ensureOpen() {
  if (m_file && m_file->isOpen()) return true;
  if (!QDir().mkpath(m_options.directory)) {
    goSilent("its folder cannot be made");
    return false;
  }
  m_file = std::make_unique<QFile>(m_path);
  if (!m_file->open(QIODevice::WriteOnly | QIODevice::Append)) {
    goSilent("it cannot be opened");
    return false;
  }
  // The file may hold lines of an earlier run, and these count towards rotation.
  m_size = m_file->size();
  return true;
}

bool AppLog::append(const QByteArray& bytes) {
  if (bytes.isEmpty()) return true;
  // Flushed at once: a crash right after keeps the line that explains it.
  if (m_file->write(bytes) != bytes.size() || !m_file->flush()) {
    goSilent("a write failed (is the disk full?)");
    return false;
  }
  m_size += bytes.size();
  return true;
}

bool AppLog::rotate() {
  m_file->close();
  const QString previous = m_path + QStringLiteral(".1");
  // QFile::rename does not overwrite, so the older file has to go first.
  QFile::remove(previous);
  // Where the file cannot be moved, it starts over instead of growing without end.
  const bool moved = QFile::rename(m_path, previous);
  if (!m_file->open(QIODevice::WriteOnly | (moved ? QIODevice::Append : QIODevice::Truncate))) {
    goSilent("it cannot be opened again after rotating");
    return false;
  }
  m_size = m_file->size();
  return true;
}

void AppLog::goSilent(const char* why) {
  if (m_silent.exchange(true)) return;
  // Destroys the file object, so a caller must return without touching m_file again.
  m_file.reset();
  std::fprintf(stderr, "orvu_vpn: the app log %s cannot be written: %s; it stays silent now\n",
               qUtf8Printable(QDir::toNativeSeparators(m_path)), why);
  std::fflush(stderr);
}

QString AppLog::defaultDirectory() {
  return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

QStringList AppLog::readTail(const QString& directory, int count) {
  const QString path = QDir(directory).filePath(QString::fromLatin1(kFileName));
  QStringList lines;
  for (const QString& file : {path, path + QStringLiteral(".1")}) {
    if (lines.size() >= count) break;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) continue;
    QStringList older = QString::fromUtf8(in.readAll()).split(u'\n', Qt::SkipEmptyParts);
    // With count 100 and 30 lines in the current file, the last 70 of the rotated one are put in
    // front, which keeps the result oldest first.
    const qsizetype wanted = count - lines.size();
    if (older.size() > wanted) older = older.mid(older.size() - wanted);
    lines = older + lines;
  }
  return lines;
}

void AppLog::install(AppLog* log) { g_installed.store(log); }

AppLog* AppLog::installed() { return g_installed.load(); }

void logInfo(std::string_view area, const QString& text) {
  if (AppLog* log = AppLog::installed()) log->write(LogLevel::info, area, text);
}

void logWarning(std::string_view area, const QString& text) {
  if (AppLog* log = AppLog::installed()) log->write(LogLevel::warning, area, text);
}

void logError(std::string_view area, const QString& text) {
  if (AppLog* log = AppLog::installed()) log->write(LogLevel::error, area, text);
}

void routeQtMessagesToLog() {
  QtMessageHandler previous = qInstallMessageHandler(routeMessage);
  // On a second call the previous handler is routeMessage itself, and storing it would make it
  // call itself without end.
  if (previous != routeMessage) g_previousHandler = previous;
}

// The caller owns the log and must keep it: destroying the result uninstalls it and ends its
// thread.
std::unique_ptr<AppLog> startAppLog() {
  auto log = std::make_unique<AppLog>(AppLog::Options{.directory = AppLog::defaultDirectory()});
  AppLog::install(log.get());
  routeQtMessagesToLog();
  return log;
}

}  // namespace orvu
