// The flag and country the home screen shows for a controller's session, by
// the same display rules its model uses.
#pragma once

#include <QString>
#include <optional>
#include <string>

#include "controllers/vpn_controller.h"
#include "core/display.h"

namespace orvu::test {

inline std::optional<std::string> text(const std::optional<QString>& value) {
  return value ? std::optional(value->toStdString()) : std::nullopt;
}

inline QString shownFlag(const VpnController& c) {
  const std::optional<AppServer> server = c.provider().currentAppServer();
  return QString::fromStdString(
      connectedFlag(text(c.session().countryCode()), server ? server->flag.toStdString() : ""));
}

inline QString shownCountry(const VpnController& c) {
  const std::optional<AppServer> server = c.provider().currentAppServer();
  return QString::fromStdString(connectedCountryLabel(text(c.session().countryName()),
                                                      server ? server->country.toStdString() : ""));
}

}  // namespace orvu::test
