/*
 * Exchanges one JSON request with the service and gives the caller either the reply object or the
 * reason there is none. exchange does the work: it serialises the fields, hands the text to a
 * detached thread, waits within the limit and parses the line. request calls it and drops the
 * reason. The worker sends its line and its failure back as one pair, so the two describe the same
 * exchange.
 */
#include "services/pipe_client.h"

#include <QCoroSignal>
#include <QFutureWatcher>
#include <QPromise>
#include <memory>
#include <thread>
#include <utility>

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

// none shares the general text with noAnswer, so a missing line is logged with some reason even if
// no failure was set.
QString whyUnanswered(ServicePipe::Failure failure) {
  switch (failure) {
    case ServicePipe::Failure::notRunning:
      return QStringLiteral("the service is not running");
    case ServicePipe::Failure::accessDenied:
      return QStringLiteral("the service refused this user");
    case ServicePipe::Failure::notOurService:
      return QStringLiteral("another program serves the pipe");
    case ServicePipe::Failure::noAnswer:
    case ServicePipe::Failure::none:
      break;
  }
  return QStringLiteral("the service did not answer");
}

}  // namespace

PipeClient::PipeClient(ServicePipe::ExchangeOptions options) : m_options(std::move(options)) {}

QCoro::Task<std::optional<nlohmann::ordered_json>> PipeClient::request(
    nlohmann::ordered_json fields, std::chrono::milliseconds limit) const {
  PipeAnswer answered = co_await exchange(std::move(fields), limit);
  co_return std::move(answered.answer);
}

QCoro::Task<PipeAnswer> PipeClient::exchange(nlohmann::ordered_json fields,
                                           std::chrono::milliseconds limit) const {
  using ServicePipe::Failure;
  // The one result for what goes wrong on this side: serialising, starting the thread, running out
  // of time, an empty future or a reply that is not an object.
  const PipeAnswer noAnswer{std::nullopt, Failure::noAnswer};
  std::string text;
  try {
    // Compact: the configuration's line breaks go escaped, so the request stays one line.
    text = fields.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (...) {
    co_return noAnswer;
  }

  // A thread of its own rather than a pool's: an exchange that outlives its
  // limit must not hold back the next request.
  using Line = std::pair<std::optional<std::string>, Failure>;
  QPromise<Line> promise;
  QFuture<Line> future = promise.future();
  try {
    // Nothing here refers to the coroutine or the PipeClient, since the thread may still run after
    // both are gone.
    std::thread([promise = std::move(promise), text = std::move(text),
                 options = m_options]() mutable {
      promise.start();
      Failure failure = Failure::none;
      // The reason comes back through the pointer, so failure is read only after this call has
      // returned.
      std::optional<std::string> line = ServicePipe::exchangeLine(text, options, &failure);
      promise.addResult(Line(std::move(line), failure));
      promise.finish();
    }).detach();
  } catch (...) {
    co_return noAnswer;
  }

  QFutureWatcher<Line> watcher;
  watcher.setFuture(future);
  if (!future.isFinished()) {
    auto finished = co_await qCoro(&watcher, &QFutureWatcherBase::finished, limit);
    // The wait can time out at the moment the exchange ends; asking the future again keeps that
    // answer.
    if (!finished && !future.isFinished()) {
      logNoAnswer(fields,
                  QStringLiteral("no answer from the service within %1 ms").arg(limit.count()));
      co_return noAnswer;
    }
  }
  // A promise dropped without a result also finishes the future, and result() needs at least one.
  if (future.resultCount() == 0) {
    logNoAnswer(fields, QStringLiteral("the exchange ended without a result"));
    co_return noAnswer;
  }
  const Line line = future.result();
  // The worker's own reason is kept here: accessDenied is logged as a refusal and returned as
  // accessDenied, not as noAnswer.
  if (!line.first) {
    logNoAnswer(fields, whyUnanswered(line.second));
    co_return PipeAnswer{std::nullopt, line.second};
  }
  auto decoded = nlohmann::ordered_json::parse(*line.first, nullptr, false);
  // Valid JSON is not enough: "[1]" parses but is refused.
  if (decoded.is_discarded() || !decoded.is_object()) {
    logNoAnswer(fields, QStringLiteral("the service's answer is not a JSON object"));
    co_return noAnswer;
  }
  co_return PipeAnswer{std::move(decoded), Failure::none};
}

}  // namespace orvu
