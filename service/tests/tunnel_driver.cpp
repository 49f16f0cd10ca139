// Stands in for the service process in crash tests:
//   connect BINDIR DATADIR SERVER  brings the tunnel up, says "connected" and
//                                  waits to be killed
//   start DATADIR                  does what a service start does to the network
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "netconfig.h"
#include "netns_scenario.h"
#include "sysrun.h"
#include "tunnel.h"

using namespace orvusvc;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  SystemRunner runner;
  if (mode == "start" && argc == 3) {
    makeLinuxNetConfig(runner, argv[2])->cleanupSweep();
    std::printf("swept\n");
    return 0;
  }
  if (mode != "connect" || argc != 5) {
    std::fprintf(stderr, "usage: %s connect BINDIR DATADIR SERVER | start DATADIR\n", argv[0]);
    return 2;
  }
  std::unique_ptr<NetConfig> net = makeLinuxNetConfig(runner, argv[3]);
  Tunnel::Options options;
  const std::string bin = argv[2];
  options.binaryDir = [bin]() -> Result<std::string> { return bin; };
  options.dataDir = argv[3];
  auto tunnel = Tunnel::create(*net, runner, options);
  if (auto err = tunnel->Connect(netns::kCoreConfig, argv[4], "driver")) {
    std::printf("failed: %s\n", err->message().c_str());
    return 1;
  }
  std::printf("connected\n");
  std::fflush(stdout);
  // Bounded, in case nobody kills it.
  std::this_thread::sleep_for(std::chrono::seconds(120));
  return 0;
}
