#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core_version.h"
#include "error.h"
#include "firewall.h"
#include "kill_switch.h"
#include "netconfig.h"
#include "route_events.h"
#include "subprocess.h"
#include "sysrun.h"

namespace orvusvc {

// The IPv4 addresses the core dials itself, which the kill switch lets out:
// the pinned server, and a WARP peer given as an address (one given by name is
// reached through the server).
std::vector<std::string> dialedEndpoints(const std::string& config, const std::string& server);

// Where the tunnel is, as the pipe names it: stateText gives the word.
enum class TunnelState { Idle, Connecting, Connected, Error };

// "idle", "connecting", "connected" or "error".
std::string_view stateText(TunnelState state);

// The server of the tunnel that is up, as the app named it.
struct ConnectedTunnel {
  std::string label;
  std::string serverIp;
};

// What the app asks of a connect beyond the document.
struct TunnelConnectOptions {
  bool killSwitch = false;
  bool allowLan = false;
};

// The service's one tunnel: the Xray core, tun2socks on the "Orvu" adapter,
// the routes into it, and their teardown. Shared so that the tasks it starts
// (the post-connect check, the watch on its children) never outlive it.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  struct Options {
    std::function<Result<std::string>()> binaryDir;  // where the two programs lie
    std::string dataDir;
    int socksPort = 10087;
    std::chrono::milliseconds socksWait{20000};
    // After a failed address attempt on an adapter that exists; the attempts
    // and these pauses bound the whole wait for the adapter.
    std::chrono::milliseconds addressPause{400};
    int addressAttempts = 12;
    // A route change is acted on once the table has been quiet this long, so
    // a flapping table never makes the host route move back and forth.
    std::chrono::milliseconds gatewaySettle{500};
    // Word of route changes while connected; the platform's by default.
    std::function<std::unique_ptr<RouteEvents>()> routeEvents;
    // Whether the listener on the core's port belongs to that process; the
    // system's socket table by default.
    std::function<bool(int port, long pid)> portHeldBy;
    // The DNS guard and the kill switch; none only in tests of other parts,
    // where a kill switch then cannot be set.
    Firewall* firewall = nullptr;
  };

  using ConnectOptions = TunnelConnectOptions;

  static std::shared_ptr<Tunnel> create(NetConfig& net, CommandRunner& runner, Options options);
  ~Tunnel();

  // None on success; otherwise the message that goes back to the app.
  std::optional<Error> Connect(const std::string& config, const std::string& serverIp,
                               const std::string& label, ConnectOptions options = {});
  void Disconnect();
  // A stop of the service: the block goes first, and a connect in progress
  // stops waiting on its programs.
  void Shutdown();
  // At start-up, after the network sweep: keeps the kill switch's block a
  // crashed run left (the tunnel is then in Error), removes a stray one.
  void RecoverBlock();
  // Whether the kill switch's block is engaged.
  bool KillSwitchOn() const;

  TunnelState State() const;
  std::string LastDetail() const;
  // The stable name of the failure that put the tunnel in Error; empty in
  // any other state.
  std::string LastCode() const;
  // "26.7.28" as the core in the binary folder reported it, read once; empty
  // for a core that reports no Xray version (which is then refused nothing).
  std::string CoreVersionText();
  // The same as far as a connect has read it, without running the core: a
  // status never waits on it.
  std::string KnownCoreVersion() const;
  // The server while connected; empty in any other state.
  ConnectedTunnel Connected() const;
  // Bytes through the adapter since the tunnel came up; zeros unless connected.
  std::pair<int64_t, int64_t> Stats();
  bool isDirty() const;  // under m_mu

  // For tests: the pinned server and the gateway found at the last connect.
  RouteState routeState();

 private:
  // Who ends the tunnel: the user's disconnect takes the block down last, a
  // stop of the service first.
  enum class Ending { Disconnect, ServiceStop };

  Tunnel(NetConfig& net, CommandRunner& runner, Options options);

  void end(Ending ending);
  void setState(TunnelState state);
  std::optional<CoreVersion> readCoreVersion();
  void setDetail(const std::string& detail);
  std::optional<Error> startLocked(const std::string& config, BlockPolicy policy);
  bool waitForSocks(std::chrono::milliseconds timeout);
  std::optional<Error> checkPortFree();
  // Why the tunnel failed when one of its programs has ended or ends within
  // `grace`; none while both run.
  std::optional<Error> programEnded(std::chrono::milliseconds grace);
  void postConnect();
  bool addressAdapter();
  struct GatewayWatch;
  void startGatewayWatchLocked(std::unique_ptr<RouteEvents> events);
  void stopGatewayWatchLocked();
  static void watchGateway(std::weak_ptr<Tunnel> self, std::shared_ptr<GatewayWatch> watch,
                           std::chrono::milliseconds settle);
  void followGateway(const GatewayWatch& watch);
  void recordRouteLocked(const std::string& via);
  void teardownLocked();
  std::optional<Error> engageLocked(const BlockPolicy& policy);
  void liftLocked();
  // Copies whether the block is engaged to where status reads it.
  void publishBlockLocked();
  // Ends a tunnel that failed in Error; with the kill switch's block still
  // engaged, the detail first says what the user can do.
  void failLocked(const std::string& code);
  void setBlockedDetail(const std::string& detail);
  void childExited(bool isXray, uint64_t generation);
  std::string programPath(const std::string& dir, const std::string& name) const;

  NetConfig& m_net;
  CommandRunner& m_runner;
  Options m_options;

  mutable std::mutex m_mu;
  mutable std::shared_mutex m_statusMu;
  TunnelState m_state = TunnelState::Idle;
  std::string m_lastErrDetail;
  std::string m_lastErrCode;
  int64_t m_baseRx = 0;
  int64_t m_baseTx = 0;

  std::unique_ptr<ChildProcess> m_xray;
  std::unique_ptr<ChildProcess> m_tun;
  // A fresh log per start, so a detail never mixes two runs.
  std::unique_ptr<ChildLog> m_xrayLog = std::make_unique<ChildLog>(40);
  std::unique_ptr<ChildLog> m_tunLog = std::make_unique<ChildLog>(40);
  uint64_t m_xrayGeneration = 0;
  uint64_t m_tunGeneration = 0;
  RouteState m_routes;                           // pinnedIP, origGateway, bypassAdded, routesAdded
  KillSwitch m_killSwitch;                       // what the firewall holds, if anything
  std::shared_ptr<GatewayWatch> m_gatewayWatch;  // while connected
  bool m_gatewayLost = false;                    // the last look found no default gateway
  bool m_killSwitchOn = false;                   // under m_statusMu: what status reports
  ConnectedTunnel m_connected;                   // under m_statusMu: meaningful while Connected
  std::string m_knownCoreVersion;                // under m_statusMu: a copy of what was read
  std::mutex m_versionMu;                        // held while the core tells its version
  bool m_versionRead = false;                    // under m_versionMu
  std::optional<CoreVersion> m_coreVersion;      // under m_versionMu
  std::atomic<bool> m_stopping{false};           // set by Shutdown, read without m_mu
};

}  // namespace orvusvc
