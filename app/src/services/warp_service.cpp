/*
 * Registers a WARP device over HTTP and keeps its credentials in memory and in the preferences.
 * registerDevice sends the public half of a new key pair, joins the reply with the private half
 * into a WarpAccount and hands it to save. load brings the stored JSON text back through fromJson
 * when memory holds no account. applyLicense needs the token and device id of such an account, and
 * saves a copy with the new licence once the API accepts it. Parsing helpers throw on a wrong
 * type, and their callers turn that into an empty result.
 */
#include "services/warp_service.h"

#include <sodium.h>

#include <QDateTime>
#include <QUrl>
#include <chrono>
#include <stdexcept>

#include "core/base64.h"

namespace orvu {

namespace {

using Json = nlohmann::json;

// Used when a registration reply has no "v4" address or a null one. Like addressV4, it has no
// prefix length.
constexpr const char* kDefaultV4 = "172.16.0.2";

// A value of the wrong JSON type; ends the read.
struct BadShape : std::runtime_error {
  BadShape() : std::runtime_error("unexpected JSON shape") {}
};

// A template because replies are parsed as json while stored accounts are ordered_json.
template <typename J>
bool absent(const J& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null();
}

// The string at `key`, `fallback` when absent or null; any other type is bad.
template <typename J>
std::string stringOr(const J& obj, const char* key, const std::string& fallback) {
  if (absent(obj, key)) return fallback;
  const auto& v = obj.at(key);
  if (!v.is_string()) throw BadShape();
  return v.template get<std::string>();
}

// The object at `key`, an empty one when absent or null; any other type is bad.
const Json& objectOr(const Json& obj, const char* key) {
  // Static, so the returned reference stays valid after the call and calls can be nested, as
  // parseRegistration does for "interface" and "addresses".
  static const Json empty = Json::object();
  if (absent(obj, key)) return empty;
  const Json& v = obj.at(key);
  if (!v.is_object()) throw BadShape();
  return v;
}

// The current UTC time with six decimals. The time is floored to whole seconds and the rest, 0 to
// 999999 microseconds, is padded with zeros: 5 microseconds past noon ends in "T12:00:00.000005Z".
std::string utcNowIso() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto secs = floor<seconds>(now);
  const auto micros = duration_cast<microseconds>(now - secs).count();
  const QDateTime t = QDateTime::fromSecsSinceEpoch(secs.time_since_epoch().count(), Qt::UTC);
  return (t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) +
          QStringLiteral(".%1Z").arg(micros, 6, 10, QLatin1Char('0')))
      .toStdString();
}

// Both halves as base64 text, the form used in the request and in the stored account.
struct KeyPair {
  std::string privateKey;
  std::string publicKey;
};

KeyPair newKeyPair() {
  // sodium_init is idempotent and thread-safe; it fails only without a
  // random source, which crypto_box_keypair would need anyway.
  if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
  unsigned char pk[crypto_box_PUBLICKEYBYTES];
  unsigned char sk[crypto_box_SECRETKEYBYTES];
  crypto_box_keypair(pk, sk);
  KeyPair pair{base64Encode({reinterpret_cast<const char*>(sk), sizeof sk}),
               base64Encode({reinterpret_cast<const char*>(pk), sizeof pk})};
  // Wipes the raw private key from the stack; plain memset could be optimised away here. The
  // base64 copy in `pair` lives on.
  sodium_memzero(sk, sizeof sk);
  return pair;
}

// The first three bytes of the standard-base64 client id, else [0, 0, 0].
std::array<int, 3> reservedFromClientId(const std::string& clientId) {
  // The shared decoder also takes the URL-safe alphabet; the client id is
  // standard base64 only.
  if (clientId.find_first_of("-_") != std::string::npos) return {0, 0, 0};
  const std::optional<std::string> bytes = base64Decode(clientId);
  // Text that does not decode, or decodes to fewer than three bytes, gives zeros instead of
  // failing the registration.
  if (!bytes || bytes->size() < 3) return {0, 0, 0};
  // The casts keep bytes above 127 positive: 0xFF becomes 255, not -1, and so stays in the 0 to
  // 255 range fromJson accepts. "AQID" gives 1, 2, 3.
  return {static_cast<unsigned char>((*bytes)[0]), static_cast<unsigned char>((*bytes)[1]),
          static_cast<unsigned char>((*bytes)[2])};
}

