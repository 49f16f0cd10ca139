// The Windows service's connect under Wine: the processes a connect, a
// disconnect and an hour connected start besides the core and tun2socks
// (every new process of a job around this one), and the connect's own time
// beyond the core's start. Wine's real calls read the route table, the
// counters, the best route and the processes; what Wine cannot do, or must not
// do to the host (address, metric, DNS, routes, ending processes), is a stub
// that answers at once. Copies of this program stand in for the core
// (listening on the port in "port" beside it) and tun2socks (sleeping).
//   wine orvu_windows_connect_bench.exe [CYCLES]
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "native_net.h"
#include "netconfig.h"
#include "paths_log.h"
#include "route_events.h"
#include "subprocess.h"
#include "sysrun.h"
#include "tunnel.h"

namespace {

using namespace orvusvc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// An even count gives the mean of the two middle values, so {1, 2, 3, 10} yields 2.5; an empty
// list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes outside ASCII can have. Other bytes aside, this is enough to compare Windows paths,
  // whose case doesn't matter.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads for real; changes answered at once. Our adapter is an interface Wine
// has, so its counters are read for real too.
class WineNet : public NativeNet {
 public:
  WineNet() {
    std::vector<NativeRoute> table;
    m_real.routes(table);
    for (const NativeRoute& r : table) {
      if (r.destination == "0.0.0.0" && r.prefixLength == 0) continue;
      m_adapter = r.luid;  // an interface that does not carry the default route
    }
    if (m_adapter == 0 && !table.empty()) m_adapter = table.front().luid;
  }

  // Gives the chosen interface for whatever GUID is asked about, so later counter reads with this
  // LUID reach an interface that exists.
  uint32_t luidOfGuid(const std::string&, uint64_t& luid) override {
    luid = m_adapter;
    return kNativeOk;
  }
  uint32_t aliasOfLuid(uint64_t luid, std::string& alias) override {
    return m_real.aliasOfLuid(luid, alias);
  }
  uint32_t addAddress(uint64_t, const std::string&, int) override { return kNativeOk; }
  uint32_t setInterfaceMetric(uint64_t, uint32_t) override { return kNativeOk; }
  uint32_t setDnsServer(const std::string&, const std::string&) override { return kNativeOk; }
  uint32_t addRoute(const NativeRoute&) override { return kNativeOk; }
  uint32_t deleteRoute(const NativeRoute&) override { return kNativeOk; }
  uint32_t routes(std::vector<NativeRoute>& out) override { return m_real.routes(out); }
  // The probe's look-up runs for real; its answer is our adapter, as it would
  // be with the routes in place.
  uint32_t bestRouteLuid(const std::string& destination, uint64_t& luid) override {
    const uint32_t code = m_real.bestRouteLuid(destination, luid);
    if (destination == "8.8.8.8") luid = m_adapter;
    return code == kNativeOk || destination == "8.8.8.8" ? kNativeOk : code;
  }
  uint32_t counters(uint64_t luid, uint64_t& received, uint64_t& sent) override {
    return m_real.counters(luid, received, sent);
  }
  uint32_t localAddresses(std::vector<std::string>& out) override {
    return m_real.localAddresses(out);
  }
  uint32_t processes(std::vector<NativeProcess>& out) override { return m_real.processes(out); }
  // Ends nothing on the host and reports that there was no such process.
  uint32_t terminate(uint32_t, const std::string&) override { return kNativeNotFound; }
  uint32_t removeFirewallRule(const std::string&) override { return kNativeNotFound; }
  std::string describe(uint32_t code) override { return m_real.describe(code); }

