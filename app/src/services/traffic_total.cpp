/*
 * Reads and writes the total directly in the preferences, keeping no copy.
 */
#include "services/traffic_total.h"

namespace orvu {

PrefRead<qint64> TrafficTotal::read() const { return m_prefs.getInt(QString::fromLatin1(kKey)); }

bool TrafficTotal::write(qint64 total) { return m_prefs.setInt(QString::fromLatin1(kKey), total); }

}  // namespace orvu
