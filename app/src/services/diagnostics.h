// Gathers what the diagnostics report holds: asks the service for its status,
// reads the settings from the store and the end of the app log.
#pragma once

#include <QCoroTask>
#include <QString>
#include <chrono>

#include "platform/preferences.h"
#include "core/diagnostics_report.h"
#include "pipe/service_pipe.h"

namespace orvu {

struct DiagnosticsSources {
  ServicePipe::ExchangeOptions pipe;
  std::chrono::milliseconds statusLimit{5000};
  // Empty: the app's own, AppLog::defaultDirectory().
  QString logDirectory;
  int logLines = 200;
};

// What the log says first: the app's and Qt's versions, the OS and the language.
QString startupLine(const QString& language);

// The facts of this machine and store, without the service's answer.
DiagnosticsFacts localDiagnosticsFacts(const Preferences& prefs, const DiagnosticsSources& sources);

// The whole report; a service that does not answer is a line of it, not a failure.
QCoro::Task<QString> collectDiagnostics(const Preferences& prefs, DiagnosticsSources sources = {});

}  // namespace orvu