// The account in a registration reply, or none when the reply has any other
// shape.
std::optional<WarpAccount> parseRegistration(const QByteArray& body, const std::string& privateKey,
                                             const AppSettings& settings) {
  const std::string_view text(body.constData(), static_cast<size_t>(body.size()));
  if (!isValidUtf8(text)) return std::nullopt;
  try {
    const Json root = Json::parse(text);
    if (!root.is_object()) return std::nullopt;
    const auto configIt = root.find("config");
    if (configIt == root.end() || !configIt->is_object()) return std::nullopt;
    const Json& config = *configIt;
    const auto peersIt = config.find("peers");
    if (peersIt == config.end() || !peersIt->is_array() || peersIt->empty()) return std::nullopt;
    // One entry that is not an object rejects the whole reply, even though only the first peer is
    // used.
    for (const Json& p : *peersIt) {
      if (!p.is_object()) return std::nullopt;
    }
    const Json& peer = peersIt->front();

    WarpAccount account;
    account.privateKey = privateKey;
    account.peerPublicKey = stringOr(peer, "public_key", settings.warpPeerPublicKey.toStdString());
    // The endpoint starts as the configured default and is replaced only by a string "host".
    // Unlike the fields read with stringOr, a wrong type here keeps the default and does not
    // reject the reply.
    account.endpoint = settings.warpDefaultEndpoint.toStdString();
    const auto endpointIt = peer.find("endpoint");
    if (endpointIt != peer.end() && endpointIt->is_object()) {
      const auto hostIt = endpointIt->find("host");
      if (hostIt != endpointIt->end() && hostIt->is_string()) account.endpoint = *hostIt;
    }
    // A missing "interface" or "addresses" reads as an empty object, which leads to kDefaultV4 and
    // an empty IPv6 address. A wrong type throws BadShape and ends in the catch below.
    const Json& addresses = objectOr(objectOr(config, "interface"), "addresses");
    account.addressV4 = stringOr(addresses, "v4", kDefaultV4);
    account.addressV6 = stringOr(addresses, "v6", "");
    account.reserved = reservedFromClientId(stringOr(config, "client_id", ""));
    account.license = stringOr(objectOr(root, "account"), "license", "");
    // An empty token or id still makes an account, but applyLicense will refuse to work with it.
    account.token = stringOr(root, "token", "");
    account.deviceId = stringOr(root, "id", "");
    return account;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

nlohmann::ordered_json WarpAccount::toJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["privateKey"] = privateKey;
  j["peerPublicKey"] = peerPublicKey;
  j["addressV4"] = addressV4;
  j["addressV6"] = addressV6;
  j["endpoint"] = endpoint;
  j["reserved"] = nlohmann::ordered_json::array();
  for (int b : reserved) j["reserved"].push_back(b);
  j["license"] = license;
  j["token"] = token;
  j["deviceId"] = deviceId;
  return j;
}

std::optional<WarpAccount> WarpAccount::fromJson(const nlohmann::ordered_json& json,
                                                 const std::string& defaultEndpoint) {
  try {
    if (!json.is_object()) return std::nullopt;
    // These three must be present as strings. The texts read with stringOr further down may be
    // absent or null, but another type there also gives none.
    for (const char* key : {"privateKey", "peerPublicKey", "addressV4"}) {
      const auto it = json.find(key);
      if (it == json.end() || !it->is_string()) return std::nullopt;
    }
    const auto reservedIt = json.find("reserved");
    // Three bytes, as WireGuard's reserved field holds.
    if (reservedIt == json.end() || !reservedIt->is_array() || reservedIt->size() != 3) {
      return std::nullopt;
    }
    WarpAccount a;
    for (size_t i = 0; i < 3; ++i) {
      const auto& v = (*reservedIt)[i];
      if (!v.is_number_integer()) return std::nullopt;
      const auto n = v.get<long long>();
      // Checked before narrowing to int; a single value such as 256 rejects the whole account.
      if (n < 0 || n > 255) return std::nullopt;
      a.reserved[i] = static_cast<int>(n);
    }
    a.privateKey = json.at("privateKey").get<std::string>();
    a.peerPublicKey = json.at("peerPublicKey").get<std::string>();
    a.addressV4 = json.at("addressV4").get<std::string>();
    a.addressV6 = stringOr(json, "addressV6", "");
    a.endpoint = stringOr(json, "endpoint", defaultEndpoint);
    a.license = stringOr(json, "license", "");
    a.token = stringOr(json, "token", "");
    a.deviceId = stringOr(json, "deviceId", "");
    return a;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Leaves this account untouched, so the current one is replaced only when the copy is passed to
// save.
WarpAccount WarpAccount::copyWith(std::string newLicense) const {
  WarpAccount a = *this;
  a.license = std::move(newLicense);
  return a;
}

WarpService::WarpService(Preferences& prefs, HttpClient& http, AppSettings settings)
    : m_prefs(prefs), m_http(http), m_settings(std::move(settings)) {}

std::optional<WarpAccount> WarpService::load() {
  // Only a success is remembered. After a missing or unreadable entry m_account stays empty, and
  // the next call reads the store again.
  if (m_account) return m_account;
  try {
    const PrefRead<QString> stored = m_prefs.getString(QString::fromLatin1(kPrefKey));
    if (!stored.present()) return m_account;
    // With the last argument false, malformed text gives a discarded value instead of an
    // exception.
    const auto json = nlohmann::ordered_json::parse(stored.value.toStdString(), nullptr, false);
    if (json.is_discarded()) return m_account;
    m_account = WarpAccount::fromJson(json, m_settings.warpDefaultEndpoint.toStdString());
  } catch (const std::exception&) {
    m_account.reset();
  }
  return m_account;
}

// Shared by both requests; applyLicense appends the Authorization header to its own copy.
HttpHeaders WarpService::apiHeaders() const {
  return {{"User-Agent", "okhttp/3.12.1"},
          {"CF-Client-Version", "a-6.3-1922"},
          {"Content-Type", "application/json"}};
}

QCoro::Task<std::optional<WarpAccount>> WarpService::registerDevice() {
  std::optional<WarpAccount> none;
  KeyPair keys;
  try {
    keys = newKeyPair();
  } catch (const std::exception&) {
    co_return none;
  }

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // Only the public half is sent. The private half waits in `keys`, which lives in the coroutine
  // frame across the co_await, until the reply arrives.
  body["key"] = keys.publicKey;
  body["install_id"] = "";
  body["fcm_token"] = "";
  body["tos"] = utcNowIso();
  body["model"] = "PC";
  body["type"] = "Android";
  body["locale"] = "en_US";
  const QByteArray bytes = QByteArray::fromStdString(body.dump());
  const QUrl url(m_settings.warpApiBaseUrl + QString::fromLatin1(kRegPath));
  const HttpHeaders headers = apiHeaders();

  const HttpResult reply = co_await m_http.post(url, headers, HttpBody(bytes));
  // Integer division accepts 200 to 299: 204 / 100 is 2, while 301 / 100 is 3.
  if (!reply.ok || reply.status / 100 != 2) co_return none;
  std::optional<WarpAccount> account = parseRegistration(reply.body, keys.privateKey, m_settings);
  if (!account) co_return none;
  // Reached only with a fully parsed reply, so a failed registration leaves the previous account
  // in memory and in the store.
  save(*account);
  co_return account;
}

QCoro::Task<bool> WarpService::applyLicense(QString license) {
  const std::optional<WarpAccount> current = m_account ? m_account : load();
  // The token goes into the Authorization header and the device id into the URL, so without either
  // no request is made.
  if (!current || current->token.empty() || current->deviceId.empty()) co_return false;

  const std::string trimmed = license.trimmed().toStdString();
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["license"] = trimmed;
  const QByteArray bytes = QByteArray::fromStdString(body.dump());
  // For a device id of abc the path is the API base followed by /v0a1922/reg/abc/account.
  const QUrl url(m_settings.warpApiBaseUrl + QString::fromLatin1(kRegPath) + QStringLiteral("/") +
                 QString::fromStdString(current->deviceId) + QStringLiteral("/account"));
  HttpHeaders headers = apiHeaders();
  headers.append(
      {"Authorization", QByteArray("Bearer ") + QByteArray::fromStdString(current->token)});

  const HttpResult reply = co_await m_http.put(url, headers, HttpBody(bytes));
  if (!reply.ok || reply.status / 100 != 2) co_return false;
  // The reply body is not read; the licence stored is the trimmed text that was sent.
  save(current->copyWith(trimmed));
  co_return true;
}

void WarpService::save(const WarpAccount& account) {
  m_account = account;
  try {
    // dump throws on a string that is not valid UTF-8, which is one way into the catch.
    m_prefs.setString(QString::fromLatin1(kPrefKey),
                      QString::fromStdString(account.toJson().dump()));
  } catch (const std::exception&) {
    // The in-memory account stays the new one either way.
  }
}

}  // namespace orvu
