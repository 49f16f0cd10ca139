/*
 * Puts a firewall policy in place and keeps a small JSON marker beside it, so that a service
 * started after a crash can tell a block that was meant from a stray one. Engaging changes the
 * filter first and the marker second; lifting drops the marker only once the filter has let go.
 * Recovery asks the filter, then reads the marker, and ends in one of those two paths. The policy
 * held in memory decides whether a repeated request touches the filter at all.
 */
#include "kill_switch.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "data_file.h"
#include "netconfig.h"
#include "paths_log.h"

namespace orvusvc {
namespace {

std::string killSwitchMarkerPath(const std::string& dataDir) {
  return (std::filesystem::path(dataDir) / "killswitch.json").string();
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The block the marker describes; none for a marker that is missing or not ours.
std::optional<BlockPolicy> markedBlock(const std::string& path) {
  // Exceptions are off: missing or broken text gives a discarded value, which the object check
  // below turns away.
  const auto marker = nlohmann::json::parse(readWhole(path), nullptr, false);
  // Indexing a const object by a key it lacks is undefined, so value() and contains() come first.
  if (!marker.is_object() || !marker.value("allowLan", nlohmann::json()).is_boolean() ||
      !marker.contains("endpoints") || !marker["endpoints"].is_array()) {
    return std::nullopt;
  }
  BlockPolicy meant;
  meant.killSwitch = true;
  meant.allowLan = marker["allowLan"].get<bool>();
  for (const auto& e : marker["endpoints"]) {
    // A bad entry is dropped without refusing the marker: three endpoints with one malformed leave
    // two.
    if (!e.is_string()) continue;
    if (auto v4 = ipv4Literal(e.get<std::string>())) meant.endpoints.push_back(*v4);
  }
  return meant;
}

}  // namespace

KillSwitch::KillSwitch(Firewall* firewall, std::string dataDir)
    : m_firewall(firewall), m_dataDir(std::move(dataDir)) {}

std::string KillSwitch::markerPath() const { return killSwitchMarkerPath(m_dataDir); }

std::optional<Error> KillSwitch::engage(const BlockPolicy& policy) {
  if (!m_firewall) return Error("no packet filter on this system");
  // m_held changes only after the filter accepted a policy, so a failed call can be repeated and
  // will reach the filter again.
  if (m_held && *m_held == policy) return std::nullopt;
  if (auto err = m_firewall->engage(policy)) return err;
  m_held = policy;
  std::error_code ec;
  if (policy.killSwitch) {
    nlohmann::ordered_json marker;
    marker["endpoints"] = policy.endpoints;
    marker["allowLan"] = policy.allowLan;
    if (auto err = replaceFile(markerPath(), marker.dump() + "\n")) {
      logf("[svc] the kill switch's marker could not be written: %s", err->message().c_str());
    }
  } else {
    // Without a marker, a guard left by a crash is lifted by recover().
    std::filesystem::remove(markerPath(), ec);
  }
  logf("[svc] firewall: %s%s%s", policy.killSwitch ? "kill switch on" : "DNS guard on",
       policy.adapterUp ? ", tunnel allowed" : "", policy.allowLan ? ", LAN allowed" : "");
  return std::nullopt;
}

void KillSwitch::lift() {
  if (!m_firewall) return;
  const std::optional<Error> failed = m_firewall->lift();
  if (failed) {
    logf("[svc] firewall could not be lifted: %s", failed->message().c_str());
  } else if (m_held) {
    logf("[svc] firewall: lifted");
  }
  // Forgotten even after a failure, so the next engage() is not cut short by the equality check.
  m_held.reset();
  // A block that may still stand keeps its marker for the next start.
  std::error_code ec;
  if (!failed) std::filesystem::remove(markerPath(), ec);
}

RecoveredBlock KillSwitch::recover() {
  if (!m_firewall) return {};
  // Only our own table or sublayer counts: a marker alone never makes a block.
  const FilterState found = m_firewall->state();
  if (found.kind == FilterState::Unknown) {
    logf("[svc] firewall: cannot tell whether a block of ours is in place: %s", found.why.c_str());
  }
  // With the filter known to be off the marker is not even read, and lift() below deletes it.
  const std::optional<BlockPolicy> meant =
      found.kind == FilterState::Off ? std::nullopt : markedBlock(markerPath());
  if (!meant) {
    if (found.kind == FilterState::On) logf("[svc] firewall: removing a block no tunnel asked for");
    lift();
    return {};
  }
  if (auto err = engage(*meant)) {
    logf("[svc] firewall: the kill switch left by the last run could not be renewed: %s",
         err->message().c_str());
    // Neither renewed nor seen: claim no block.
    if (found.kind == FilterState::Unknown) return {RecoveredBlock::Unknown, found.why};
    // The last run's block is still in place, so it is still reported.
    m_held = meant;
  }
  logf("[svc] firewall: kept the kill switch of the last run");
  return {RecoveredBlock::Kept, {}};
}

std::optional<Error> removeKillSwitchMarker(const std::string& dataDir) {
  const std::string marker = killSwitchMarkerPath(dataDir);
  std::error_code ec;
  // A file that is already gone sets no error, so repeating this succeeds.
  std::filesystem::remove(std::filesystem::path(marker), ec);
  if (ec) return Error("could not remove the kill switch's marker " + marker + ": " + ec.message());
  return std::nullopt;
}

}  // namespace orvusvc
