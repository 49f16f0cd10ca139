// The provider's own servers for a provider subscription: the list, the one
// the subscription delivers now, and switching it to another.
#include "controllers/provider_controller.h"

#include <QPointer>
#include <QUrl>

namespace orvu {

namespace {

// A reload of the keys starts fetchAppServers(), which replaces the list and the current id
// together and then starts the reminder fetch. requestSwitch() changes only the id, once the
// backend has accepted, and currentAppServer() looks that id up in the list last fetched. Both
// requests carry the subscription id from KeysController in their path and end early without one.
constexpr std::chrono::seconds kListLimit{10};
constexpr std::chrono::seconds kSwitchLimit{20};

}  // namespace

std::string_view name(SwitchResult result) {
  switch (result) {
    case SwitchResult::ok:
      return "ok";
    case SwitchResult::premium:
      return "premium";
    case SwitchResult::error:
      break;
  }
  return "error";
}

ProviderController::ProviderController(KeysController& keys, HttpClient& http,
                                       const AppSettings& settings,
                                       const ControllerTimings& timings, QObject* parent)
    : QObject(parent), m_keys(keys), m_http(http), m_settings(settings), m_timings(timings) {
  QObject::connect(&m_keys, &KeysController::keysReloaded, this, [this] { fetchAppServers(); });
}

// None also when the id is not in the list: id 7 against servers 3 and 5 gives none.
std::optional<AppServer> ProviderController::currentAppServer() const {
  if (!m_currentAppServerId) return std::nullopt;
  for (const AppServer& s : m_appServerList) {
    if (s.id == *m_currentAppServerId) return s;
  }
  return std::nullopt;
}

QCoro::Task<> ProviderController::fetchAppServers() {
  const std::optional<QString> subId = m_keys.orvuSubId();
  if (!subId) co_return;
  m_appServersLoading = true;
  notify();

  QPointer<ProviderController> self(this);
  const QUrl url(m_settings.backendBaseUrl + QStringLiteral("/app/servers/") + *subId);
  const HttpResult answer = co_await m_http.get(url, {}, kListLimit);
  // The controller may be destroyed during the wait, so no member is touched before this check.
  if (!self) co_return;
  if (answer.ok && answer.status == 200) {
    // A reply of the wrong shape changes nothing.
    if (std::optional<AppServerList> list = readAppServerList(answer.body)) {
      m_currentAppServerId = list->current;
      m_appServerList = std::move(list->servers);
    }
  }
  // Reached after a failed request too: loading ends and the earlier list stays.
  m_appServersLoading = false;
  notify();
  // Not awaited, so this task can finish before the reminder arrives.
  fetchRemind();
}

QCoro::Task<SwitchResult> ProviderController::requestSwitch(AppServer server) {
  const std::optional<QString> subId = m_keys.orvuSubId();
  if (!subId) co_return SwitchResult::error;
  // A locked server is turned down here, with no request sent; a 403 below gives the same result.
  if (server.locked) co_return SwitchResult::premium;

  QPointer<ProviderController> self(this);
  const QUrl url(m_settings.backendBaseUrl + QStringLiteral("/app/switch/") + *subId);
  nlohmann::json request;
  request["serverId"] = server.id;
  HttpHeaders headers;
  headers.append(qMakePair(QByteArray("content-type"), QByteArray("application/json")));
  const QByteArray body = QByteArray::fromStdString(request.dump());
  const HttpResult answer = co_await m_http.post(url, headers, HttpBody(body), kSwitchLimit);
  if (!self) co_return SwitchResult::error;
  if (!answer.ok) co_return SwitchResult::error;
  if (answer.status == 403) co_return SwitchResult::premium;
  if (answer.status != 200) co_return SwitchResult::error;

  // Set only after a 200, so a refused switch leaves the earlier server current.
  m_currentAppServerId = server.id;
  notify();
  co_return SwitchResult::ok;
}

}  // namespace orvu
