// The two fetchers behind subscription and ssconf keys. Stateless: a fresh
// instance may be made for every call.
#pragma once

#include <QCoroTask>
#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "core/vpn_models.h"
#include "platform/http_client.h"

namespace orvu {

class SubscriptionFetcher {
 public:
  explicit SubscriptionFetcher(HttpClient& http) : m_http(http) {}

  // The servers of the subscription at `url`; empty on any failure, also when
  // no answer came within `limit`.
  QCoro::Task<std::vector<VpnServer>> resolveSubscription(QString url,
                                                          HttpClient::Limit limit = std::nullopt);
  // The server behind an "ssconf://" placeholder; the placeholder itself when
  // the fetch fails, none when the fetched line does not parse.
  QCoro::Task<std::optional<VpnServer>> resolveSsconf(VpnServer server,
                                                      HttpClient::Limit limit = std::nullopt);

 private:
  HttpClient& m_http;
};

// A response body as text, by the charset its Content-Type declares (UTF-8
// when none or an unknown one is declared).
QString decodeBody(const HttpResult& result);

}  // namespace orvu
