/*
 * Keeps one server and gateway pair as a JSON file, so a later run can undo the route it
 * describes. Writing replaces the whole file, and reading yields a pair only if both members pass
 * ipv4Literal. The sweep turns that pair back into a RouteState for NetConfig.
 */
#include "route_record.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "data_file.h"
#include "paths_log.h"

namespace orvusvc {

std::string routeRecordPath(const std::string& dataDir) {
  return (std::filesystem::path(dataDir) / "server-route.json").string();
}

std::optional<Error> writeRouteRecord(const std::string& dataDir, const RouteRecord& record) {
  nlohmann::ordered_json doc;
  doc["server"] = record.server;
  doc["gateway"] = record.gateway;
  const std::string path = routeRecordPath(dataDir);
  return replaceFile(path, doc.dump() + "\n");
}

std::optional<RouteRecord> readRouteRecord(const std::string& dataDir) {
  std::ifstream in(routeRecordPath(dataDir), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // With exceptions off, bad text parses to a discarded value, which is not an object, so an empty
  // or cut-off file reads as no record.
  const auto doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto literal = [&](const char* key) -> std::optional<std::string> {
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return ipv4Literal(it->get<std::string>());
  };
  const auto server = literal("server");
  const auto gateway = literal("gateway");
  if (!server || !gateway) return std::nullopt;
  return RouteRecord{*server, *gateway};
}

void removeRouteRecord(const std::string& dataDir) {
  std::error_code ec;
  // The error code overload keeps a failed delete from throwing.
  std::filesystem::remove(routeRecordPath(dataDir), ec);
}

void sweepRecordedRoute(NetConfig& net, const std::string& dataDir) {
  if (const auto record = readRouteRecord(dataDir)) {
    logf("[svc] sweep: removing the host route to %s left by the last run", record->server.c_str());
    RouteState st;
    st.pinnedIP = record->server;
    st.origGateway = record->gateway;
    st.bypassAdded = true;
    net.removeBypassRoute(st);
  }
  // Comes after the route removal, so a crash in between leaves the record for the next sweep.
  removeRouteRecord(dataDir);
}

}  // namespace orvusvc
