/*
 * Downloads what a subscription or ssconf link points to and turns it into servers. Both
 * coroutines send a GET through the shared HttpClient, accept status 200 alone, and pass the body
 * through decodeBody before KeyParser sees it. They differ on failure: a subscription gives an
 * empty list, while an ssconf placeholder comes back unchanged.
 */
#include "services/subscription_fetcher.h"

#include <QStringDecoder>
#include <QUrl>
#include <string_view>

#include "core/key_parser.h"

namespace orvu {

namespace {

// The first "ss://" line of a body, also when it is quoted inside JSON.
std::optional<std::string> firstSsLine(std::string_view body) {
  const size_t start = body.find("ss://");
  if (start == std::string_view::npos) return std::nullopt;
  size_t end = start;
  while (end < body.size()) {
    const char c = body[end];
    if (c == '"' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      break;
    }
    ++end;
  }
  return std::string(body.substr(start, end - start));
}

}  // namespace

QString decodeBody(const HttpResult& result) {
  const QByteArray type = result.header("content-type");
  QByteArray charset;
  for (const QByteArray& part : type.split(';')) {
    const QByteArray p = part.trimmed();
    if (p.toLower().startsWith("charset=")) {
      // The value is cut from `p`, not from its lower-case copy, and 8 is the length of
      // "charset=". Charset="utf-8" gives utf-8; the size test keeps a lone quote from being
      // stripped as a pair.
      charset = p.mid(8).trimmed();
      if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"')) {
        charset = charset.mid(1, charset.size() - 2);
      }
    }
  }
  if (!charset.isEmpty()) {
    QStringDecoder decoder(charset.constData());
    if (decoder.isValid()) return decoder.decode(result.body);
  }
  return QString::fromUtf8(result.body);
}

QCoro::Task<std::vector<VpnServer>> SubscriptionFetcher::resolveSubscription(
    QString url, HttpClient::Limit limit) {
  const HttpResult result = co_await m_http.get(QUrl(url), {}, limit);
  if (!result.ok || result.status != 200) co_return std::vector<VpnServer>{};
  co_return KeyParser::parseSubscriptionBody(decodeBody(result).toStdString());
}

QCoro::Task<std::optional<VpnServer>> SubscriptionFetcher::resolveSsconf(VpnServer server,
                                                                         HttpClient::Limit limit) {
  std::string link = server.link;
  const size_t at = link.find("ssconf://");
  if (at != std::string::npos) link.replace(at, 9, "https://");
  const HttpResult result = co_await m_http.get(QUrl(QString::fromStdString(link)), {}, limit);
  if (result.ok && result.status == 200) {
    const std::string body = decodeBody(result).toStdString();
    if (auto line = firstSsLine(body)) co_return KeyParser::parseLine(*line);
  }
  co_return server;
}

}  // namespace orvu
