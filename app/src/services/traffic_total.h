// The bytes every tunnel has carried so far, kept in the store across runs.
#pragma once

#include <QtGlobal>

#include "platform/preferences.h"

namespace orvu {

class TrafficTotal {
 public:
  // Named after the first platform; stored files rely on the name.
  static constexpr const char* kKey = "win_traffic_total";

  explicit TrafficTotal(Preferences& prefs) : m_prefs(prefs) {}

  PrefRead<qint64> read() const;
  bool write(qint64 total);

 private:
  Preferences& m_prefs;
};

}  // namespace orvu
