// The WARP device: registration with the WARP API, the stored credentials and
// the optional WARP+ licence.
#pragma once

#include <QCoroTask>
#include <QString>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/app_settings.h"
#include "platform/http_client.h"
#include "platform/preferences.h"

namespace orvu {

// The credentials of one registered WARP device; replaced whole on any change.
struct WarpAccount {
  std::string privateKey;     // base64 of the 32-byte X25519 private key
  std::string peerPublicKey;  // base64 of the WARP server's public key
  std::string addressV4;      // no prefix length
  std::string addressV6;      // no prefix length; empty when there is none
  std::string endpoint;       // host:port, stored only
  std::array<int, 3> reserved{0, 0, 0};
  std::string license;
  std::string token;
  std::string deviceId;

  // The stored form; its member order is fixed because it is kept as text.
  nlohmann::ordered_json toJson() const;
  // None when the object has any other shape than `toJson` writes; an absent
  // or null "endpoint" reads as `defaultEndpoint`.
  static std::optional<WarpAccount> fromJson(const nlohmann::ordered_json& json,
                                             const std::string& defaultEndpoint);
  WarpAccount copyWith(std::string newLicense) const;

  bool operator==(const WarpAccount&) const = default;
};

class WarpService {
 public:
  static constexpr const char* kPrefKey = "orvu_warp_account";
  static constexpr const char* kRegPath = "/v0a1922/reg";

  WarpService(Preferences& prefs, HttpClient& http, AppSettings settings);

  // The in-memory account; none until `load` or a registration sets it.
  const std::optional<WarpAccount>& account() const { return m_account; }

  // The stored account, read once; every failure reads as none.
  std::optional<WarpAccount> load();
  // Registers a new device, replacing any account; none on any failure, and
  // then nothing is saved. (`register` itself is a C++ keyword.)
  QCoro::Task<std::optional<WarpAccount>> registerDevice();
  // True when the API accepted the trimmed licence and it was stored.
  QCoro::Task<bool> applyLicense(QString license);

 private:
  // Sets the in-memory account, then writes it; a failed write is ignored.
  void save(const WarpAccount& account);
  HttpHeaders apiHeaders() const;

  Preferences& m_prefs;
  HttpClient& m_http;
  AppSettings m_settings;
  std::optional<WarpAccount> m_account;
};

}  // namespace orvu
