/*
 * Sends GET, POST and PUT requests as coroutines over one shared network manager. The public
 * methods only name the verb; send() checks the URL, sets the headers, starts the request and
 * waits until it finishes or the time limit aborts it. It then sorts the outcome into a timeout,
 * no response or a response, and hands each back as a value. The client must outlive its running
 * calls, because the manager owns their replies.
 */
#include "platform/http_client.h"

#include <QCoroNetworkReply>
#include <QMetaEnum>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <memory>

#include "platform/app_log.h"

namespace orvu {

namespace {

// Host and outcome only: the path and query may carry a subscription token.
void logFailure(const QByteArray& method, const QUrl& url, const QString& outcome) {
  logWarning("http",
             QString::fromLatin1(method) + u' ' + url.host() + QStringLiteral(": ") + outcome);
}

}  // namespace

HttpClient::HttpClient() = default;

QCoro::Task<HttpResult> HttpClient::get(QUrl url, HttpHeaders headers, Limit limit) {
  return send("GET", std::move(url), std::move(headers), {}, limit);
}

QCoro::Task<HttpResult> HttpClient::post(QUrl url, HttpHeaders headers, HttpBody body,
                                         Limit limit) {
  return send("POST", std::move(url), std::move(headers), std::move(body), limit);
}

QCoro::Task<HttpResult> HttpClient::put(QUrl url, HttpHeaders headers, HttpBody body, Limit limit) {
  return send("PUT", std::move(url), std::move(headers), std::move(body), limit);
}

// The parameters are taken by value so that they live in the coroutine's frame while it is
// suspended.
QCoro::Task<HttpResult> HttpClient::send(QByteArray method, QUrl url, HttpHeaders headers,
                                         HttpBody body, Limit limit) {
  HttpResult result;
  // A relative URL such as "/status" is valid to QUrl, so the scheme is checked as well. Nothing
  // is sent in this case.
  if (!url.isValid() || url.scheme().isEmpty()) {
    result.error = QStringLiteral("invalid URL: ") + url.toString();
    co_return result;
  }

  QNetworkRequest request(url);
  bool hasContentType = false;
  for (const auto& [name, value] : headers) {
    request.setRawHeader(name, value);
    hasContentType = hasContentType || name.compare("content-type", Qt::CaseInsensitive) == 0;
  }
  // Qt would otherwise label every body as a form and warn about it.
  if (method != "GET" && !hasContentType) {
    request.setRawHeader("Content-Type",
                         body.isText ? "text/plain; charset=utf-8" : "application/octet-stream");
  }

  QNetworkReply* reply = method == "GET" ? m_manager.get(request)
                                         : m_manager.sendCustomRequest(request, method, body.data);
  // The reply belongs to this call alone; deleteLater keeps Qt's own signal
  // handlers safe.
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(
      reply, [](QNetworkReply* r) { r->deleteLater(); });

  bool timedOut = false;
  QTimer timer;
  if (limit) {
    timer.setSingleShot(true);
    // abort() makes the reply finish, which wakes the wait below. With the reply as context, the
    // connection ends when the reply is destroyed.
    QObject::connect(&timer, &QTimer::timeout, reply, [&timedOut, reply] {
      timedOut = true;
      reply->abort();
    });
    timer.start(*limit);
  }

  // A reply that has already finished would not signal again, so it is not awaited. The -1 means
  // no limit here; only the timer above enforces one.
  if (!reply->isFinished()) co_await qCoro(reply).waitForFinished(std::chrono::milliseconds(-1));
  timer.stop();

  // Tested before the status, because a reply aborted after its headers arrived may still carry a
  // valid status code.
  if (timedOut) {
    result.error = QStringLiteral("no response within %1 ms").arg(limit->count());
    logFailure(method, url, result.error);
    co_return result;
  }
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) {
    result.error = reply->errorString();
    // Qt's error text names the whole URL; its error code does not.
    logFailure(method, url,
               QString::fromLatin1(
                   QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error())));
    co_return result;
  }
  // A 404 also ends here, with ok true, status 404, its body and Qt's error text.
  result.ok = true;
  result.status = status.toInt();
  if (result.status >= 400) logFailure(method, url, QStringLiteral("status %1").arg(result.status));
  for (const auto& [name, value] : reply->rawHeaderPairs()) {
    result.headers.insert(name.toLower(), value);
  }
  result.body = reply->readAll();
  if (reply->error() != QNetworkReply::NoError) result.error = reply->errorString();
  co_return result;
}

}  // namespace orvu
