// The build settings: outside endpoints and the provider's own values, fixed
// at build time and overridable per run by the environment.
#pragma once

#include <QString>

namespace orvu {

struct AppSettings {
  QString backendBaseUrl;
  QString backendDomainLabel;
  QString connectivityCheckBaseUrl;
  QString geoIpPrimaryBaseUrl;
  QString geoIpFallbackBaseUrl;
  QString warpApiBaseUrl;
  QString warpDefaultEndpoint;
  QString warpPeerPublicKey;
  QString telegramLinkBase;
  QString botUserName;
  QString supportUserName;
  QString productSiteBaseUrl;
  QString flagImageBaseUrl;
  QString pairingCodeLetter;
  // Shown in the settings page's footer.
  QString makerName;

  // The values compiled in.
  static AppSettings compiled();
  // The compiled values, each replaced by its environment variable when that
  // is set and not empty.
  static AppSettings load();
  // "ORVU_" plus `name` in upper snake case: warpApiBaseUrl -> ORVU_WARP_API_BASE_URL.
  static QString environmentName(QStringView name);
};

}  // namespace orvu
