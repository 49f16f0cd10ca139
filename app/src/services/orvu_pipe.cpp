/*
 * Sends one JSON request through the service pipe and gives back the reply object. The exchange
 * runs on a detached thread; a promise and future pair carries the raw line back, and a watcher
 * lets the coroutine wait for it no longer than the limit. Once the thread has started, each
 * failure is logged under the request's "op" and comes out as nullopt.
 */
#include "services/orvu_pipe.h"

#include <QCoroSignal>
#include <QFutureWatcher>
#include <QPromise>
#include <memory>
#include <thread>

#include "platform/app_log.h"

namespace orvu {

namespace {

void logNoAnswer(const nlohmann::ordered_json& fields, const QString& why) {
  auto op = fields.find("op");
  const QString name = op != fields.end() && op->is_string()
                           ? QString::fromStdString(op->get<std::string>())
                           : QStringLiteral("request");
  logWarning("pipe", name + QStringLiteral(": ") + why);
}

}  // namespace

OrvuPipe::OrvuPipe(ServicePipe::ExchangeOptions options) : m_options(std::move(options)) {}

QCoro::Task<std::optional<nlohmann::ordered_json>> OrvuPipe::request(
    nlohmann::ordered_json fields, std::chrono::milliseconds limit) const {
  std::string text;
  // The replace handler swaps invalid UTF-8 for a replacement character where dump would otherwise
  // throw.
  try {
    // Compact: the configuration's line breaks go escaped, so the request stays one line.
    text = fields.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (...) {
    co_return std::nullopt;
  }

  // A thread of its own rather than a pool's: an exchange that outlives its
  // limit must not hold back the next request.
  QPromise<std::optional<std::string>> promise;
  QFuture<std::optional<std::string>> future = promise.future();
  try {
    // The thread owns its promise, text and options, so it can outlive both this coroutine and the
    // OrvuPipe.
    std::thread([promise = std::move(promise), text = std::move(text),
                 options = m_options]() mutable {
      promise.start();
      promise.addResult(ServicePipe::exchangeLine(text, options));
      promise.finish();
    }).detach();
  } catch (...) {
    co_return std::nullopt;
  }

  QFutureWatcher<std::optional<std::string>> watcher;
  watcher.setFuture(future);
  if (!future.isFinished()) {
    auto finished = co_await qCoro(&watcher, &QFutureWatcherBase::finished, limit);
    // The exchange may finish just as the wait runs out, so the future is asked once more and an
    // answer that made it is still used.
    if (!finished && !future.isFinished()) {
      logNoAnswer(fields,
                  QStringLiteral("no answer from the service within %1 ms").arg(limit.count()));
      co_return std::nullopt;
    }
  }
  // A finished future can hold no result, and result() must not be called on one, so the count is
  // checked first.
  std::optional<std::string> answer = future.resultCount() == 0 ? std::nullopt : future.result();
  if (!answer) {
    logNoAnswer(fields, QStringLiteral("the service could not be reached: it is not running, "
                                       "refused this user, or another program serves the pipe"));
    co_return std::nullopt;
  }
  // With exceptions off, bad JSON comes back as a discarded value, tested below.
  auto decoded = nlohmann::ordered_json::parse(*answer, nullptr, false);
  if (decoded.is_discarded() || !decoded.is_object()) {
    logNoAnswer(fields, QStringLiteral("the service's answer is not a JSON object"));
    co_return std::nullopt;
  }
  co_return decoded;
}

}  // namespace orvu
