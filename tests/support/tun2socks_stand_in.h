// The tests' tun2socks, tun2socks_stand_in.py beside this header: one script
// for the app's and the service's tests and the benchmarks, which install its
// text as the program "tun2socks" (some with a gate in front of it).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace orvu::test {

// The script's text. A build without it would install an empty program whose
// failure says nothing of the cause: stop at once instead.
inline std::string tun2socksStandIn() {
  std::ifstream in(ORVU_TUN2SOCKS_STAND_IN, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in || text.str().empty()) {
    std::fprintf(stderr, "cannot read the tun2socks stand-in %s\n", ORVU_TUN2SOCKS_STAND_IN);
    std::abort();
  }
  return text.str();
}

// What the stand-in installed as `dir`/tun2socks does with the packets that
// reach its device: "relay-tcp" (carries TCP through Debian's redsocks),
// "answer-dns" (answers name queries), or "" (drops them). True on success.
inline bool setTun2socksStandInMode(const std::string& dir, const std::string& mode) {
  const std::string path = dir + "/tun2socks.mode";
  if (mode.empty()) return std::remove(path.c_str()) == 0 || !std::ifstream(path);
  std::ofstream out(path, std::ios::trunc);
  out << mode << "\n";
  return static_cast<bool>(out.flush());
}

}  // namespace orvu::test
