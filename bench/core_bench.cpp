// Speed of the app's pure logic: subscription bodies, link conversion and the
// tunnel preparation. Run by hand: build/dev/bench/orvu_core_bench
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/lang_tables.h"
#include "core/myanmar_breaks.h"
#include "core/key_parser.h"
#include "core/share_link_converter.h"
#include "core/tunnel_config.h"
#include "core/base64.h"

namespace {

// Encoded once at start-up, so building a body only appends the finished text.
const std::string kSsUser = orvu::base64Encode("chacha20-ietf-poly1305:benchmark-secret");

// A realistic mix: vless over ws/grpc/reality and ss, with remarks that hit
// the flag tables at different depths.
std::string makeBody(int links) {
  // Links differ in the number i, which sits in the id or the remark, so no two lines of a body
  // are equal even where hosts repeat.
  std::string body;
  for (int i = 0; i < links; ++i) {
    // The two remainders come round together every 1000 links: i = 3 and i = 1003 both give
    // 198.51.3.3.
    const std::string host = "198.51." + std::to_string(i % 250) + "." + std::to_string(i % 200);
    // The four shapes take turns, so a body of 1000 links holds 250 of each.
    switch (i % 4) {
      case 0:
        body += "vless://6f1c2a3e-1b2c-4d5e-8f90-" + std::to_string(100000 + i) + "@" + host +
                ":443?type=ws&security=tls&path=%2Fws&host=cdn.example.com#Tokyo%20" +
                std::to_string(i);
        break;
      case 1:
        body += "vless://6f1c2a3e-1b2c-4d5e-8f90-aaaaaaaaaaaa@" + host +
                ":8443?type=grpc&serviceName=svc&security=reality&pbk=abc&sid=01&fp=chrome#" +
                "Frankfurt-" + std::to_string(i);
        break;
      case 2:
        body += "ss://" + kSsUser + "@" + host + ":8388#Server%20" + std::to_string(i);
        break;
      default:
        body += "vless://id-" + std::to_string(i) + "@" + host + ":2053#Paris";
        break;
    }
    // The last link gets its newline too, so a body of n links has exactly n newlines.
    body += "\n";
  }
  return body;
}

// The argument is the number of links. The body is built before the loop, so the time covers the
// parse and the release of the returned servers, not makeBody().
void BM_ParseSubscriptionBodyPlain(benchmark::State& state) {
  const std::string body = makeBody(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(orvu::KeyParser::parseSubscriptionBody(body));
  // Complexity() needs this N to fit a growth curve across the three sizes.
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ParseSubscriptionBodyPlain)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// The whole body is encoded before the loop, so each iteration pays for decoding and parsing.
void BM_ParseSubscriptionBodyBase64(benchmark::State& state) {
  const std::string body = orvu::base64Encode(makeBody(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(orvu::KeyParser::parseSubscriptionBody(body));
  state.SetComplexityN(state.range(0));
  // Counts the encoded bytes, about 4/3 of the plain ones. To compare with the plain benchmark,
  // use the times at equal link counts rather than the byte rates.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ParseSubscriptionBodyBase64)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// Baseline for the parsers: cutting the same body into lines, nothing more.
void BM_SplitLines(benchmark::State& state) {
  const std::string body = makeBody(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A fresh vector in each iteration, so its growth from empty is part of the baseline.
    std::vector<std::string_view> lines;
    std::string_view rest(body);
    // The views point into the body and copy no characters. For "ab\ncd\n" the first newline is at
    // 2: "ab" is stored and three characters are dropped, which leaves "cd\n".
    for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
      lines.push_back(rest.substr(0, nl));
    }
    // Takes a last line without a newline. Bodies from makeBody() end in one, so nothing is left
    // over here.
    if (!rest.empty()) lines.push_back(rest);
    // Exposing the pointer and then clobbering memory makes the stored views count as used;
    // otherwise the compiler could drop the writes.
    benchmark::DoNotOptimize(lines.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SplitLines)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The benchmark argument indexes this array, so the DenseRange(0, 2) calls below must follow its
// length. The hosts are literal addresses because the resolvers below return nothing.
const char* kLinks[] = {
    "vless://6f1c2a3e-1b2c-4d5e-8f90-123456789abc@198.51.100.7:443?type=ws&security=tls&"
    "path=%2Fws%3Fed%3D2048&host=cdn.example.com&sni=cdn.example.com&fp=chrome&alpn=h2,http/1.1"
    "#Tokyo",
    "vless://6f1c2a3e-1b2c-4d5e-8f90-123456789abc@198.51.100.7:443?type=tcp&security=reality&"
    "sni=www.example.com&fp=chrome&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=6ba85179e3"
    "&flow=xtls-rprx-vision#Reality",
    "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpiZW5jaG1hcmstc2VjcmV0@198.51.100.8:8388#SS",
};

// One run per link, so the cost of ws with tls, reality and ss shows up separately.
void BM_ShareLinkToXrayConfig(benchmark::State& state) {
  const char* link = kLinks[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(orvu::shareLinkToXrayConfig(link));
}
BENCHMARK(BM_ShareLinkToXrayConfig)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// Conversion, pinning (literal address, so no resolver) and preparation: the
// pure work of one connect.
void BM_ConvertPinPrepare(benchmark::State& state) {
  const char* link = kLinks[state.range(0)];
  // Satisfies the resolver parameter without touching the network. A link with a host name would
  // get an empty address list from it, and the run would no longer measure the usual path.
  const orvu::Ipv4Resolver noDns = [](const std::string&, std::chrono::milliseconds) {
    return std::vector<std::string>{};
  };
  for (auto _ : state) {
    const auto base = orvu::shareLinkToXrayConfig(link);
    // Each step hands its configuration to the next as text. Pinning comes before preparation
    // because it supplies the server address that preparation takes.
    const auto pinned = orvu::pinServerIp(base.config, noDns);
    benchmark::DoNotOptimize(orvu::prepareTunnelConfig(pinned.config, pinned.serverIp));
  }
}
BENCHMARK(BM_ConvertPinPrepare)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// The same work chained on one document in memory: one encoding in all.
void BM_ConvertPinPrepareInMemory(benchmark::State& state) {
  const char* link = kLinks[state.range(0)];
  const orvu::Ipv4Resolver noDns = [](const std::string&, std::chrono::milliseconds) {
    return std::vector<std::string>{};
  };
  for (auto _ : state) {
    // Made anew in each iteration because the two calls below change it in place; a reused
    // document would already be pinned and prepared.
    auto doc = orvu::shareLinkToXrayDocument(link).document;
    const auto pinned = orvu::pinServerIpInDocument(doc, noDns);
    orvu::prepareTunnelDocument(doc, pinned.serverIp);
    // The dump stays inside the timed loop so that this variant also ends in text, like the one it
    // is compared with.
    benchmark::DoNotOptimize(doc.dump(2));
  }
}
BENCHMARK(BM_ConvertPinPrepareInMemory)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// What a connect runs: the conversion's text, then pinning and preparation in
// one pass over it.
void BM_ConnectPreparation(benchmark::State& state) {
  const char* link = kLinks[state.range(0)];
  const orvu::Ipv4Resolver noDns = [](const std::string&, std::chrono::milliseconds) {
    return std::vector<std::string>{};
  };
  for (auto _ : state) {
    const auto base = orvu::shareLinkToXrayConfig(link);
    // Takes the resolver but no server address: the address found by pinning stays inside the
    // call.
    benchmark::DoNotOptimize(orvu::pinAndPrepareTunnelConfig(base.config, noDns));
  }
}
BENCHMARK(BM_ConnectPreparation)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// Baseline for a connect's pure work: parsing and dumping the document it yields.
void BM_JsonParseDumpPrepared(benchmark::State& state) {
  const orvu::Ipv4Resolver noDns = [](const std::string&, std::chrono::milliseconds) {
    return std::vector<std::string>{};
  };
  // Conversion, pinning and preparation run once, outside the loop; only their final text is
  // parsed and dumped again.
  const auto pinned =
      orvu::pinServerIp(orvu::shareLinkToXrayConfig(kLinks[state.range(0)]).config, noDns);
  const std::string prepared = orvu::prepareTunnelConfig(pinned.config, pinned.serverIp);
  // The ordered type keeps the keys in document order, and the indent of 2 matches the dump of the
  // in-memory benchmark.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(prepared).dump(2));
}
BENCHMARK(BM_JsonParseDumpPrepared)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_PrepareTunnelConfig(benchmark::State& state) {
  // Converted once and only for the first link, so the loop times preparation by itself.
  const std::string config = orvu::shareLinkToXrayConfig(kLinks[0]).config;
  for (auto _ : state) {
    // Stands for the address pinning would return, so it has to stay equal to the host of
    // kLinks[0].
    benchmark::DoNotOptimize(orvu::prepareTunnelConfig(config, std::string("198.51.100.7")));
  }
}
BENCHMARK(BM_PrepareTunnelConfig)->Unit(benchmark::kMicrosecond);

// The syllable marks of the whole Burmese table, as the app makes them once
// at its first Burmese text.
void BM_MyanmarBreaksWholeTable(benchmark::State& state) {
  // Adding up the sizes uses every result, so no call can be optimised away.
  for (auto _ : state) {
    size_t bytes = 0;
    for (const auto& entry : orvu::burmeseTable())
      bytes += orvu::withMyanmarBreaks(entry.text).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_MyanmarBreaksWholeTable)->Unit(benchmark::kMicrosecond);

}  // namespace
