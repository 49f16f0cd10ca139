/*
 * Turns a filled DiagnosticsFacts into one plain-text report: labelled fields first, then the raw
 * service status, then the tail of the log. All of it is gathered unredacted in one stream, and
 * the finished text is then cut into lines for redactSecrets. Anything added to the report has to
 * go into that stream, ahead of the last pass.
 */
#include "core/diagnostics_report.h"

#include <sstream>

#include "core/redact.h"

namespace orvu {

namespace {

using Json = nlohmann::ordered_json;

const char* onOff(bool on) { return on ? "on" : "off"; }

// Strings come back bare, without JSON quotes; other types as compact JSON. A missing member, or
// an answer that is not an object, gives "-". The replace handler keeps dump from throwing on
// bytes that are not UTF-8.
std::string member(const Json& answer, const char* name) {
  auto it = answer.find(name);
  if (it == answer.end()) return "-";
  if (it->is_string()) return it->get<std::string>();
  return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

void field(std::ostringstream& out, const char* name, const std::string& value) {
  out << name << ": " << value << "\n";
}

}  // namespace

std::string diagnosticsReport(const DiagnosticsFacts& facts) {
  std::ostringstream out;
  out << "Orvu VPN diagnostics\n";
  field(out, "Created", facts.createdAt);
  field(out, "App version", facts.appVersion);
  field(out, "OS", facts.os);
  field(out, "Language", facts.language);

  if (facts.serviceStatus) {
    const Json& status = *facts.serviceStatus;
    field(out, "Service", "answers");
    field(out, "Service version", member(status, "version"));
    field(out, "Service state", member(status, "state"));
    if (status.contains("error")) field(out, "Service error", member(status, "error"));
    if (status.contains("detail")) field(out, "Service detail", member(status, "detail"));
    const auto block = status.find("killSwitch");
    // The type is tested before get, which would throw on a non-boolean. A missing or oddly typed
    // member therefore reads as not engaged.
    const bool engaged = block != status.end() && block->is_boolean() && block->get<bool>();
    field(out, "Service block", engaged ? "engaged" : "not engaged");
  } else {
    field(out, "Service", "no answer (stopped, not installed, or this user may not reach it)");
  }

  field(out, "Kill switch", onOff(facts.killSwitch));
  field(out, "WARP",
        facts.warpMode + (facts.warpRegistered ? ", device registered" : ", no device registered"));
  field(out, "Routing",
        std::string("block ads ") + onOff(facts.blockAds) + ", bypass LAN " +
            onOff(facts.bypassLan) + ", resolve destinations " + onOff(facts.resolveDest) +
            ", IPv6 " + facts.ipv6);
  field(out, "DNS",
        "remote " + facts.dnsRemote + "; direct " + facts.dnsDirect + "; fake DNS " +
            onOff(facts.fakeDns));

  if (facts.serviceStatus) {
    out << "\nService status:\n"
        << facts.serviceStatus->dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
  }
  out << "\nApp log, last " << facts.logLines.size() << " lines:\n";
  for (const std::string& line : facts.logLines) out << line << "\n";

  // Line by line: a secret in any part, the log's lines included, goes.
  std::istringstream lines(out.str());
  std::string report;
  // getline drops the line break, so it is put back here.
  for (std::string line; std::getline(lines, line);) report += redactSecrets(line) + "\n";
  return report;
}

}  // namespace orvu
