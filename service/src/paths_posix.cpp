#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "paths_log.h"

namespace orvusvc {

std::string dataDir() {
  const char* dir = std::getenv("ORVU_DATA_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/var/lib/OrvuVPN";
}

std::string xrayProgramName() { return "xray"; }
std::string tun2socksProgramName() { return "tun2socks"; }

Result<std::string> programPath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error(std::string("could not find the program path: ") + strerror(errno));
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::tm localTime(std::time_t when) {
  std::tm t{};
  localtime_r(&when, &t);
  return t;
}

}  // namespace orvusvc
