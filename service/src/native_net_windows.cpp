// NativeNet through IP Helper, Toolhelp and the firewall's COM policy.
// SetInterfaceDnsSettings is newer than mingw-w64's headers and than older
// Windows 10 builds: it is declared here from its documentation and looked up
// at run time.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <netfw.h>
#include <objbase.h>
#include <oleauto.h>
#include <tlhelp32.h>
// clang-format on

#include <map>
#include <memory>
#include <vector>

#include "firewall.h"
#include "native_net.h"
#include "netconfig.h"
#include "subprocess.h"

namespace orvusvc {

namespace {

// Handed to the system by pointer, so the order and width of the fields must stay exactly as they
// are. Flags names the fields that carry a value; the others stay zero.
struct DnsInterfaceSettings {
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
constexpr ULONG kDnsInterfaceSettingsVersion1 = 1;
constexpr ULONG64 kDnsSettingNameServer = 0x0002;
using SetInterfaceDnsSettingsFn = DWORD(WINAPI*)(GUID, const DnsInterfaceSettings*);

// Counted in wide characters, not bytes, as both the buffer and the size passed in imageOf() need
// it.
constexpr DWORD kMaxProcessPath = 32768;

// mingw-w64 declares these but its import libraries do not define them.
constexpr CLSID kNetFwPolicy2{
    0xe2b3c97f, 0x6ae1, 0x41ac, {0x81, 0x7a, 0xf6, 0xf9, 0x21, 0x66, 0xd7, 0xdd}};
constexpr IID kINetFwPolicy2{
    0x98325047, 0xc671, 0x4174, {0x8d, 0x81, 0xde, 0xfc, 0xd3, 0xf0, 0x31, 0x86}};

// IIDFromString wants the braced form, so a GUID written without its braces is refused here.
bool parseGuid(const std::string& text, GUID& guid) {
  std::wstring wide = widen(text);
  return SUCCEEDED(IIDFromString(wide.c_str(), &guid));
}

bool toAddress(const std::string& dotted, IN_ADDR& out) {
  // InetPtonA answers 1 only for a complete dotted address; 0 means malformed text and -1 another
  // error, so both count as failure.
  return InetPtonA(AF_INET, dotted.c_str(), &out) == 1;
}

std::string dotted(const IN_ADDR& address) {
  char text[INET_ADDRSTRLEN] = {};
  if (InetNtopA(AF_INET, &address, text, sizeof text) == nullptr) return "";
  return text;
}

// The row's key (interface, prefix, next hop) and its metric.
bool routeRow(const NativeRoute& route, MIB_IPFORWARD_ROW2& row) {
  // Must come first: it overwrites the whole row with defaults, such as unlimited lifetimes, which
  // the assignments below then refine.
  InitializeIpForwardEntry(&row);
  row.InterfaceLuid.Value = route.luid;
  row.DestinationPrefix.Prefix.si_family = AF_INET;
  row.DestinationPrefix.Prefix.Ipv4.sin_family = AF_INET;
  row.DestinationPrefix.PrefixLength = static_cast<UINT8>(route.prefixLength);
  row.NextHop.si_family = AF_INET;
  row.NextHop.Ipv4.sin_family = AF_INET;
  row.Metric = route.metric;
  row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
  // False when either address does not parse; the row is then only partly filled and must not be
  // passed on. An on-link route still needs its next hop spelled out as zeros, since an empty
  // string does not parse.
  return toAddress(route.destination, row.DestinationPrefix.Prefix.Ipv4.sin_addr) &&
         toAddress(route.nextHop, row.NextHop.Ipv4.sin_addr);
}

// Every adapter's IPv4 metric in one listing, rather than a
// GetIpInterfaceEntry per route.
std::map<uint64_t, uint32_t> ipv4InterfaceMetrics() {
  std::map<uint64_t, uint32_t> out;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG code = ERROR_BUFFER_OVERFLOW;
  // The size is both input and output: when the buffer is too small the call stores the size it
  // needs. If 20000 bytes are needed, the first try with 16384 overflows, and the second resizes
  // to 20000. Further tries cover adapters that appear between two calls.
  for (int attempt = 0; attempt < 3 && code == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    code = GetAdaptersAddresses(AF_INET, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // An empty map is the only sign of failure; routes() then lists its rows with an interface
  // metric of 0 instead of failing.
  if (code != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
       a = a->Next) {
    out[a->Luid.Value] = a->Ipv4Metric;
  }
  return out;
}

std::string imageOf(HANDLE process) {
  std::wstring path(kMaxProcessPath, L'\0');
  // On input the capacity, on output the length without the terminating null, which is why the
  // string can be cut to it below.
  DWORD size = kMaxProcessPath;
  if (!QueryFullProcessImageNameW(process, 0, path.data(), &size)) return "";
  path.resize(size);
  return narrow(path);
}

// Owns one kernel handle and closes it once; copying is deleted because two owners would close it
// twice. Windows reports failure as INVALID_HANDLE_VALUE from the snapshot call but as null from
// OpenProcess, so the constructor folds both into null and callers test for that alone.
class Handle {
 public:
  explicit Handle(HANDLE h) : m_h(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() {
    if (m_h != nullptr) CloseHandle(m_h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return m_h; }

 private:
  HANDLE m_h;
};

// COM for the calling thread, for as long as the object lives.
class ComScope {
 public:
  ComScope() : m_hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    // Each successful CoInitializeEx, S_FALSE included, needs its own CoUninitialize.
    // RPC_E_CHANGED_MODE added no reference, so undoing it would take away the initialisation that
    // belongs to the thread's other user.
    if (SUCCEEDED(m_hr)) CoUninitialize();
  }
  // Already set up otherwise by this thread is fine too.
  bool usable() const { return SUCCEEDED(m_hr) || m_hr == RPC_E_CHANGED_MODE; }
  HRESULT result() const { return m_hr; }

 private:
  HRESULT m_hr;
};

// Lets unique_ptr give back a COM reference through Release instead of delete. The pointer takes
// over the reference the creating call returned, so no AddRef is needed.
template <class T>
struct ComRelease {
  void operator()(T* p) const {
    if (p != nullptr) p->Release();
  }
};
template <class T>
using ComPtr = std::unique_ptr<T, ComRelease<T>>;

class Win32NativeNet : public NativeNet {
 public:
  uint32_t luidOfGuid(const std::string& guid, uint64_t& luid) override {
    GUID g{};
    if (!parseGuid(guid, g)) return ERROR_INVALID_PARAMETER;
    NET_LUID out{};
    DWORD code = ConvertInterfaceGuidToLuid(&g, &out);
    // Written only on success, so the caller's value survives a failed lookup.
    if (code == NO_ERROR) luid = out.Value;
    return code;
  }

  uint32_t aliasOfLuid(uint64_t luid, std::string& alias) override {
    NET_LUID in{};
    in.Value = luid;
    wchar_t text[NDIS_IF_MAX_STRING_SIZE + 1] = {};
    // The length is in characters and includes the terminating null, hence the extra one in both
    // places.
    DWORD code = ConvertInterfaceLuidToAlias(&in, text, NDIS_IF_MAX_STRING_SIZE + 1);
    if (code == NO_ERROR) alias = narrow(text);
    return code;
  }

  uint32_t addAddress(uint64_t luid, const std::string& address, int prefixLength) override {
    MIB_UNICASTIPADDRESS_ROW row;
    // Fills in the defaults, so it has to run before any field is set. An address the interface
    // already has comes back from the create call as kNativeAlreadyExists.
    InitializeUnicastIpAddressEntry(&row);
    row.InterfaceLuid.Value = luid;
    row.Address.si_family = AF_INET;
    row.Address.Ipv4.sin_family = AF_INET;
    if (!toAddress(address, row.Address.Ipv4.sin_addr)) return ERROR_INVALID_PARAMETER;
    row.OnLinkPrefixLength = static_cast<UINT8>(prefixLength);
    // Nobody else is on a tunnel: waiting for duplicate detection only delays.
    row.DadState = IpDadStatePreferred;
    return CreateUnicastIpAddressEntry(&row);
  }

  uint32_t setInterfaceMetric(uint64_t luid, uint32_t metric) override {
    // Family and interface are all GetIpInterfaceEntry reads.
    MIB_IPINTERFACE_ROW row{};
    row.Family = AF_INET;
    row.InterfaceLuid.Value = luid;
    // The current row is read first because the set call writes the whole row back; starting from
    // zeros would also reset settings not meant to change.
    if (DWORD code = GetIpInterfaceEntry(&row); code != NO_ERROR) return code;
    // While the automatic metric is on, Windows computes its own value and the fixed one below
    // would not hold.
    row.UseAutomaticMetric = FALSE;
    row.Metric = metric;
    row.DadTransmits = 0;
    // SetIpInterfaceEntry refuses an IPv4 row with a site prefix length.
    row.SitePrefixLength = 0;
    return SetIpInterfaceEntry(&row);
  }

  uint32_t setDnsServer(const std::string& guid, const std::string& server) override {
    GUID g{};
    if (!parseGuid(guid, g)) return ERROR_INVALID_PARAMETER;
    std::wstring servers = widen(server);
    // Takes no reference, so there is nothing to free. A missing function leaves the pointer null
    // and leads to the registry path below, not to an error.
    HMODULE iphlpapi = GetModuleHandleW(L"iphlpapi.dll");
    auto set = iphlpapi == nullptr
                   ? nullptr
                   : reinterpret_cast<SetInterfaceDnsSettingsFn>(reinterpret_cast<void*>(
                         GetProcAddress(iphlpapi, "SetInterfaceDnsSettings")));
    if (set != nullptr) {
      DnsInterfaceSettings settings{};
      settings.Version = kDnsInterfaceSettingsVersion1;
      settings.Flags = kDnsSettingNameServer;
      // The structure only borrows this text; the local string outlives the call.
      settings.NameServer = servers.data();
      return set(g, &settings);
    }
    // Older systems read the interface's own value; the key exists only for
    // an interface the stack knows.
    std::wstring key =
        L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + widen(guid);
    HKEY opened = nullptr;
    LSTATUS code = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, &opened);
    if (code != ERROR_SUCCESS) return static_cast<uint32_t>(code);
    // The size is in bytes and counts the terminating null: an address of 11 characters gives (11
    // + 1) * 2 = 24.
    code = RegSetValueExW(opened, L"NameServer", 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(servers.c_str()),
                          static_cast<DWORD>((servers.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(opened);
    return static_cast<uint32_t>(code);
  }

  uint32_t addRoute(const NativeRoute& route) override {
    MIB_IPFORWARD_ROW2 row;
    if (!routeRow(route, row)) return ERROR_INVALID_PARAMETER;
    return CreateIpForwardEntry2(&row);
  }

  uint32_t deleteRoute(const NativeRoute& route) override {
    MIB_IPFORWARD_ROW2 row;
    // Interface, prefix and next hop pick the row to delete, so they must match those it was added
    // with.
    if (!routeRow(route, row)) return ERROR_INVALID_PARAMETER;
    return DeleteIpForwardEntry2(&row);
  }

  uint32_t routes(std::vector<NativeRoute>& out) override {
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    // The table is allocated by the system and must go back through FreeMibTable. A failure
    // returns before the caller's list is cleared.
    if (DWORD code = GetIpForwardTable2(AF_INET, &table); code != NO_ERROR) return code;
    const std::map<uint64_t, uint32_t> interfaceMetrics = ipv4InterfaceMetrics();
    out.clear();
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IPFORWARD_ROW2& row = table->Table[i];
      NativeRoute r;
      r.luid = row.InterfaceLuid.Value;
      r.destination = dotted(row.DestinationPrefix.Prefix.Ipv4.sin_addr);
      r.prefixLength = row.DestinationPrefix.PrefixLength;
      r.nextHop = dotted(row.NextHop.Ipv4.sin_addr);
      r.metric = row.Metric;
      const auto known = interfaceMetrics.find(r.luid);
      // Windows ranks routes by the sum of both metrics: a route metric of 5 on an interface with
      // 25 competes as 30. An interface missing from the map counts as 0.
      r.interfaceMetric = known == interfaceMetrics.end() ? 0 : known->second;
      out.push_back(std::move(r));
    }
    FreeMibTable(table);
    return NO_ERROR;
  }

  uint32_t bestRouteLuid(const std::string& destination, uint64_t& luid) override {
    SOCKADDR_INET to{};
    to.si_family = AF_INET;
    to.Ipv4.sin_family = AF_INET;
    if (!toAddress(destination, to.Ipv4.sin_addr)) return ERROR_INVALID_PARAMETER;
    MIB_IPFORWARD_ROW2 row{};
    SOCKADDR_INET source{};
    // No interface and no source address are given, so the choice is left to the whole routing
    // table. The source address Windows would pick is a required output, not used here.
    DWORD code = GetBestRoute2(nullptr, 0, nullptr, &to, 0, &row, &source);
    if (code == NO_ERROR) luid = row.InterfaceLuid.Value;
    return code;
  }

  uint32_t counters(uint64_t luid, uint64_t& received, uint64_t& sent) override {
    MIB_IF_ROW2 row{};
    // The LUID alone selects the interface; GetIfEntry2 fills in the rest of the row.
    row.InterfaceLuid.Value = luid;
    if (DWORD code = GetIfEntry2(&row); code != NO_ERROR) return code;
    received = row.InOctets;
    sent = row.OutOctets;
    return NO_ERROR;
  }

  uint32_t localAddresses(std::vector<std::string>& out) override {
    PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
    if (DWORD code = GetUnicastIpAddressTable(AF_INET, &table); code != NO_ERROR) return code;
    out.clear();
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      out.push_back(dotted(table->Table[i].Address.Ipv4.sin_addr));
    }
    FreeMibTable(table);
    return NO_ERROR;
  }

  uint32_t processes(std::vector<NativeProcess>& out) override {
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    // Read before any other system call can replace the thread's error code; the Handle
    // constructor makes none.
    if (snapshot.get() == nullptr) return GetLastError();
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is set beforehand.
    entry.dwSize = sizeof entry;
    out.clear();
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
      NativeProcess p;
      p.pid = entry.th32ProcessID;
      Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, p.pid));
      // A process that may not be opened is still listed, with an empty image, so one refusal does
      // not end the listing.
      if (process.get() != nullptr) p.image = imageOf(process.get());
      out.push_back(std::move(p));
    }
    return NO_ERROR;
  }

  uint32_t terminate(uint32_t pid, const std::string& image) override {
    Handle process(OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (process.get() == nullptr) {
      DWORD code = GetLastError();
      // OpenProcess gives this code for an id that no longer exists, which callers should see as
      // "not found" and not as a failure.
      return code == ERROR_INVALID_PARAMETER ? kNativeNotFound : code;
    }
    // The id may have been reused since the snapshot; the handle keeps it now.
    if (imageOf(process.get()) != image) return kNativeNotFound;
    // Only starts the termination: success does not mean the process has already gone. The 1
    // becomes its exit code.
    if (!TerminateProcess(process.get(), 1)) return GetLastError();
    return NO_ERROR;
  }

  uint32_t removeFirewallRule(const std::string& name) override {
    // Declared before the COM pointers on purpose: locals are destroyed in reverse order, so the
    // rules and the policy are released while COM is still initialised.
    ComScope com;
    // COM failures are passed on as raw HRESULT values, not as Win32 codes.
    if (!com.usable()) return static_cast<uint32_t>(com.result());
    INetFwPolicy2* rawPolicy = nullptr;
    HRESULT hr = CoCreateInstance(kNetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, kINetFwPolicy2,
                                  reinterpret_cast<void**>(&rawPolicy));
    if (FAILED(hr)) return static_cast<uint32_t>(hr);
    ComPtr<INetFwPolicy2> policy(rawPolicy);
    INetFwRules* rawRules = nullptr;
    if (hr = policy->get_Rules(&rawRules); FAILED(hr)) return static_cast<uint32_t>(hr);
    ComPtr<INetFwRules> rules(rawRules);
    BSTR bstr = SysAllocString(widen(name).c_str());
    if (bstr == nullptr) return ERROR_OUTOFMEMORY;
    // Remove takes one rule of the name at a time; a few copies may exist.
    uint32_t result = kNativeNotFound;
    for (int i = 0; i < 16; ++i) {
      INetFwRule* rawRule = nullptr;
      // Item only tells whether a rule of that name is left, so its reference is released at once.
      // With two copies, the first two rounds remove them, the third breaks here, and the result
      // is NO_ERROR; with none, the first round breaks and kNativeNotFound stands.
      if (FAILED(rules->Item(bstr, &rawRule)) || rawRule == nullptr) break;
      rawRule->Release();
      if (hr = rules->Remove(bstr); FAILED(hr)) {
        // An error replaces the success of earlier rounds, since at least one copy is still there.
        result = static_cast<uint32_t>(hr);
        break;
      }
      result = NO_ERROR;
    }
    SysFreeString(bstr);
    return result;
  }

  std::string describe(uint32_t code) override { return windowsErrorText(code); }
};

}  // namespace

NativeNet& systemNativeNet() {
  // Built on first use and shared by all callers; it has no fields, so sharing it brings no state
  // to guard.
  static Win32NativeNet api;
  return api;
}

std::optional<uint64_t> ourAdapterLuid() {
  uint64_t luid = 0;
  // Every failure becomes nullopt, so a caller cannot tell an adapter that does not exist yet from
  // another error.
  if (systemNativeNet().luidOfGuid(kAdapterGuid, luid) != kNativeOk) return std::nullopt;
  return luid;
}

}  // namespace orvusvc
