// The server's host route as it is about to go in, kept in the data directory
// so that the start after a crash can remove it: no other sweep knows which
// server an earlier run pinned.
#pragma once

#include <optional>
#include <string>

#include "error.h"
#include "netconfig.h"

namespace orvusvc {

struct RouteRecord {
  std::string server;   // dotted IPv4
  std::string gateway;  // dotted IPv4
};

std::string routeRecordPath(const std::string& dataDir);
// Written before the route is added, and again before it moves.
std::optional<Error> writeRouteRecord(const std::string& dataDir, const RouteRecord& record);
// None when there is no record or it holds anything but IPv4 literals.
std::optional<RouteRecord> readRouteRecord(const std::string& dataDir);
void removeRouteRecord(const std::string& dataDir);

// Removes the host route a record names, then the record; a record that names
// no valid address only goes.
void sweepRecordedRoute(NetConfig& net, const std::string& dataDir);

}  // namespace orvusvc
