// orvuctl: the app's logic from a terminal, for people and scripts.
#ifndef _WIN32
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "platform/ipv4_resolver.h"
#include "services/key_parser.h"
#include "services/share_link_converter.h"
#include "services/windows_xray_config.h"

namespace {

using orvu::VpnServer;
using Json = nlohmann::ordered_json;

constexpr const char* kUsage =
    "usage: orvuctl parse TEXT | parse-body FILE|- | xray-config LINK | windows-config FILE|- | "
    "status | stats | disconnect";

int fail(const std::string& message) {
  std::cerr << "error: " << message << "\n";
  return 1;
}

void printJson(const Json& j) {
  std::cout << j.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
}

Json serverJson(const VpnServer& s) {
  return Json{{"id", s.id},     {"name", s.name},
              {"flag", s.flag}, {"protocol", orvu::name(s.protocol)},
              {"host", s.host}, {"port", s.port},
              {"link", s.link}, {"latencyMs", s.latencyMs ? Json(*s.latencyMs) : Json(nullptr)}};
}

Json serversJson(const std::vector<VpnServer>& servers) {
  Json list = Json::array();
  for (const auto& s : servers) list.push_back(serverJson(s));
  return list;
}

// The whole of FILE, or of standard input for "-".
std::optional<std::string> readInput(const std::string& path) {
  if (path == "-") {
    return std::string(std::istreambuf_iterator<char>(std::cin), {});
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

int cmdParse(const std::string& text) {
  const auto parsed = orvu::KeyParser::parse(text);
  if (!parsed) return fail("could not read that key");
  printJson(Json{{"kind", orvu::name(parsed->kind)},
                 {"protocol", orvu::name(parsed->protocol)},
                 {"name", parsed->name},
                 {"needsResolve", parsed->needsResolve},
                 {"servers", serversJson(parsed->servers)}});
  return 0;
}

int cmdParseBody(const std::string& path) {
  const auto body = readInput(path);
  if (!body) return fail("could not read " + path);
  printJson(Json{{"servers", serversJson(orvu::KeyParser::parseSubscriptionBody(*body))}});
  return 0;
}

int cmdXrayConfig(const std::string& link) {
  const auto result = orvu::shareLinkToXrayConfig(link);
  if (!result.ok()) return fail(result.error);
  std::cout << result.config << "\n";
  return 0;
}

int cmdWindowsConfig(const std::string& path) {
  const auto text = readInput(path);
  if (!text) return fail("could not read " + path);
  const auto pinned = orvu::pinServerIp(*text, orvu::resolveIpv4);
  std::cout << orvu::prepareWindowsConfig(pinned.config, pinned.serverIp) << "\n";
  std::cerr << "serverIp: " << pinned.serverIp.value_or("none") << "\n";
  return 0;
}

#ifdef _WIN32

int cmdAsk(const std::string&) { return fail("not available on this platform yet"); }

#else

// One raw request line to the service's socket and its answer line; the full
// pipe client comes with the app's engine.
int cmdAsk(const std::string& op) {
  const char* env = std::getenv("ORVU_PIPE");
  const std::string path = env != nullptr && *env != '\0' ? env : "/run/orvuvpn/OrvuVPN.v1";
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return fail("socket path too long: " + path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::string reason = std::strerror(errno);
    if (fd >= 0) close(fd);
    return fail("could not reach the service at " + path + ": " + reason);
  }
  const std::string request = Json{{"op", op}}.dump() + "\n";
  std::string answer;
  bool complete = false;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    // A disconnect waits for the teardown; a minute is far beyond that.
    for (char buf[4096]; !complete;) {
      pollfd p{fd, POLLIN, 0};
      int ready = poll(&p, 1, 60000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
      complete = answer.find('\n') != std::string::npos;
    }
  }
  close(fd);
  if (!complete) return fail("no answer from the service at " + path);
  std::cout << answer.substr(0, answer.find('\n')) << "\n";
  return 0;
}

#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail(kUsage);
  const std::string cmd = argv[1];
  const bool hasArg = argc == 3;
  if (cmd == "parse" && hasArg) return cmdParse(argv[2]);
  if (cmd == "parse-body" && hasArg) return cmdParseBody(argv[2]);
  if (cmd == "xray-config" && hasArg) return cmdXrayConfig(argv[2]);
  if (cmd == "windows-config" && hasArg) return cmdWindowsConfig(argv[2]);
  if ((cmd == "status" || cmd == "stats" || cmd == "disconnect") && argc == 2) return cmdAsk(cmd);
  return fail(kUsage);
}
