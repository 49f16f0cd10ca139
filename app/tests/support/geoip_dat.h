#pragma once

// A minimal geo-IP asset for a real core, so rules naming "geoip:private" load
// without a downloaded database.

#include <string>

namespace orvu::test {

// The bytes of a GeoIPList holding the one entry "PRIVATE": loopback, private,
// link-local, shared, documentation, multicast and reserved ranges, IPv4 and IPv6.
std::string privateGeoipDat();

// Writes privateGeoipDat() to dir + "/geoip.dat".
bool writePrivateGeoipDat(const std::string& dir);

}  // namespace orvu::test
