/*
 * Runs coreVersionFromOutput and unsupportedByCore over tables of cases. The first turns what a
 * core program prints into a comparable version or nothing, and the second takes an outbound
 * document with such a version and gives a refusal message or nullopt. The second table depends on
 * the first function, because each of its versions is parsed from "Xray " plus the number in the
 * row. An empty expectation means no version in one table and no refusal in the other.
 */
#include "core_version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvusvc {
namespace {

using Json = nlohmann::ordered_json;

TEST(CoreVersion, OnlyAnXrayFirstLineGivesAVersion) {
  struct Case {
    std::string output;
    std::string version;  // empty: none
  };
  // The accepted rows put three plain numbers right after "Xray " at the very start of the output,
  // followed by a space or the end of the text. The refused rows each break one part of that:
  // another name or case, two or four numbers, a prefix, a minus sign, an oversized number, or a
  // first line that is something else.
  for (const Case& c : std::vector<Case>{
           {"Xray 26.7.28 (Xray, Penetrates Everything.) Custom (go1.25.1 linux/amd64)\n"
            "A unified platform for anti-censorship.",
            "26.7.28"},
           {"Xray 1.8.24 (Xray, Penetrates Everything.) 1f2e3d4 (go1.22.5 windows/amd64)\r\nA…",
            "1.8.24"},
           {"Xray 25.1.1", "25.1.1"},
           {"V2Ray 5.22.0 (V2Fly, a community-driven edition of V2Ray.) Custom", ""},
           {"", ""},
           {"xray 26.7.28", ""},
           {"Xray 26.7", ""},
           {"Xray 26.7.28.1 (x)", ""},
           {"Xray v26.7.28", ""},
           {"Xray 26.-7.28", ""},
           {"Xray 99999999999.1.1", ""},
           {"line one\nXray 26.7.28", ""},
       }) {
    SCOPED_TRACE(c.output);
    const auto v = coreVersionFromOutput(c.output);
    EXPECT_EQ(v ? v->text() : std::string(), c.version);
  }
  // Parts compare as numbers: 9 is below 12, while as text "24.9.30" would sort after "24.12.15".
  EXPECT_LT(*coreVersionFromOutput("Xray 24.9.30"), *coreVersionFromOutput("Xray 24.12.15"));
}

// A proxy outbound with the given stream settings and, for Shadowsocks, method.
Json document(const Json& stream, const std::string& method = "") {
  Json proxy = {{"tag", "proxy"}, {"streamSettings", stream}};
  if (method.empty()) {
    proxy["protocol"] = "vless";
  } else {
    proxy["protocol"] = "shadowsocks";
    // Json::array keeps the single server wrapped in a list, where bare braces could be read as an
    // object.
    proxy["settings"] = {{"servers", Json::array({{{"address", "h"}, {"method", method}}})}};
  }
  // The proxy comes second, so looking at the first outbound alone would miss it.
  return {{"outbounds", Json::array({{{"tag", "direct"}, {"protocol", "freedom"}}, proxy})}};
}

// Each removal at the release that made it (read in the core's own history),
// the release before it, and the spellings the core reads the same.
TEST(CoreVersion, WhatEachReleaseNoLongerReads) {
  const Json h2 = {{"network", "h2"}};
  const Json kcpHeader = {{"network", "kcp"},
                          {"kcpSettings", {{"mtu", 1350}, {"header", {{"type", "none"}}}}}};
  const Json kcpSeed = {{"network", "mkcp"}, {"kcpSettings", {{"seed", "s"}}}};
  // mKCP without header or seed stays readable, so the refusal must come from those two keys and
  // not from the transport.
  const Json kcpBare = {{"network", "kcp"}, {"kcpSettings", {{"mtu", 1350}}}};
  const Json tcp = {{"network", "tcp"}};
  struct Case {
    Json doc;
    const char* version;
    std::string refused;  // what the message names; empty: read
  };
  for (const Case& c : std::vector<Case>{
           {document(h2), "24.12.15", "the h2 transport"},
           {document(h2), "24.11.30", ""},
           {document({{"Network", "HTTP"}}), "26.7.28", "the http transport"},
           {document({{"network", "quic"}}), "24.9.7", "the quic transport"},
           {document({{"network", "quic"}}), "24.8.31", ""},
           {document(kcpHeader), "26.1.31", "an mKCP header"},
           {document(kcpSeed), "26.1.31", "an mKCP seed"},
           {document(kcpHeader), "25.12.8", ""},
           {document(kcpBare), "26.7.28", ""},
           {document(tcp, "none"), "26.7.11", "the Shadowsocks cipher none"},
           {document(tcp, "Plain"), "26.7.28", "the Shadowsocks cipher plain"},
           {document(tcp, "none"), "26.6.27", ""},
           {document(tcp, "aes-128-cfb"), "1.4.5", "the Shadowsocks cipher aes-128-cfb"},
           {document(tcp, "aes-256-cfb"), "1.4.4", ""},
           {document(tcp, "rc4-md5"), "1.8.24", "the Shadowsocks cipher rc4-md5"},
           {document(tcp, "chacha20-ietf-poly1305"), "26.7.28", ""},
           {document(tcp, "2022-blake3-aes-128-gcm"), "26.7.28", ""},
           {document({{"network", "xhttp"}}), "26.7.28", ""},
       }) {
    SCOPED_TRACE(c.doc.dump() + " on " + c.version);
    const auto v = coreVersionFromOutput(std::string("Xray ") + c.version);
    ASSERT_TRUE(v);
    const auto fault = unsupportedByCore(c.doc, *v);
    if (c.refused.empty()) {
      EXPECT_EQ(fault, std::nullopt);
    } else {
      EXPECT_EQ(fault, "This server uses " + c.refused + ", which this Xray core (v" + c.version +
                           ") no longer supports");
    }
  }
}

}  // namespace
}  // namespace orvusvc
