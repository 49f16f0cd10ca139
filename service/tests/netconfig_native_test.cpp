// The Windows network layer against the system's own calls where Wine has
// them (the route table, counters, aliases, Toolhelp), and the processes a
// connect, a disconnect, an hour connected and a service start make. Copies
// of this program stand in for the core (listening on the port in "port"
// beside it) and tun2socks (sleeping).
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <tlhelp32.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "native_net.h"
#include "netconfig.h"
#include "paths_log.h"
#include "route_record.h"
#include "subprocess.h"
#include "support/fakes.h"
#include "support/tunnel_state.h"
#include "tunnel.h"

namespace orvusvc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The default gateway of Linux's own table, which Wine's route calls read.
std::optional<std::string> gatewayFromProcNetRoute(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // header
  std::string best;
  unsigned long bestMetric = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    if (!(f >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (dest != "00000000" || mask != "00000000" || gw == "00000000") continue;
    const unsigned long v = std::stoul(gw, nullptr, 16);
    char dotted[16];
    std::snprintf(dotted, sizeof dotted, "%lu.%lu.%lu.%lu", v & 0xff, (v >> 8) & 0xff,
                  (v >> 16) & 0xff, (v >> 24) & 0xff);
    const unsigned long m = std::stoul(metric);
    if (best.empty() || m < bestMetric) {
      best = dotted;
      bestMetric = m;
    }
  }
  return best;
}

TEST(NativeNetUnderWine, ReadsTheRouteTableCountersAndAliases) {
  NativeNet& api = systemNativeNet();
  std::vector<NativeRoute> table;
  ASSERT_EQ(api.routes(table), kNativeOk);
  auto net = makeWindowsNetConfig(api, "");
  if (auto expected = gatewayFromProcNetRoute(readFile("Z:\\proc\\net\\route"))) {
    EXPECT_EQ(net->readDefaultGateway(), *expected);
  }
  std::set<uint64_t> interfaces;
  for (const NativeRoute& r : table) interfaces.insert(r.luid);
  ASSERT_FALSE(interfaces.empty()) << "no route at all";
  for (uint64_t luid : interfaces) {
    SCOPED_TRACE(luid);
    uint64_t received = 0, sent = 0;
    EXPECT_EQ(api.counters(luid, received, sent), kNativeOk);
    std::string alias;
    ASSERT_EQ(api.aliasOfLuid(luid, alias), kNativeOk);
    NET_LUID back{};
    ASSERT_EQ(ConvertInterfaceAliasToLuid(widen(alias).c_str(), &back),
              static_cast<DWORD>(NO_ERROR))
        << alias;
    EXPECT_EQ(back.Value, luid) << alias;
  }
  std::vector<std::string> own;
  EXPECT_EQ(api.localAddresses(own), kNativeOk);
  EXPECT_FALSE(own.empty());
  uint64_t none = 0;
  EXPECT_NE(api.luidOfGuid(kAdapterGuid, none), kNativeOk) << "no adapter of ours under Wine";
}

// A copy of this program under `name` in `dir`.
fs::path standIn(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  const fs::path to = dir / name;
  fs::copy_file(fs::path(widen(programPath().value())), to, fs::copy_options::overwrite_existing);
  return to;
}

fs::path scratch(const std::string& what) {
  return fs::temp_directory_path() /
         ("orvu-native-" + what + "-" + std::to_string(GetCurrentProcessId()));
}

TEST(NativeNetUnderWine, ToolhelpSeesFullPathsAndTheSweepEndsOnlyOurPrograms) {
  NativeNet& api = systemNativeNet();
  const fs::path bin = scratch("sweep");
  const fs::path program = standIn(bin, "tun2socks.exe");
  ChildLog log;
  auto child = spawn(narrow(program.wstring()), {}, narrow(bin.wstring()), log);
  ASSERT_TRUE(child.ok()) << child.error().message();
  const uint32_t pid = static_cast<uint32_t>((*child)->pid());

  std::vector<NativeProcess> list;
  ASSERT_EQ(api.processes(list), kNativeOk);
  std::string seen, self;
  for (const NativeProcess& p : list) {
    if (p.pid == pid) seen = p.image;
    if (p.pid == GetCurrentProcessId()) self = p.image;
  }
  EXPECT_EQ(lower(seen), lower(narrow(program.wstring())));
  EXPECT_EQ(lower(self), lower(programPath().value()));

  EXPECT_EQ(api.terminate(pid, "C:\\elsewhere\\tun2socks.exe"), kNativeNotFound);
  EXPECT_FALSE((*child)->waitFor(300ms)) << "a process whose image differs is never ended";
  // Another folder's sweep leaves it; ours ends it.
  makeWindowsNetConfig(api, narrow((bin / "other").wstring()))->cleanupSweep();
  EXPECT_FALSE((*child)->waitFor(300ms));
  makeWindowsNetConfig(api, narrow(bin.wstring()))->cleanupSweep();
  EXPECT_TRUE((*child)->waitFor(10s));
  child.value().reset();
  std::error_code ec;
  fs::remove_all(bin, ec);
}

// Every process this one and its descendants start, told by the job around
// this process as each one starts; none where the system cannot tell.
class ProcessCount {
 public:
  ProcessCount()
      : m_job(CreateJobObjectW(nullptr, nullptr)),
        m_port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)) {
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT link{};
    link.CompletionKey = m_job;
    link.CompletionPort = m_port;
    m_counting = m_job != nullptr && m_port != nullptr &&
                 SetInformationJobObject(m_job, JobObjectAssociateCompletionPortInformation, &link,
                                         sizeof link) &&
                 AssignProcessToJobObject(m_job, GetCurrentProcess());
  }
  bool counting() const { return m_counting; }
  // The images of the processes started since the last call ("?" for one
  // that ended before it could be looked at), without the console hosts the
  // system starts for console programs.
  std::vector<std::string> started() {
    wchar_t dir[MAX_PATH] = {};
    GetSystemDirectoryW(dir, MAX_PATH);
    const std::string consoleHost = lower(narrow(dir) + "\\conhost.exe");
    std::vector<std::string> out;
    DWORD message = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED detail = nullptr;
    while (GetQueuedCompletionStatus(m_port, &message, &key, &detail, 200)) {
      if (message != JOB_OBJECT_MSG_NEW_PROCESS) continue;
      const auto pid = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(detail));
      out.push_back(imageOfNew(pid));
    }
    out.erase(std::remove_if(out.begin(), out.end(),
                             [&](const std::string& image) { return lower(image) == consoleHost; }),
              out.end());
    return out;
  }

 private:
  // A process just made may not have its image yet: asked again while it lives.
  static std::string imageOfNew(DWORD pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
    if (h == nullptr) {
      std::string why = "? pid " + std::to_string(pid) + " err " + std::to_string(GetLastError());
      HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
      PROCESSENTRY32W e{};
      e.dwSize = sizeof e;
      for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
        if (e.th32ProcessID == pid)
          why += " parent " + std::to_string(e.th32ParentProcessID) + " " + narrow(e.szExeFile);
      }
      CloseHandle(snap);
      return why;
    }
    std::string image = "?";
    for (int i = 0; i < 100 && image == "?"; ++i) {
      std::wstring path(32768, L'\0');
      DWORD size = static_cast<DWORD>(path.size());
      if (QueryFullProcessImageNameW(h, 0, path.data(), &size) && size > 0) {
        image = narrow(path.substr(0, size));
      } else if (WaitForSingleObject(h, 20) != WAIT_TIMEOUT) {
        break;
      }
    }
    CloseHandle(h);
    return image;
  }

 private:
  HANDLE m_job;
  HANDLE m_port;
  bool m_counting = false;
};

