/*
 * Flattens a server into a map of ready-made values, so QML needs no C++ type; the latency feeds
 * both the label and the colour.
 */
#include "ui/screen_support.h"

#include "core/display.h"

namespace orvu {

QVariantMap serverRow(const VpnServer& s, bool selected) {
  return {{"id", qs(s.id)},
          {"name", qs(s.name)},
          {"flag", qs(s.flag)},
          {"protocol", qs(std::string(name(s.protocol)))},
          {"protocolLabel", qs(orvu::protocolLabel(s.protocol))},
          {"transportLabel", qs(orvu::transportLabel(s))},
          {"latencyLabel", qs(latencyLabel(s.latencyMs))},
          {"level", s.signalLevel()},
          {"color", qs(signalColorHex(s.latencyMs))},
          {"selected", selected}};
}

}  // namespace orvu
