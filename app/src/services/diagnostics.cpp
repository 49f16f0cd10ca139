/*
 * Builds the diagnostics text in two steps. localDiagnosticsFacts reads the clock, the system, the
 * preferences and the log tail synchronously; collectDiagnostics then adds the service's status
 * and renders it all with diagnosticsReport. Settings come through their usual loaders, so the
 * report shows the values in effect, defaults included, and not the raw stored text.
 */
#include "services/diagnostics.h"

#include <QDateTime>
#include <QSysInfo>

#include "platform/app_log.h"
#include "services/advanced_settings.h"
#include "services/kill_switch_setting.h"
#include "services/pipe_client.h"
#include "services/warp_service.h"
#include "core/warp_xray.h"

namespace orvu {

namespace {

std::string text(const QString& s) { return s.toStdString(); }

QString osDescription() {
  return QSysInfo::prettyProductName() + QStringLiteral(", ") + QSysInfo::currentCpuArchitecture() +
         QStringLiteral(", kernel ") + QSysInfo::kernelVersion();
}

}  // namespace

QString startupLine(const QString& language) {
  // The multi-argument arg fills all four places in one pass, so a "%1" inside a value is not
  // expanded again.
  return QStringLiteral("Orvu VPN %1 starting: Qt %2, %3, language %4")
      .arg(QStringLiteral(ORVU_APP_VERSION), QString::fromLatin1(qVersion()), osDescription(),
           language);
}

DiagnosticsFacts localDiagnosticsFacts(const Preferences& prefs,
                                       const DiagnosticsSources& sources) {
  DiagnosticsFacts facts;
  facts.createdAt = text(QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
  facts.appVersion = ORVU_APP_VERSION;
  facts.os = text(osDescription());
  const QString language = prefs.getString(QStringLiteral("app_lang")).valueOr(QString());
  // Lang accepts only "en" and "my" and starts in "en", so a missing or unknown code is reported
  // as "en" too.
  facts.language = language == u"my" ? "my" : "en";
  facts.warpMode = warpModeName(
      warpModeFromName(text(prefs.getString(QStringLiteral("warp_mode")).valueOr(QString()))));
  // Only whether a value is stored goes into the report, not the value.
  facts.warpRegistered =
      !prefs.getString(QString::fromLatin1(WarpService::kPrefKey)).valueOr(QString()).isEmpty();
  facts.killSwitch = loadKillSwitch(prefs);
  const RoutingSettings routing = loadRoutingSettings(prefs);
  facts.blockAds = routing.blockAds;
  facts.bypassLan = routing.bypassLan;
  facts.resolveDest = routing.resolveDest;
  facts.ipv6 = text(routing.ipv6);
  const DnsSettings dns = loadDnsSettings(prefs);
  facts.dnsRemote = text(dns.remote);
  facts.dnsDirect = text(dns.direct);
  facts.fakeDns = dns.fake;

  // The latest lines too, not only those the writer happened to reach.
  if (AppLog* log = AppLog::installed()) log->flush();
  const QString directory =
      sources.logDirectory.isEmpty() ? AppLog::defaultDirectory() : sources.logDirectory;
  for (const QString& line : AppLog::readTail(directory, sources.logLines))
    facts.logLines.push_back(text(line));
  return facts;
}

QCoro::Task<QString> collectDiagnostics(const Preferences& prefs, DiagnosticsSources sources) {
  // Taken before the first suspension: prefs is a reference and is not used after the await. Lines
  // logged by the status request itself, such as a timeout, are therefore not in the tail.
  DiagnosticsFacts facts = localDiagnosticsFacts(prefs, sources);
  const PipeClient pipe(sources.pipe);
  nlohmann::ordered_json request;
  request["op"] = "status";
  std::optional<nlohmann::ordered_json> status =
      co_await pipe.request(std::move(request), sources.statusLimit);
  facts.serviceStatus = std::move(status);
  co_return QString::fromStdString(diagnosticsReport(facts));
}

}  // namespace orvu
