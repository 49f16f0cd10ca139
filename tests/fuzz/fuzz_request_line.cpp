// The service's control protocol: request lines decoded and dispatched to a
// tunnel whose outside world is fake. The network layer and the command runner
// do nothing, and there are no programs to start, so a connect goes as far as
// the checks and the first start-up step and fails there. Each input is a
// conversation of lines on one fresh tunnel.
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "server.h"
#include "tunnel.h"

namespace {

using namespace orvusvc;

class InertNet : public NetConfig {
 public:
  bool setAdapterAddress() override { return false; }
  void cleanupSweep() override {}
  std::string readDefaultGateway() override { return "192.0.2.1"; }
  std::pair<int64_t, int64_t> readAdapterBytes() override { return {0, 0}; }
  std::string leakProbe() override { return ""; }
  std::vector<std::string> localAddresses() override { return {}; }

 private:
  bool addHostRoute(const std::string&, const std::string&) override { return true; }
  bool setAdapterMetric() override { return true; }
  bool setAdapterDns() override { return true; }
  bool addHalfDefault(const std::string&) override { return false; }
  void deleteHalfDefaults() override {}
  void deleteHostRoute(const std::string&, const std::string&) override {}
  std::string applyIPv6Block() override { return ""; }
};

class InertRunner : public CommandRunner {
 public:
  CommandOutcome run(const std::string&, const std::vector<std::string>&,
                     const std::vector<std::string>&) override {
    return {};
  }
  std::string runOut(const std::string&, const std::vector<std::string>&) override { return ""; }
};

void checkAnswer(std::string_view line, std::string_view answer) {
  ORVU_FUZZ_CHECK(!answer.empty() && answer.back() == '\n', line);
  ORVU_FUZZ_CHECK(answer.find('\n') == answer.size() - 1, answer);
  const auto doc = nlohmann::json::parse(answer, nullptr, false);
  ORVU_FUZZ_CHECK(doc.is_object() && doc.contains("ok") && doc["ok"].is_boolean(), answer);
  ORVU_FUZZ_CHECK(doc.contains("version") && doc.contains("state"), answer);
  const std::string state = doc["state"];
  // Without the programs nothing can come up.
  ORVU_FUZZ_CHECK(state == "idle" || state == "error", answer);
  ORVU_FUZZ_CHECK(!doc.contains("rxBytes") && !doc.contains("txBytes"), answer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The service log goes below a path that can never be a folder, so no file
  // is written.
  setenv("ORVU_DATA_DIR", "/dev/null/orvu-fuzz", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InertNet net;
  InertRunner runner;
  Tunnel::Options options;
  options.binaryDir = []() -> Result<std::string> { return Error("xray not found"); };
  options.dataDir = "/dev/null/orvu-fuzz";
  const auto tunnel = Tunnel::create(net, runner, options);

  std::string_view rest = orvufuzz::asText(data, size);
  while (!rest.empty()) {
    std::string_view line = orvufuzz::takeLine(rest);
    // As the connection's reader hands lines over.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) continue;
    const std::string answer = handleRequestLine(*tunnel, line);
    checkAnswer(line, answer);
  }
  tunnel->Shutdown();
  return 0;
}
