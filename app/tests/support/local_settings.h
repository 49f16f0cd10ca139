// Settings for tests that serve the app's outside endpoints themselves.
#pragma once

#include <QString>
#include <string>

#include "platform/app_settings.h"

namespace orvu::test {

// The compiled settings with the provider's backend at `baseUrl`, a server of
// the test's own, and the connectivity check and geo-IP lookups at a path of it
// that answers 404: nothing leaves the machine.
inline AppSettings localSettings(const std::string& baseUrl) {
  AppSettings s = AppSettings::compiled();
  s.backendBaseUrl = QString::fromStdString(baseUrl);
  s.connectivityCheckBaseUrl = s.geoIpPrimaryBaseUrl = s.geoIpFallbackBaseUrl =
      QString::fromStdString(baseUrl + "/nowhere");
  return s;
}

}  // namespace orvu::test
