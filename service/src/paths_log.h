#pragma once

#include <ctime>
#include <string>

#include "error.h"

namespace orvusvc {

// The service's own files: the log, its older generation, the Xray config.
// Windows: the machine's ProgramData folder + "\OrvuVPN". Linux:
// /var/lib/OrvuVPN. Either: ORVU_DATA_DIR when set.
std::string dataDir();

// Where "xray.exe" ("xray" on Linux) and tun2socks lie: the "xray" folder
// beside the program, the program's own folder, or "../xray", in that order.
Result<std::string> binaryDir();

// binaryDir's search, starting from the program directory `programDir`.
Result<std::string> binaryDirFrom(const std::string& programDir);

// The core's and tun2socks' file names on this platform.
std::string xrayProgramName();       // "xray.exe" / "xray"
std::string tun2socksProgramName();  // "tun2socks.exe" / "tun2socks"

// Debug mode echoes every log line to standard output.
void setDebugLogging(bool on);
bool debugLogging();

inline constexpr long long kLogRotateBytes = 2097152;

// One line into "service.log": "YYYY-MM-DD HH:MM:SS  message". Never fails.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The full path of the running program file (UTF-8).
Result<std::string> programPath();

// `when` as local wall-clock time.
std::tm localTime(std::time_t when);

// `text` in double quotes with backslash escapes (the "%q" form).
std::string quote(const std::string& text);

}  // namespace orvusvc
