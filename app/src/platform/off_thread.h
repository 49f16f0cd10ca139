// Runs blocking work (name resolution, a TCP connect) on a thread of its own
// and resumes the awaiting coroutine on its own thread's event loop.
#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QPromise>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace orvu {

// `work`'s result, or none when no thread could be started or `work` threw.
template <typename Work, typename T = std::invoke_result_t<Work>>
QCoro::Task<std::optional<T>> offThread(Work work) {
  QPromise<std::optional<T>> promise;
  QFuture<std::optional<T>> future = promise.future();
  try {
    std::thread([promise = std::move(promise), work = std::move(work)]() mutable {
      promise.start();
      std::optional<T> result;
      try {
        result = work();
      } catch (...) {
      }
      promise.addResult(std::move(result));
      promise.finish();
    }).detach();
  } catch (...) {
    co_return std::nullopt;
  }
  co_await future;
  if (future.resultCount() == 0) co_return std::nullopt;
  co_return future.result();
}

}  // namespace orvu