// A loopback port nothing listens on right now.
int freePort() {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof at;
  bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at);
  getsockname(s, reinterpret_cast<sockaddr*>(&at), &len);
  closesocket(s);
  return ntohs(at.sin_port);
}

const std::string kConfig =
    R"({"inbounds":[{"tag":"in","listen":"127.0.0.1","port":10087,"protocol":"socks"}],)"
    R"("outbounds":[{"tag":"proxy","protocol":"freedom"}]})";

TEST(ProcessesOfTheWindowsBuild, NoneBesidesTheCoreAndTun2socks) {
  static ProcessCount counter;
  const fs::path root = scratch("count");
  const fs::path bin = root / "xray";
  standIn(bin, "xray.exe");
  standIn(bin, "tun2socks.exe");
  const int port = freePort();
  std::ofstream(bin / "port") << port;
  fs::create_directories(root / "data");

  constexpr uint64_t kOurs = 0x7, kWifi = 0x11;
  fakes::RecordingNativeNet api;
  api.adapters = {{kAdapterGuid, kOurs}};
  api.table = {{kWifi, "0.0.0.0", 0, "192.168.1.1", 0, 25}};
  api.bestRoute = kOurs;
  api.bytes = {{kOurs, {100, 50}}};
  fakes::RecordingRunner runner;
  fakes::RouteChanges changes;
  auto net = makeWindowsNetConfig(api, narrow(bin.wstring()));
  Tunnel::Options o;
  o.binaryDir = [bin]() -> Result<std::string> { return narrow(bin.wstring()); };
  o.dataDir = narrow((root / "data").wstring());
  o.socksPort = port;
  o.socksWait = 20s;
  o.addressPause = 10ms;
  o.routeEvents = changes.source();
  // Wine's socket table names no owner (pid 0) for any socket, so the core's
  // port could never be told the core's here.
  o.portHeldBy = [](int, long) { return true; };

  struct Phase {
    const char* name;
    std::vector<std::string> processes;
    size_t commands;
  };
  std::vector<Phase> phases;
  auto measure = [&](const char* name, const std::function<void()>& work) {
    counter.started();
    const size_t commands = runner.lines().size();
    work();
    phases.push_back({name, counter.started(), runner.lines().size() - commands});
  };

  std::shared_ptr<Tunnel> tunnel;
  measure("service start", [&] {
    net->cleanupSweep();
    sweepRecordedRoute(*net, o.dataDir);
    tunnel = Tunnel::create(*net, runner, o);
    tunnel->RecoverBlock();
  });
  measure("connect", [&] {
    const auto err = tunnel->Connect(kConfig, "198.51.100.7", "count");
    ASSERT_FALSE(err) << err->message();
    // Connected once the post-connect check has looked for a leak.
    bool probed = false;
    for (int i = 0; i < 500 && !probed; ++i) {
      for (const std::string& call : api.take()) probed |= call == "bestRouteLuid 8.8.8.8";
      if (!probed) std::this_thread::sleep_for(10ms);
    }
  });
  EXPECT_EQ(tunnel->State(), TunnelState::Connected);
  // An hour of the app's stats at one request every 3 s.
  measure("an hour connected", [&] {
    for (int i = 0; i < 1200; ++i) tunnel->Stats();
  });
  measure("disconnect", [&] { tunnel->Disconnect(); });
  EXPECT_EQ(tunnel->State(), TunnelState::Idle);

  const std::string core = lower(narrow((bin / "xray.exe").wstring()));
  const std::string tun2socks = lower(narrow((bin / "tun2socks.exe").wstring()));
  for (const Phase& p : phases) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(p.commands, 0u);
    size_t others = 0;
    for (const std::string& image : p.processes)
      others += lower(image) != core && lower(image) != tun2socks;
    if (counter.counting()) {
      std::string images;
      for (const std::string& image : p.processes) images += " " + image;
      EXPECT_EQ(others, 0u) << "besides the core and tun2socks:" << images;
      // A connect starts the core and tun2socks; the first one of a service run
      // also asks the core its version, once.
      EXPECT_EQ(p.processes.size(), std::string(p.name) == "connect" ? 3u : 0u);
    }
    std::printf("processes started by %s: %zu besides the core and tun2socks (%zu in all%s)\n",
                p.name, others, p.processes.size(),
                counter.counting() ? "" : ", not countable here");
  }
  EXPECT_TRUE(runner.lines().empty());
  tunnel.reset();
  std::this_thread::sleep_for(200ms);
  std::error_code ec;
  fs::remove_all(root, ec);
}

// The stand-ins' own work, chosen by the name this program runs under.
int standInMain(const std::string& name) {
  if (name == "tun2socks.exe") {
    Sleep(INFINITE);
    return 0;
  }
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 3;
  const fs::path here = fs::path(widen(programPath().value())).parent_path();
  const int port = std::atoi(readFile(here / "port").c_str());
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<u_short>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(s, 16) != 0) return 4;
  for (;;) {
    SOCKET c = accept(s, nullptr, nullptr);
    if (c != INVALID_SOCKET) closesocket(c);
  }
}

}  // namespace
}  // namespace orvusvc

int main(int argc, char** argv) {
  const auto program = orvusvc::programPath();
  if (program) {
    const std::string name =
        orvusvc::lower(std::filesystem::path(orvusvc::widen(*program)).filename().string());
    if (name == "xray.exe" || name == "tun2socks.exe") return orvusvc::standInMain(name);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
