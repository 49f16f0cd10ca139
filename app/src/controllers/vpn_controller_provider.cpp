// The provider's own servers for a provider subscription: the list, the one
// the subscription delivers now, and switching it to another.
#include <QPointer>
#include <QUrl>

#include "controllers/vpn_controller.h"

namespace orvu {

namespace {

constexpr std::chrono::seconds kListLimit{10};
constexpr std::chrono::seconds kSwitchLimit{20};

// Only JSON true is true: "true" as a string or 1 is not.
bool strictTrue(const nlohmann::json& json, const char* name) {
  // The type is checked before get<bool>(), which throws on a value that is not a boolean. A
  // missing member is false too.
  auto it = json.find(name);
  return it != json.end() && it->is_boolean() && it->get<bool>();
}

// A member that is missing or not a string gives the fallback, so one odd field does not cost the
// whole entry.
QString textOr(const nlohmann::json& json, const char* name, const QString& fallback) {
  auto it = json.find(name);
  if (it == json.end() || !it->is_string()) return fallback;
  return QString::fromStdString(it->get<std::string>());
}

}  // namespace

// Only the object shape and the id are required; the rest falls back. {"id": 7, "locked": "true"}
// gives server 7 with an empty name and locked false.
std::optional<AppServer> AppServer::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  auto id = json.find("id");
  // An integer of either sign passes; 7.0 and "7" do not.
  if (id == json.end() || !id->is_number_integer()) return std::nullopt;
  AppServer s;
  s.id = id->get<qint64>();
  s.name = textOr(json, "name", QString());
  s.country = textOr(json, "country", QString());
  s.flag = textOr(json, "flag", s.flag);
  s.free = strictTrue(json, "free");
  s.locked = strictTrue(json, "locked");
  return s;
}

// Looks the stored id up in the list. Empty when no id is known, and also when the list has no
// entry with that id.
std::optional<AppServer> VpnController::_currentAppServer() const {
  if (!m_currentAppServerId) return std::nullopt;
  for (const AppServer& s : m_appServerList) {
    if (s.id == *m_currentAppServerId) return s;
  }
  return std::nullopt;
}

QCoro::Task<> VpnController::fetchAppServers() {
  const std::optional<QString> subId = orvuSubId();
  // Leaves before the loading flag goes up, so nothing has to be undone.
  if (!subId) co_return;
  m_appServersLoading = true;
  notify();

  // The controller may be destroyed while the request runs. The pointer then reads null, and no
  // member may be touched after the await.
  QPointer<VpnController> self(this);
  const QUrl url(m_settings.backendBaseUrl + QStringLiteral("/app/servers/") + *subId);
  const HttpResult answer = co_await m_http.get(url, {}, kListLimit);
  if (!self) co_return;
  if (answer.ok && answer.status == 200) {
    // With exceptions off, text that is not JSON yields a discarded value, for which is_object()
    // is false.
    const auto body = nlohmann::json::parse(answer.body.begin(), answer.body.end(), nullptr, false);
    const bool isObject = body.is_object();
    const auto current = isObject ? body.find("current") : body.end();
    const auto servers = isObject ? body.find("servers") : body.end();
    // A reply of the wrong shape changes nothing.
    const bool readable =
        isObject &&
        (current == body.end() || current->is_null() || current->is_number_integer()) &&
        (servers == body.end() || servers->is_null() || servers->is_array());
    // Everything is checked before anything is cleared. {"current": 5, "servers": "x"} keeps the
    // old id and list, while {} is readable and empties both.
    if (readable) {
      m_currentAppServerId.reset();
      if (current != body.end() && !current->is_null()) m_currentAppServerId = current->get<qint64>();
      m_appServerList.clear();
      if (servers != body.end() && servers->is_array()) {
        for (const auto& element : *servers) {
          std::optional<AppServer> server = AppServer::fromJson(element);
          if (!server) break;  // the entries before it stay listed
          m_appServerList.push_back(std::move(*server));
        }
      }
    }
  }
  // Reached after a failed request as well, so the flag cannot stay up while the controller lives.
  m_appServersLoading = false;
  notify();
  fetchRemind();
}

// Answers "ok", "premium" or "error". The server is taken by value because the coroutine still
// needs it after its awaits.
QCoro::Task<QString> VpnController::switchAppServer(AppServer server) {
  const std::optional<QString> subId = orvuSubId();
  if (!subId) co_return QStringLiteral("error");
  // Refused here without a request; a 403 from the backend gives the same answer.
  if (server.locked) co_return QStringLiteral("premium");

  QPointer<VpnController> self(this);
  const QUrl url(m_settings.backendBaseUrl + QStringLiteral("/app/switch/") + *subId);
  nlohmann::json request;
  request["serverId"] = server.id;
  HttpHeaders headers;
  headers.append(qMakePair(QByteArray("content-type"), QByteArray("application/json")));
  const QByteArray body = QByteArray::fromStdString(request.dump());
  const HttpResult answer = co_await m_http.post(url, headers, HttpBody(body), kSwitchLimit);
  if (!self) co_return QStringLiteral("error");
  if (!answer.ok) co_return QStringLiteral("error");
  if (answer.status == 403) co_return QStringLiteral("premium");
  if (answer.status != 200) co_return QStringLiteral("error");

  // Changed only after a 200, so a refused switch leaves the earlier choice as it was.
  m_currentAppServerId = server.id;
  m_autoFastest = false;
  notify();
  co_await updateSubscriptions();
  if (!self) co_return QStringLiteral("error");
  // The status is read after the update, so a tunnel that went down meanwhile is not brought up
  // again. Connecting comes after the update so that it starts from the refreshed subscription.
  if (m_status == VpnStatus::connected) {
    StartResult moved = co_await connect();
    if (!self) co_return QStringLiteral("error");
    // "ok" says that the backend took the switch; how the reconnect went is not part of the
    // answer.
    Q_UNUSED(moved);
  }
  // A readable reply replaces the id set above with the one the backend reports.
  co_await fetchAppServers();
  co_return QStringLiteral("ok");
}

}  // namespace orvu
