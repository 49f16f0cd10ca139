// The app's own log, orvu_vpn.log in the user's app data folder: one line per
// event ("2026-12-16T05:14:03.123Z INFO  session: connected to Tokyo"), with
// every secret taken out, kept under 1 MiB by moving the full file to
// orvu_vpn.log.1. A thread of its own formats and writes the lines, so a slow
// disk never holds the UI thread; a log that cannot be written falls silent
// and says so once on stderr, and the app goes on.
#pragma once

#include <QFile>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace orvu {

enum class LogLevel { info, warning, error };

class AppLog {
 public:
  static constexpr const char* kFileName = "orvu_vpn.log";
  static constexpr qint64 kRotateBytes = 1024 * 1024;
  // Lines waiting for the writer beyond this are dropped, and counted in the log.
  static constexpr std::size_t kQueueLimit = 10000;
  // A longer line is cut, so one runaway message cannot take the whole file.
  static constexpr std::size_t kLineLimit = 4096;

  struct Options {
    QString directory;  // made when missing
    qint64 rotateBytes = kRotateBytes;
    std::size_t queueLimit = kQueueLimit;
  };

  explicit AppLog(Options options);
  // Writes what is queued, then stops; uninstalls itself.
  ~AppLog();
  AppLog(const AppLog&) = delete;
  AppLog& operator=(const AppLog&) = delete;

  // Queues one event; never waits for the disk. Any thread.
  void write(LogLevel level, std::string_view area, const QString& text);
  // Returns once every line queued before the call is written or dropped.
  void flush();
  // The log could not be written and takes no more lines.
  bool silent() const { return m_silent.load(std::memory_order_relaxed); }
  QString filePath() const { return m_path; }

  // The app data folder (QStandardPaths::AppLocalDataLocation) of the
  // application identity set on QCoreApplication.
  static QString defaultDirectory();
  // The last `count` lines of the log in `directory` and of its predecessor
  // orvu_vpn.log.1, oldest first; empty when there is none.
  static QStringList readTail(const QString& directory, int count);

  // The process-wide log the free functions below write to; none until set.
  static void install(AppLog* log);
  static AppLog* installed();

 private:
  struct Entry {
    qint64 msecs;
    LogLevel level;
    std::string area;
    QString text;
  };

  void run();
  void writeBatch(std::deque<Entry>& batch, std::size_t dropped);
  bool ensureOpen();
  bool rotate();
  bool append(const QByteArray& bytes);
  void goSilent(const char* why);

  const Options m_options;
  const QString m_path;

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_done;
  std::deque<Entry> m_queue;
  std::size_t m_dropped = 0;
  quint64 m_queued = 0;
  quint64 m_finished = 0;
  bool m_stopping = false;
  std::atomic<bool> m_silent{false};

  // The writer thread's own.
  std::unique_ptr<QFile> m_file;
  qint64 m_size = 0;

  std::thread m_writer;
};

// Write to the installed log; nothing happens without one.
void logInfo(std::string_view area, const QString& text);
void logWarning(std::string_view area, const QString& text);
void logError(std::string_view area, const QString& text);

// qInfo, qWarning, qCritical and qFatal (QML's warnings among them) also go to
// the installed log, after Qt's own handling.
void routeQtMessagesToLog();

// The app's log in its data folder, installed, with Qt's messages routed to it.
std::unique_ptr<AppLog> startAppLog();

}  // namespace orvu
