// The filtering engine through fwpuclnt. mingw-w64 declares the functions and
// structures but not the layer and condition keys nor the object flags: their
// documented values are spelled out here.

// Winsock 2 before windows.h, and windows.h before the rest.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <fwpmu.h>
#include <iphlpapi.h>
// clang-format on

#include <cstdio>
#include <string>

#include "firewall.h"
#include "native_net.h"
#include "netconfig.h"
#include "subprocess.h"
#include "wfp_conditions_windows.h"
#include "wfp_firewall.h"

namespace orvusvc {

namespace {

constexpr GUID kLayerConnectV4{
    0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerConnectV6{
    0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kLayerRecvAcceptV4{
    0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kLayerRecvAcceptV6{
    0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
constexpr GUID kLayerForwardV4{
    0xa82acc24, 0x4ee1, 0x4ee1, {0xb4, 0x65, 0xfd, 0x1d, 0x25, 0xcb, 0x10, 0xa4}};
constexpr GUID kLayerForwardV6{
    0x7b964818, 0x19c7, 0x493a, {0xb7, 0x1f, 0x83, 0x2c, 0x36, 0x84, 0xd2, 0x8c}};
// Fields a filter can test. They depend on the layer: wfpConditions uses the destination address
// at the forward layers and the remote address at the others.
constexpr GUID kConditionFlags{
    0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr GUID kConditionLocalInterface{
    0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kConditionForwardInterface{
    0x1076b8a5, 0x6323, 0x4c5e, {0x98, 0x10, 0xe8, 0xd3, 0xfc, 0x9e, 0x61, 0x36}};
constexpr GUID kConditionDestinationAddress{
    0x2d79133b, 0xb390, 0x45c6, {0x86, 0x99, 0xac, 0xac, 0xea, 0xaf, 0xed, 0x33}};
constexpr GUID kConditionRemoteAddress{
    0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID kConditionProtocol{
    0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
constexpr GUID kConditionRemotePort{
    0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kConditionLocalPort{
    0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};

// Objects added in a dynamic session vanish when the session closes or its process dies.
// Persistent ones stay until they are deleted, across restarts too.
constexpr UINT32 kSessionFlagDynamic = 0x1;
constexpr UINT32 kProviderFlagPersistent = 0x1;
constexpr UINT16 kSublayerFlagPersistent = 0x1;
constexpr UINT32 kFilterFlagPersistent = 0x1;
// Ahead of other sublayers, so our blocks are decided before their permits.
constexpr UINT16 kSublayerWeight = 0xffff;
// How long a call may wait for another session's transaction, here five seconds, before it fails.
constexpr UINT32 kTransactionWaitMs = 5000;
constexpr UINT32 kEnumPage = 256;

// Writable arrays, because the display name fields take a non-const wchar_t pointer.
wchar_t kProviderName[] = L"Orvu VPN";
wchar_t kDescription[] = L"Orvu VPN kill switch and DNS guard";

GUID toGuid(const WfpKey& key) {
  GUID g{key.data1, key.data2, key.data3, {}};
  for (int i = 0; i < 8; ++i) g.Data4[i] = key.data4[i];
  return g;
}

}  // namespace

const GUID& wfpLayerKey(WfpLayer layer) {
  switch (layer) {
    case WfpLayer::ConnectV4:
      return kLayerConnectV4;
    case WfpLayer::ConnectV6:
      return kLayerConnectV6;
    case WfpLayer::RecvAcceptV4:
      return kLayerRecvAcceptV4;
    case WfpLayer::RecvAcceptV6:
      return kLayerRecvAcceptV6;
    case WfpLayer::ForwardV4:
      return kLayerForwardV4;
    case WfpLayer::ForwardV6:
      return kLayerForwardV6;
  }
  // Reached only by a value outside the enumerators, as the switch covers those.
  return kLayerConnectV4;
}

// Translates a filter's optional fields into engine conditions stored in `out`. Conditions on
// different fields must all hold, so each one narrows the match, and a filter with none of them
// matches everything at its layer. Some conditions point back into `out`, so it must stay alive
// and in place until the engine has read them.
void wfpConditions(const WfpFilter& filter, WfpConditions& out) {
  // The zero is only a filler: an interface condition is added further down only when the filter
  // names one.
  out.luid = filter.interfaceLuid.value_or(0);
  out.forwardLuid = filter.forwardInterfaceLuid.value_or(0);
  const bool forward = filter.layer == WfpLayer::ForwardV4 || filter.layer == WfpLayer::ForwardV6;
  UINT32& n = out.count;
  n = 0;
  if (filter.loopback) {
    FWPM_FILTER_CONDITION0& c = out.items[n++];
    c.fieldKey = kConditionFlags;
    c.matchType = FWP_MATCH_FLAGS_ALL_SET;
    c.conditionValue.type = FWP_UINT32;
    c.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
  }
  // The engine reads a 64-bit value through a pointer, so it points into `out`.
  auto interfaceIs = [&](const GUID& field, UINT64* luid) {
    FWPM_FILTER_CONDITION0& c = out.items[n++];
    c.fieldKey = field;
    c.matchType = FWP_MATCH_EQUAL;
    c.conditionValue.type = FWP_UINT64;
    c.conditionValue.uint64 = luid;
  };
  if (filter.interfaceLuid) interfaceIs(kConditionLocalInterface, &out.luid);
  if (filter.forwardInterfaceLuid) interfaceIs(kConditionForwardInterface, &out.forwardLuid);
  if (filter.remote) {
    FWPM_FILTER_CONDITION0& c = out.items[n++];
    // A forwarded packet has no remote end of ours, only a destination.
    c.fieldKey = forward ? kConditionDestinationAddress : kConditionRemoteAddress;
    // With an address and mask as the value, equal means inside that subnet, not the same address.
    c.matchType = FWP_MATCH_EQUAL;
    if (filter.remote->v6) {
      // IPv6 goes in as 16 bytes in network order with a prefix length, while IPv4 goes in as one
      // host-order number with a mask, so that /24 becomes 255.255.255.0.
      for (int i = 0; i < 16; ++i) out.v6.addr[i] = filter.remote->address[i];
      out.v6.prefixLength = filter.remote->prefix;
      c.conditionValue.type = FWP_V6_ADDR_MASK;
      c.conditionValue.v6AddrMask = &out.v6;
    } else {
      out.v4.addr = wfpV4Address(*filter.remote);
      out.v4.mask = wfpV4Mask(filter.remote->prefix);
      c.conditionValue.type = FWP_V4_ADDR_MASK;
      c.conditionValue.v4AddrMask = &out.v4;
    }
  }
  if (filter.protocol) {
    FWPM_FILTER_CONDITION0& c = out.items[n++];
    c.fieldKey = kConditionProtocol;
    c.matchType = FWP_MATCH_EQUAL;
    c.conditionValue.type = FWP_UINT8;
    c.conditionValue.uint8 = static_cast<UINT8>(*filter.protocol);
  }
  // Ports are in host byte order, so 53 is stored as 53 without swapping. Local and remote ports
  // are separate fields, and a filter with both needs both to match.
  for (auto [port, field] : {std::pair{filter.remotePort, &kConditionRemotePort},
                             std::pair{filter.localPort, &kConditionLocalPort}}) {
    if (!port) continue;
    FWPM_FILTER_CONDITION0& c = out.items[n++];
    c.fieldKey = *field;
    c.matchType = FWP_MATCH_EQUAL;
    c.conditionValue.type = FWP_UINT16;
    c.conditionValue.uint16 = *port;
  }
}

namespace {

// Turns a result code into an optional error, so that callers can return it directly. The hex form
// is kept beside the text: code 5 reads 0x00000005, which with its terminator fits the
// 16-character buffer.
std::optional<Error> failure(const char* call, DWORD code) {
  if (code == ERROR_SUCCESS) return std::nullopt;
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(code));
  return Error(std::string(call) + ": " + windowsErrorText(code) + " (" + hex + ")");
}

// Deleting what is already gone is what the sweep after a clean stop does.
std::optional<Error> unlessMissing(const char* call, DWORD code, HRESULT missing) {
  // HRESULT is signed and the calls return DWORD, so the cast makes the two comparable bit for
  // bit.
  return code == static_cast<DWORD>(missing) ? std::nullopt : failure(call, code);
}

// One open engine session, which owns its handle. Changes meant to take effect together go between
// begin and commit, or are dropped with abort. Copying is disabled because two owners would close
// the same handle twice.
class FwpSession : public WfpSession {
 public:
  explicit FwpSession(HANDLE engine) : m_engine(engine) {}
  // Closing also aborts a transaction still open and, for a dynamic session, removes the objects
  // it added.
  ~FwpSession() override { FwpmEngineClose0(m_engine); }
  FwpSession(const FwpSession&) = delete;
  FwpSession& operator=(const FwpSession&) = delete;

  std::optional<Error> begin() override {
    // The flag 0 asks for a read-write transaction.
    return failure("FwpmTransactionBegin0", FwpmTransactionBegin0(m_engine, 0));
  }
  std::optional<Error> commit() override {
    return failure("FwpmTransactionCommit0", FwpmTransactionCommit0(m_engine));
  }
  void abort() override { FwpmTransactionAbort0(m_engine); }

  // The provider has to be added before the sublayer and filters that name it. Adding a key that
  // already exists is an error, so an earlier set must be deleted first. A persistent sublayer or
  // filter needs a persistent provider, so the flags have to agree.
  std::optional<Error> addProvider(const WfpKey& provider, bool persistent) override {
    FWPM_PROVIDER0 p{};
    p.providerKey = toGuid(provider);
    p.displayData.name = kProviderName;
    p.displayData.description = kDescription;
    p.flags = persistent ? kProviderFlagPersistent : 0;
    return failure("FwpmProviderAdd0", FwpmProviderAdd0(m_engine, &p, nullptr));
  }

  std::optional<Error> addSublayer(const WfpKey& sublayer, const WfpKey& provider,
                                   bool persistent) override {
    // A named local because the structure holds a pointer to it, which must stay valid through the
    // call.
    GUID providerKey = toGuid(provider);
    FWPM_SUBLAYER0 s{};
    s.subLayerKey = toGuid(sublayer);
    s.displayData.name = kProviderName;
    s.displayData.description = kDescription;
    s.flags = persistent ? kSublayerFlagPersistent : 0;
    s.providerKey = &providerKey;
    s.weight = kSublayerWeight;
    return failure("FwpmSubLayerAdd0", FwpmSubLayerAdd0(m_engine, &s, nullptr));
  }

  std::optional<Error> addFilter(const WfpFilter& filter, const WfpKey& provider,
                                 const WfpKey& sublayer) override {
    // The engine copies what the conditions point to during the call.
    WfpConditions conditions;
    wfpConditions(filter, conditions);
    // Keeps the widened text alive for the pointer taken from it below.
    std::wstring name = widen(filter.name);
    GUID providerKey = toGuid(provider);
    FWPM_FILTER0 f{};
    f.displayData.name = name.data();
    f.displayData.description = kDescription;
    f.flags = filter.persistent ? kFilterFlagPersistent : 0;
    f.providerKey = &providerKey;
    f.layerKey = wfpLayerKey(filter.layer);
    f.subLayerKey = toGuid(sublayer);
    // An 8-bit weight selects one of the ranges 0 to 15, and the engine itself orders filters
    // within a range. Higher ranges are evaluated first in the sublayer.
    f.weight.type = FWP_UINT8;
    f.weight.uint8 = filter.weight;
    f.numFilterConditions = conditions.count;
    f.filterCondition = conditions.count > 0 ? conditions.items : nullptr;
    f.action.type = filter.action == WfpAction::Permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
    // The id is not handed back; filters are found again through filtersOf when they are to be
    // deleted.
    UINT64 id = 0;
    return failure("FwpmFilterAdd0", FwpmFilterAdd0(m_engine, &f, nullptr, &id));
  }

  // Every filter is listed and checked here rather than through an enumeration
  // template, whose provider match needs a layer as well.
  Result<std::vector<uint64_t>> filtersOf(const WfpKey& provider, const WfpKey& sublayer) override {
    // A filter counts as ours if either its provider or its sublayer matches, so one that carries
    // only one of the two keys is still found. The ids are plain numbers and stay usable after the
    // listing is freed.
    const GUID providerKey = toGuid(provider);
    const GUID sublayerKey = toGuid(sublayer);
    HANDLE listing = nullptr;
    if (auto err = failure("FwpmFilterCreateEnumHandle0",
                           FwpmFilterCreateEnumHandle0(m_engine, nullptr, &listing))) {
      return *err;
    }
    std::vector<uint64_t> ids;
    DWORD code = ERROR_SUCCESS;
    while (true) {
      FWPM_FILTER0** page = nullptr;
      UINT32 count = 0;
      // Each call continues where the last one stopped. With 600 filters the pages hold 256, 256
      // and 88, and the short page ends the loop; with exactly 512 a third, empty page does.
      code = FwpmFilterEnum0(m_engine, listing, kEnumPage, &page, &count);
      if (code != ERROR_SUCCESS) break;
      for (UINT32 i = 0; i < count; ++i) {
        const FWPM_FILTER0* f = page[i];
        bool byProvider = f->providerKey != nullptr && IsEqualGUID(*f->providerKey, providerKey);
        if (byProvider || IsEqualGUID(f->subLayerKey, sublayerKey)) ids.push_back(f->filterId);
      }
      // The engine allocates each page, so it is released every round, after the ids are copied
      // out.
      if (page != nullptr) FwpmFreeMemory0(reinterpret_cast<void**>(&page));
      if (count < kEnumPage) break;
    }
    // Runs after a failed page as well, so the listing is closed before the error is returned.
    FwpmFilterDestroyEnumHandle0(m_engine, listing);
    if (auto err = failure("FwpmFilterEnum0", code)) return *err;
    return ids;
  }

  std::optional<Error> deleteFilter(uint64_t id) override {
    return unlessMissing("FwpmFilterDeleteById0", FwpmFilterDeleteById0(m_engine, id),
                         FWP_E_FILTER_NOT_FOUND);
  }

  std::optional<Error> deleteSublayer(const WfpKey& sublayer) override {
    // The engine refuses to delete a sublayer that filters still use, so those have to go first.
    GUID key = toGuid(sublayer);
    return unlessMissing("FwpmSubLayerDeleteByKey0", FwpmSubLayerDeleteByKey0(m_engine, &key),
                         FWP_E_SUBLAYER_NOT_FOUND);
  }

  std::optional<Error> deleteProvider(const WfpKey& provider) override {
    // Comes last in a removal, since a provider cannot be deleted while a sublayer or filter
    // refers to it.
    GUID key = toGuid(provider);
    return unlessMissing("FwpmProviderDeleteByKey0", FwpmProviderDeleteByKey0(m_engine, &key),
                         FWP_E_PROVIDER_NOT_FOUND);
  }

  Result<bool> sublayerExists(const WfpKey& sublayer) override {
    GUID key = toGuid(sublayer);
    FWPM_SUBLAYER0* found = nullptr;
    DWORD code = FwpmSubLayerGetByKey0(m_engine, &key, &found);
    if (found != nullptr) FwpmFreeMemory0(reinterpret_cast<void**>(&found));
    // Only the specific not-found code means false. Other codes are returned as errors, so an
    // engine that cannot answer is not mistaken for one without our sublayer.
    if (code == ERROR_SUCCESS) return true;
    if (code == static_cast<DWORD>(FWP_E_SUBLAYER_NOT_FOUND)) return false;
    return *failure("FwpmSubLayerGetByKey0", code);
  }

 private:
  HANDLE m_engine;
};

class FwpEngine : public WfpEngine {
 public:
  // Opens a session on the local engine and hands its handle to a FwpSession, which closes it. The
  // `dynamic` flag ties the lifetime of whatever is added to that session, so the caller must keep
  // the session for as long as such rules should hold.
  Result<std::unique_ptr<WfpSession>> open(bool dynamic) override {
    FWPM_SESSION0 session{};
    session.displayData.name = kProviderName;
    session.displayData.description = kDescription;
    session.flags = dynamic ? kSessionFlagDynamic : 0;
    session.txnWaitTimeoutInMSec = kTransactionWaitMs;
    HANDLE engine = nullptr;
    DWORD code = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine);
    if (auto err = failure("FwpmEngineOpen0", code)) return *err;
    if (engine == nullptr) return Error("FwpmEngineOpen0 gave no engine");
    return std::unique_ptr<WfpSession>(std::make_unique<FwpSession>(engine));
  }
};

}  // namespace

// By our GUID, never by the name: another adapter may be called "Orvu".
std::optional<uint64_t> adapterLuid() { return ourAdapterLuid(); }

std::unique_ptr<WfpEngine> makeWindowsWfpEngine() { return std::make_unique<FwpEngine>(); }

std::unique_ptr<Firewall> makeWindowsFirewall() {
  // Passes the lookup function itself rather than its result, because the adapter may not exist
  // yet at this point.
  return makeWfpFirewall(makeWindowsWfpEngine(), adapterLuid);
}

}  // namespace orvusvc
