#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace orvusvc {

// The service's own files: the log, its older generation, the Xray config.
// Windows: the machine's ProgramData folder + "\OrvuVPN". Linux:
// /var/lib/OrvuVPN. Either: ORVU_DATA_DIR when set.
std::string dataDir();

// Makes dataDir() the service's own before anything is written there, so
// that nothing another account left in it is read or written through.
// Windows: owner SYSTEM, a protected DACL of SYSTEM and Administrators only;
// a directory that is anything else (another owner, access for anybody
// else, a reparse point) is renamed aside and made anew. Linux: owned by the
// service (root), mode 0700, entries of other users removed; a link, or a
// directory of another user that cannot be taken over safely, is refused
// with the reason.
std::optional<Error> prepareDataDir();

// Where "xray.exe" ("xray" on Linux) and tun2socks lie: on Windows only the
// "xray" folder beside the program; on Linux that folder, the program's own
// folder, or "../xray", in that order.
Result<std::string> binaryDir();

// binaryDir's folders relative to the program directory, in order ("" is the
// program directory itself).
std::vector<std::string> binaryDirCandidates();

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
