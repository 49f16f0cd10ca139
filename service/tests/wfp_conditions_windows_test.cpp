// The engine's form of every filter we add, read without an engine (so under
// Wine too): each layer and condition key as Microsoft documents it, and only
// conditions that the layer's data fields have, since the engine refuses a
// filter with any other and a kill switch would then never go in.
#include "wfp_conditions_windows.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

namespace orvusvc {
namespace {

// Renders a GUID as lowercase hex in the usual 8-4-4-4-12 grouping, the spelling the tables below
// use, so keys can be compared as strings. The first two bytes of Data4 form the fourth group and
// the other six the fifth. The result is 36 characters and a terminator, which fits the 40-byte
// buffer.
std::string text(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

// The documented keys, spelled here apart from the code under test.
const std::map<WfpLayer, std::string> kLayers = {
    {WfpLayer::ConnectV4, "c38d57d1-05a7-4c33-904f-7fbceee60e82"},
    {WfpLayer::ConnectV6, "4a72393b-319f-44bc-84c3-ba54dcb3b6b4"},
    {WfpLayer::RecvAcceptV4, "e1cd9fe7-f4b5-4273-96c0-592e487b8650"},
    {WfpLayer::RecvAcceptV6, "a3b42c97-9f04-4672-b87e-cee9c483257f"},
    {WfpLayer::ForwardV4, "a82acc24-4ee1-4ee1-b465-fd1d25cb10a4"},
    {WfpLayer::ForwardV6, "7b964818-19c7-493a-b71f-832c3684d28c"},
};
// Keyed by GUID text, the other way round from kLayers, because the test starts from a key found
// in a condition and needs its name. The table's size is also the number of names the first test
// must have seen by its end.
const std::map<std::string, std::string> kFields = {
    {"632ce23b-5167-435c-86d7-e903684aa80c", "FLAGS"},
    {"4cd62a49-59c3-4969-b7f3-bda5d32890a4", "IP_LOCAL_INTERFACE"},
    {"b235ae9a-1d64-49b8-a44c-5ff3d9095045", "IP_REMOTE_ADDRESS"},
    {"3971ef2b-623e-4f9a-8cb1-6e79b806b9a7", "IP_PROTOCOL"},
    {"c35a604d-d22b-4e1a-91b4-68f674ee674b", "IP_REMOTE_PORT"},
    {"0c1ba1af-5765-453f-af22-a8f791ac775b", "IP_LOCAL_PORT"},
    {"1076b8a5-6323-4c5e-9810-e8d3fc9e6136", "IP_FORWARD_INTERFACE"},
    {"2d79133b-b390-45c6-8699-acaceaafed33", "IP_DESTINATION_ADDRESS"},
};
// Of those, the ones each layer's data fields include.
const std::set<std::string> kAleFields = {"FLAGS",       "IP_LOCAL_INTERFACE", "IP_REMOTE_ADDRESS",
                                          "IP_PROTOCOL", "IP_REMOTE_PORT",     "IP_LOCAL_PORT"};
// No protocol, port or remote address here: an address on a forwarding layer has to be given as
// the destination.
const std::set<std::string> kForwardFields = {"FLAGS", "IP_LOCAL_INTERFACE", "IP_FORWARD_INTERFACE",
                                              "IP_DESTINATION_ADDRESS"};

bool isForward(WfpLayer layer) {
  return layer == WfpLayer::ForwardV4 || layer == WfpLayer::ForwardV6;
}
bool isV6(WfpLayer layer) {
  return layer == WfpLayer::ConnectV6 || layer == WfpLayer::RecvAcceptV6 ||
         layer == WfpLayer::ForwardV6;
}

TEST(WfpConditions, EveryFilterNamesOnlyFieldsItsLayerHas) {
  constexpr uint64_t kTunnel = 0x1234;
  // The three differ in kill switch, adapter and LAN access so that their filters together use
  // every key in kFields.
  const BlockPolicy policies[] = {
      {.endpoints = {}, .adapterUp = true},
      {.killSwitch = true, .endpoints = {"203.0.113.7"}},
      {.killSwitch = true, .endpoints = {"203.0.113.7"}, .allowLan = true, .adapterUp = true},
  };
  std::set<std::string> seen;
  for (const BlockPolicy& policy : policies) {
    // The LUID is passed only when the policy says the adapter is up, so the second policy's
    // filters are built without one.
    for (const WfpFilter& f :
         wfpFilters(policy, policy.adapterUp ? std::optional<uint64_t>(kTunnel) : std::nullopt)) {
      SCOPED_TRACE(f.name + " on " + kLayers.at(f.layer));
      EXPECT_EQ(text(wfpLayerKey(f.layer)), kLayers.at(f.layer));
      WfpConditions c;
      wfpConditions(f, c);
      // Each term adds 0 or 1, so a filter with a remote address, a protocol and a remote port
      // must give exactly 3 conditions. A field that wfpConditions dropped would show up here as a
      // count too low.
      const size_t expected = f.loopback + f.interfaceLuid.has_value() +
                              f.forwardInterfaceLuid.has_value() + f.remote.has_value() +
                              f.protocol.has_value() + f.remotePort.has_value() +
                              f.localPort.has_value();
      ASSERT_EQ(c.count, expected);
      for (UINT32 i = 0; i < c.count; ++i) {
        const FWPM_FILTER_CONDITION0& item = c.items[i];
        const auto field = kFields.find(text(item.fieldKey));
        // Has to stop the test, since the iterator is dereferenced next.
        ASSERT_NE(field, kFields.end()) << "an undocumented key " << text(item.fieldKey);
        const std::string& name = field->second;
        seen.insert(name);
        EXPECT_EQ((isForward(f.layer) ? kForwardFields : kAleFields).count(name), 1u) << name;
        if (name == "IP_LOCAL_INTERFACE" || name == "IP_FORWARD_INTERFACE") {
          // The type is asserted before the value is read: the value is a union, and its uint64
          // member is a pointer that means something only for FWP_UINT64.
          ASSERT_EQ(item.conditionValue.type, FWP_UINT64);
          EXPECT_EQ(*item.conditionValue.uint64, kTunnel);
        }
        if (name == "IP_REMOTE_ADDRESS" || name == "IP_DESTINATION_ADDRESS") {
          EXPECT_EQ(item.conditionValue.type, isV6(f.layer) ? FWP_V6_ADDR_MASK : FWP_V4_ADDR_MASK);
        }
      }
    }
  }
  // The policies use every key, so each was checked against its layers.
  EXPECT_EQ(seen.size(), kFields.size());
}

TEST(WfpConditions, AForwardedLanRangeIsTheDestinationInHostOrder) {
  WfpFilter f;
  f.layer = WfpLayer::ForwardV4;
  f.remote = wfpSubnet("172.16.0.0/12");
  WfpConditions c;
  wfpConditions(f, c);
  ASSERT_EQ(c.count, 1u);
  EXPECT_EQ(kFields.at(text(c.items[0].fieldKey)), "IP_DESTINATION_ADDRESS");
  ASSERT_EQ(c.items[0].conditionValue.type, FWP_V4_ADDR_MASK);
  EXPECT_EQ(c.items[0].conditionValue.v4AddrMask->addr, 0xac100000u);
  EXPECT_EQ(c.items[0].conditionValue.v4AddrMask->mask, 0xfff00000u);

  f.layer = WfpLayer::ForwardV6;
  f.remote = wfpSubnet("fe80::/10");
  // The same WfpConditions is filled a second time, so wfpConditions has to start over: a count of
  // 2 would mean the IPv4 condition was still there.
  wfpConditions(f, c);
  ASSERT_EQ(c.count, 1u);
  ASSERT_EQ(c.items[0].conditionValue.type, FWP_V6_ADDR_MASK);
  // An IPv6 address is a byte array with the first byte first, so host order does not come into
  // it, and its mask is a prefix length instead of bits.
  EXPECT_EQ(c.items[0].conditionValue.v6AddrMask->addr[0], 0xfe);
  EXPECT_EQ(c.items[0].conditionValue.v6AddrMask->addr[1], 0x80);
  EXPECT_EQ(c.items[0].conditionValue.v6AddrMask->prefixLength, 10);
}

}  // namespace
}  // namespace orvusvc