 private:
  NativeNet& m_real = systemNativeNet();
  uint64_t m_adapter = 0;
};

// Counts every short command; the Windows service should run none.
class CountingRunner : public CommandRunner {
 public:
  CommandOutcome run(const std::string&, const std::vector<std::string>&,
                     const std::vector<std::string>&) override {
    ++commands;
    return {};
  }
  std::string runOut(const std::string&, const std::vector<std::string>&) override {
    ++commands;
    return "";
  }
  std::atomic<int> commands{0};
};

// A source of route events that never has one: wait() lasts until its limit or until close(), and
// returns false either way.
class NoRouteEvents : public RouteEvents {
 public:
  bool wait(std::chrono::milliseconds limit) override {
    std::unique_lock lock(m_mu);
    // The predicate ignores spurious wake-ups and makes a wait that begins after close() return at
    // once.
    m_cv.wait_for(lock, limit, [&] { return m_closed; });
    return false;
  }
  bool notifies() const override { return true; }
  void close() override {
    {
      std::lock_guard lock(m_mu);
      // Set under the lock, so a waiter can't check the flag, miss the notification and then sleep
      // for its full limit.
      m_closed = true;
    }
    m_cv.notify_all();
  }

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_closed = false;
};

// Each process started in a job around this one, by its image; the console
// hosts the system starts for console programs are left out.
class NewProcesses {
 public:
  // Puts this process into a job whose messages go to a completion port. Children join their
  // parent's job by default, so processes started further down are reported too. If either step
  // fails, m_ok stays false and the report says that nothing was counted.
  NewProcesses()
      : m_job(CreateJobObjectW(nullptr, nullptr)),
        m_port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)) {
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT link{};
    link.CompletionKey = m_job;
    link.CompletionPort = m_port;
    m_ok = SetInformationJobObject(m_job, JobObjectAssociateCompletionPortInformation, &link,
                                   sizeof link) &&
           AssignProcessToJobObject(m_job, GetCurrentProcess());
  }
  bool ok() const { return m_ok; }
  // Returns the images started since the last call and empties the queue. It stops after 200 ms
  // without a message, so each call takes at least that long and must stay outside the timed
  // spans.
  std::vector<std::string> take() {
    wchar_t dir[MAX_PATH] = {};
    GetSystemDirectoryW(dir, MAX_PATH);
    // Compared as a full path, so a conhost.exe outside the system directory would still be
    // counted.
    const std::string host = lower(narrow(dir) + "\\conhost.exe");
    std::vector<std::string> out;
    DWORD message = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED detail = nullptr;
    while (GetQueuedCompletionStatus(m_port, &message, &key, &detail, 200)) {
      if (message != JOB_OBJECT_MSG_NEW_PROCESS) continue;
      // For this message the OVERLAPPED argument carries the process ID as a number; it points to
      // nothing and must not be dereferenced.
      std::string image = imageOf(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(detail)));
      if (lower(image) != host) out.push_back(image);
    }
    return out;
  }

 private:
  static std::string imageOf(DWORD pid) {
    // SYNCHRONIZE is there for the WaitForSingleObject below, which needs that right.
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
    if (h == nullptr) return "?";
    std::string image = "?";
    // The name may not be available right after the start, so it is asked for up to 100 times with
    // waits of 20 ms, about 2 s in all. A process that exits meanwhile ends the loop early.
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
  HANDLE m_job;
  HANDLE m_port;
  bool m_ok = false;
};

int freePort() {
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

bool accepts(int port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  closesocket(s);
  return ok;
}

// What a copy of this program does when it is started as the core or as tun2socks. Neither role
// ends by itself once it runs; the core's returns 4 if it can't listen on its port.
int standIn(const std::string& name) {
  if (name == "tun2socks.exe") {
    Sleep(INFINITE);
    return 0;
  }
  const fs::path here = fs::path(widen(programPath().value())).parent_path();
  std::ifstream in(here / "port");
  int port = 0;
  in >> port;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<u_short>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(s, 16) != 0) return 4;
  for (;;) {
    SOCKET c = accept(s, nullptr, nullptr);
    // Each connection is accepted and closed at once, so the repeated probes don't fill the
    // backlog of 16.
    if (c != INVALID_SOCKET) closesocket(c);
  }
}

const std::string kConfig =
    R"({"inbounds":[{"tag":"in","listen":"127.0.0.1","port":10087,"protocol":"socks"}],)"
    R"("outbounds":[{"tag":"proxy","protocol":"freedom"}]})";

