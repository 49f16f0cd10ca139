// HTTP requests on Qt's event loop, each answered by a result value.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QNetworkAccessManager>
#include <QPair>
#include <QString>
#include <QUrl>
#include <chrono>
#include <optional>

namespace orvu {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// A request body: text goes as UTF-8, bytes as they are.
struct HttpBody {
  HttpBody() = default;
  HttpBody(QByteArray bytes) : data(std::move(bytes)) {}
  HttpBody(const QString& text) : data(text.toUtf8()), isText(true) {}
  HttpBody(const char* text) : data(text), isText(true) {}

  QByteArray data;
  bool isText = false;
};

struct HttpResult {
  // A response arrived, whatever its status.
  bool ok = false;
  int status = 0;
  // Names in lower case; repeated headers joined as Qt joins them.
  QMap<QByteArray, QByteArray> headers;
  QByteArray body;
  // Why no response arrived, or Qt's text for an error status.
  QString error;

  QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
};

class HttpClient {
 public:
  using Limit = std::optional<std::chrono::milliseconds>;

  HttpClient();

  // Once `limit` passes the request is aborted and the result is not ok.
  QCoro::Task<HttpResult> get(QUrl url, HttpHeaders headers = {}, Limit limit = std::nullopt);
  QCoro::Task<HttpResult> post(QUrl url, HttpHeaders headers, HttpBody body,
                               Limit limit = std::nullopt);
  QCoro::Task<HttpResult> put(QUrl url, HttpHeaders headers, HttpBody body,
                              Limit limit = std::nullopt);

 private:
  QCoro::Task<HttpResult> send(QByteArray method, QUrl url, HttpHeaders headers, HttpBody body,
                               Limit limit);

  QNetworkAccessManager m_manager;
};

}  // namespace orvu