int run(int cycles) {
  // Comes first, so the job is in place before the tunnel starts any process.
  NewProcesses started;
  const fs::path root =
      fs::temp_directory_path() / ("orvu-connect-bench-" + std::to_string(GetCurrentProcessId()));
  const fs::path bin = root / "xray";
  fs::create_directories(bin);
  fs::create_directories(root / "data");
  const fs::path self = fs::path(widen(programPath().value()));
  for (const char* name : {"xray.exe", "tun2socks.exe"}) {
    fs::copy_file(self, bin / name, fs::copy_options::overwrite_existing);
  }
  const int port = freePort();
  std::ofstream(bin / "port") << port;

  WineNet api;
  CountingRunner runner;
  auto net = makeWindowsNetConfig(api, narrow(bin.wstring()));
  Tunnel::Options o;
  o.binaryDir = [bin]() -> Result<std::string> { return narrow(bin.wstring()); };
  o.dataDir = narrow((root / "data").wstring());
  o.socksPort = port;
  o.routeEvents = [] { return std::make_unique<NoRouteEvents>(); };

  const std::string core = lower(narrow((bin / "xray.exe").wstring()));
  const std::string tun2socks = lower(narrow((bin / "tun2socks.exe").wstring()));
  auto others = [&](const std::vector<std::string>& images) {
    int n = 0;
    for (const std::string& image : images) n += lower(image) != core && lower(image) != tun2socks;
    return n;
  };

  // Throws away what is queued so far, so that the start-up count begins at zero.
  started.take();
  const auto s0 = Clock::now();
  net->cleanupSweep();
  auto tunnel = Tunnel::create(*net, runner, o);
  tunnel->RecoverBlock();
  const double startMs = ms(Clock::now() - s0);
  const int startProcesses = others(started.take());

  std::vector<double> totals, overheads, disconnects;
  int connectProcesses = 0, disconnectProcesses = 0, hourProcesses = 0, programs = 0;
  double hourMs = 0;
  for (int i = 0; i < cycles; ++i) {
    while (accepts(port)) std::this_thread::sleep_for(10ms);
    std::atomic<bool> stop{false};
    // The zero time point means the port was never seen open. The poller writes it and this thread
    // reads it only after the join, so it needs no atomic.
    Clock::time_point opened{};
    // Tries the port about every millisecond from before the connect begins, and records the first
    // moment it answers. That moment splits the core's own start from the service's share of the
    // connect.
    std::thread poller([&] {
      while (!stop) {
        if (accepts(port)) {
          opened = Clock::now();
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    const auto t0 = Clock::now();
    const auto err = tunnel->Connect(kConfig, "198.51.100.7", "bench");
    const auto t1 = Clock::now();
    stop = true;
    poller.join();
    // A connect that returns before the poller has seen the port open is treated as failed too,
    // because no overhead could be worked out for it.
    if (err || opened == Clock::time_point{}) {
      std::fprintf(stderr, "connect failed: %s\n", err ? err->message().c_str() : "no port");
      return 1;
    }
    totals.push_back(ms(t1 - t0));
    // If the port opens 120 ms after the start and Connect returns at 180 ms, the total is 180 ms
    // and the overhead 60 ms.
    overheads.push_back(ms(t1 - opened));
    // Waiting here puts whatever the check starts into this connect's count and not into the
    // disconnect's.
    std::this_thread::sleep_for(300ms);  // the post-connect check
    const auto images = started.take();
    connectProcesses += others(images);
    programs += static_cast<int>(images.size()) - others(images);
    // Done in the first cycle only. The 1200 reads stand for an hour at one every 3 s, but run
    // back to back, so hourMs is their summed cost.
    if (i == 0) {
      const auto h0 = Clock::now();
      for (int k = 0; k < 1200; ++k) tunnel->Stats();
      hourMs = ms(Clock::now() - h0);
      hourProcesses = others(started.take());
    }
    const auto d0 = Clock::now();
    // Timed by itself; the count of its processes is taken afterwards, because take() adds at
    // least 200 ms.
    tunnel->Disconnect();
    disconnects.push_back(ms(Clock::now() - d0));
    disconnectProcesses += others(started.take());
  }

  std::printf("Windows service under Wine (native calls; changes stubbed), %d cycles\n", cycles);
  std::printf("  processes besides the core and tun2socks%s:\n",
              started.ok() ? "" : " (job accounting unavailable: not counted)");
  std::printf("    per connect     %.1f   (earlier command-line version: about 10)\n",
              static_cast<double>(connectProcesses) / cycles);
  std::printf("    per disconnect  %.1f   (earlier: about 10)\n",
              static_cast<double>(disconnectProcesses) / cycles);
  std::printf("    per hour        %d     (earlier: about 1,200; 1,200 stats reads)\n",
              hourProcesses);
  std::printf("    at start        %d\n", startProcesses);
  std::printf("    short commands  %d\n", runner.commands.load());
  std::printf("  core and tun2socks started: %.1f per connect\n",
              static_cast<double>(programs) / cycles);
  std::printf(
      "  connect, median: %.1f ms in all, %.1f ms after the core's port opened "
      "(earlier: 3.9 s)\n",
      median(totals), median(overheads));
  std::printf("  disconnect, median: %.1f ms\n", median(disconnects));
  std::printf("  an hour of stats (1,200 reads): %.1f ms\n", hourMs);
  std::printf("  start-up sweep: %.1f ms\n", startMs);
  tunnel.reset();
  std::this_thread::sleep_for(200ms);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  const auto program = programPath();
  if (program) {
    const std::string name = lower(fs::path(widen(*program)).filename().string());
    if (name == "xray.exe" || name == "tun2socks.exe") return standIn(name);
  }
  // At least one cycle, so the averages never divide by zero; text that isn't a number reads as 0
  // and also becomes 1.
  return run(argc > 1 ? std::max(1, std::atoi(argv[1])) : 10);
}
