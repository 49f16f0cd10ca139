#include "tunnel.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "data_file.h"
#include "paths_log.h"
#include "route_record.h"
#include "sanitise_config.h"
#include "socks_account.h"
#include "tcp_probe.h"

namespace orvusvc {
namespace {

using namespace std::chrono_literals;

constexpr size_t kLabelBytes = 40;
// A server's name as status reports it: whole names, in any script.
constexpr size_t kStatusLabelBytes = 200;
// `xray version` answers at once; a core that hangs is not waited on.
constexpr auto kVersionLimit = 5000ms;
// A refused port is tried again this soon: the core opens it within
// milliseconds of its start.
constexpr auto kSocksRetry = 20ms;
// How often the adapter's existence is looked up while tun2socks makes it.
constexpr auto kAdapterPoll = 5ms;
// The longest a route watch sleeps without word of a change; where the
// platform gives no word, the gateway is read this often.
constexpr auto kGatewayCheck = 2000ms;
// A core stopped by the teardown before closes its port within this.
constexpr auto kPortFreeWait = 2000ms;
// A leak seen right as a tunnel program dies is the death, not a leak: the
// adapter (and its routes) go with the process, a moment before its exit is
// reported.
constexpr auto kExitGrace = 300ms;

// An error that names no failure of its own is the service's.
Error coded(const Error& e, const char* code) {
  return e.code().empty() ? Error(e.message(), code) : e;
}

// `serverIp` in dotted form when it is an IPv4 address, also written as an
// IPv4-mapped IPv6 address.
std::optional<std::string> dottedIpv4(const std::string& text) {
  std::string_view t = text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (auto v4 = ipv4Literal(t)) return v4;
  for (std::string_view prefix : {"::ffff:", "::FFFF:", "0:0:0:0:0:ffff:"}) {
    if (t.starts_with(prefix)) return ipv4Literal(t.substr(prefix.size()));
  }
  return std::nullopt;
}

constexpr const char* kBlockedNote = "Traffic stays blocked until you connect again or disconnect.";

}  // namespace

std::string_view stateText(TunnelState state) {
  switch (state) {
    case TunnelState::Idle:
      return "idle";
    case TunnelState::Connecting:
      return "connecting";
    case TunnelState::Connected:
      return "connected";
    case TunnelState::Error:
      return "error";
  }
  return "error";
}

std::vector<std::string> dialedEndpoints(const std::string& config, const std::string& server) {
  std::vector<std::string> out{server};
  const auto doc = nlohmann::json::parse(config, nullptr, /*allow_exceptions=*/false);
  const auto outbounds = doc.is_object() ? doc.find("outbounds") : doc.end();
  if (outbounds == doc.end() || !outbounds->is_array()) return out;
  for (const auto& outbound : *outbounds) {
    if (!outbound.is_object() || outbound.value("protocol", "") != "wireguard") continue;
    const auto settings = outbound.find("settings");
    if (settings == outbound.end() || !settings->is_object()) continue;
    const auto peers = settings->find("peers");
    if (peers == settings->end() || !peers->is_array()) continue;
    for (const auto& peer : *peers) {
      if (!peer.is_object() || !peer.contains("endpoint") || !peer["endpoint"].is_string())
        continue;
      const std::string endpoint = peer["endpoint"].get<std::string>();
      const auto host = ipv4Literal(std::string_view(endpoint).substr(0, endpoint.rfind(':')));
      if (host && std::find(out.begin(), out.end(), *host) == out.end()) out.push_back(*host);
    }
  }
  return out;
}

std::shared_ptr<Tunnel> Tunnel::create(NetConfig& net, CommandRunner& runner, Options options) {
  return std::shared_ptr<Tunnel>(new Tunnel(net, runner, std::move(options)));
}

// Shared by the tunnel and the watch's thread, which alone ends it.
struct Tunnel::GatewayWatch {
  std::unique_ptr<RouteEvents> events;
  std::atomic<bool> stopped{false};

  void stop() {
    stopped = true;
    events->close();
  }
};

namespace {

Tunnel::Options withDefaults(Tunnel::Options options) {
  if (!options.binaryDir) options.binaryDir = [] { return binaryDir(); };
  if (options.dataDir.empty()) options.dataDir = dataDir();
  if (!options.routeEvents) options.routeEvents = [] { return openRouteEvents(); };
  if (!options.portHeldBy) options.portHeldBy = localPortHeldBy;
  return options;
}

}  // namespace

Tunnel::Tunnel(NetConfig& net, CommandRunner& runner, Options options)
    : m_net(net),
      m_runner(runner),
      m_options(withDefaults(std::move(options))),
      m_killSwitch(m_options.firewall, m_options.dataDir) {}

Tunnel::~Tunnel() {
  if (m_gatewayWatch) m_gatewayWatch->stop();
}

TunnelState Tunnel::State() const {
  std::shared_lock lock(m_statusMu);
  return m_state;
}

std::string Tunnel::LastDetail() const {
  std::shared_lock lock(m_statusMu);
  return m_lastErrDetail;
}

std::string Tunnel::LastCode() const {
  std::shared_lock lock(m_statusMu);
  return m_state == TunnelState::Error ? m_lastErrCode : std::string();
}

void Tunnel::setState(TunnelState s) {
  std::unique_lock lock(m_statusMu);
  m_state = s;
}

void Tunnel::setDetail(const std::string& d) {
  std::unique_lock lock(m_statusMu);
  m_lastErrDetail = d;
}

bool Tunnel::KillSwitchOn() const {
  std::shared_lock lock(m_statusMu);
  return m_killSwitchOn;
}

bool Tunnel::isDirty() const {
  return m_xray || m_tun || m_routes.bypassAdded || m_routes.routesAdded;
}

RouteState Tunnel::routeState() {
  std::lock_guard lock(m_mu);
  return m_routes;
}

std::optional<Error> Tunnel::Connect(const std::string& config, const std::string& serverIp,
                                     const std::string& label, ConnectOptions options) {
  std::lock_guard lock(m_mu);
  if (m_stopping) return Error("the service is stopping", "busy");
  const auto ip = dottedIpv4(serverIp);
  if (!ip) return Error("serverIp must be a literal IPv4 address", "serverAddressRefused");
  if (config.empty()) return Error("config is empty", "configRejected");
  if (config.size() > kMaxConfigBytes) {
    return Error("config too large (" + std::to_string(config.size()) + " bytes)",
                 "configRejected");
  }
  const auto sanitised = sanitiseConfig(config);
  if (!sanitised) return Error::wrap("config rejected", sanitised.error(), "configRejected");
  // Refused before anything changes: a host route to such an address would
  // shadow the machine's own, or loop into the tunnel.
  if (auto problem =
          serverAddressProblem(*ip, m_net.localAddresses(), m_net.readDefaultGateway())) {
    logf("[svc] connect refused: server address refused: %s", problem->c_str());
    return Error("server address refused: " + *problem, "serverAddressRefused");
  }

  logf("[svc] connect requested (%s)", clip(label, kLabelBytes).c_str());
  BlockPolicy policy;
  policy.killSwitch = options.killSwitch;
  policy.allowLan = options.allowLan;
  policy.endpoints = dialedEndpoints(*sanitised, *ip);
  policy.corePort = static_cast<uint16_t>(m_options.socksPort);
  // Both programs are looked for before anything changes, so a connect that
  // could never start leaves no block behind.
  auto missing = [](Error err) {
    logf("[svc] connect FAILED: %s", err.message().c_str());
    return err;
  };
  const auto binDir = m_options.binaryDir();
  if (!binDir) return missing(Error(binDir.error().message(), "coreMissing"));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(programPath(*binDir, xrayProgramName()), ec)) {
    return missing(
        Error(xrayProgramName() + " not found — expected it in " + *binDir, "coreMissing"));
  }
  if (!std::filesystem::is_regular_file(programPath(*binDir, tun2socksProgramName()), ec)) {
    return missing(Error("tun2socks would not start: " + tun2socksProgramName() +
                             " is missing — expected it in " + *binDir,
                         "tun2socksMissing"));
  }
  // Refused here in words the app can show: the core itself would exit at
  // load with an error that names neither the server nor what to do.
  if (const std::optional<CoreVersion> version = readCoreVersion()) {
    if (auto unsupported = unsupportedByCore(nlohmann::ordered_json::parse(*sanitised), *version)) {
      logf("[svc] connect refused: %s", unsupported->c_str());
      return Error(*unsupported, "transportUnsupported");
    }
  }
  // The block goes in before anything starts, and a connect it cannot
  // protect does not start at all.
  if (policy.killSwitch) {
    if (auto err = engageLocked(policy)) {
      logf("[svc] connect refused: kill switch could not be set: %s", err->message().c_str());
      return Error::wrap("kill switch could not be set", *err, "killSwitchFailed");
    }
  }
  if (isDirty()) teardownLocked();
  if (!policy.killSwitch) liftLocked();
  {
    std::unique_lock st(m_statusMu);
    m_state = TunnelState::Connecting;
    m_lastErrDetail.clear();
  }
  m_routes.pinnedIP = *ip;

  if (auto err = startLocked(*sanitised, policy)) {
    const Error failed = coded(*err, "internal");
    failLocked(failed.code());
    logf("[svc] connect FAILED: %s", failed.message().c_str());
    return failed;
  }
  {
    std::unique_lock st(m_statusMu);
    m_state = TunnelState::Connected;
    m_connected = {clip(label, kStatusLabelBytes), *ip};
  }
  logf("[svc] connected");
  return std::nullopt;
}

std::optional<CoreVersion> Tunnel::readCoreVersion() {
  std::lock_guard lock(m_versionMu);
  if (m_versionRead) return m_coreVersion;
  const auto binDir = m_options.binaryDir();
  if (!binDir) return std::nullopt;
  const std::string path = programPath(*binDir, xrayProgramName());
  std::error_code ec;
  // Asked again once the program is there.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const CommandResult r = runCommand(path, {"version"}, kVersionLimit, Capture::stdoutOnly);
  if (!r.started) return std::nullopt;
  m_versionRead = true;
  m_coreVersion = coreVersionFromOutput(r.output);
  {
    std::unique_lock st(m_statusMu);
    m_knownCoreVersion = m_coreVersion ? m_coreVersion->text() : std::string();
  }
  logf("[svc] core version: %s", m_coreVersion ? m_coreVersion->text().c_str() : "none reported");
  return m_coreVersion;
}

std::string Tunnel::CoreVersionText() {
  const std::optional<CoreVersion> v = readCoreVersion();
  return v ? v->text() : std::string();
}

std::string Tunnel::KnownCoreVersion() const {
  std::shared_lock lock(m_statusMu);
  return m_knownCoreVersion;
}

ConnectedTunnel Tunnel::Connected() const {
  std::shared_lock lock(m_statusMu);
  return m_state == TunnelState::Connected ? m_connected : ConnectedTunnel();
}

std::string Tunnel::programPath(const std::string& dir, const std::string& name) const {
  return (std::filesystem::path(dir) / name).string();
}

std::optional<Error> Tunnel::startLocked(const std::string& config, BlockPolicy policy) {
  const auto binDir = m_options.binaryDir();
  if (!binDir) return coded(binDir.error(), "coreMissing");
  // Before the core starts: a program already on its port would get the
  // readiness probe and tun2socks' traffic.
  if (auto err = checkPortFree()) return err;
  // Set after the check of the app's document, which stays as it was sent.
  const auto account = newSocksAccount();
  if (!account) return account.error();
  const auto withAccount = withSocksAccount(config, *account);
  if (!withAccount) return withAccount.error();

  // Subscribed before the gateway is read, so a change while connecting is
  // still seen once the watch runs.
  std::unique_ptr<RouteEvents> routeEvents = m_options.routeEvents();
  if (std::string gw = m_net.readDefaultGateway(); !gw.empty()) m_routes.origGateway = gw;

  const std::string configPath = programPath(m_options.dataDir, "xray-config.json");
  if (auto err = replaceFile(configPath, *withAccount)) {
    return Error::wrap("could not write the xray config", *err, "internal");
  }

  const std::weak_ptr<Tunnel> self = weak_from_this();
  m_xrayLog = std::make_unique<ChildLog>(40);
  const uint64_t xrayGen = ++m_xrayGeneration;
  auto started = spawn(programPath(*binDir, xrayProgramName()), {"-config", configPath}, *binDir,
                       *m_xrayLog, [self, xrayGen](int) {
                         if (auto t = self.lock()) t->childExited(true, xrayGen);
                       });
  if (!started) {
    return Error::wrap(xrayProgramName() + " would not start", started.error(), "coreMissing");
  }
  m_xray = std::move(started.value());

  if (!waitForSocks(m_options.socksWait)) {
    if (m_stopping) return Error("the service is stopping", "busy");
    setDetail(m_xrayLog->tail());
    if (!m_xray->ended()) {
      return Error(
          "xray is running but never accepted on 127.0.0.1:" + std::to_string(m_options.socksPort),
          "coreNeverAccepted");
    }
    return Error("xray exited during startup", "coreExited");
  }
  // A program that took the port after the check, under the core's feet.
  if (!m_options.portHeldBy(m_options.socksPort, m_xray->pid())) {
    logf("[svc] the listener on 127.0.0.1:%d is not the core's", m_options.socksPort);
    return Error("port " + std::to_string(m_options.socksPort) + " is in use by another program",
                 "portInUse");
  }

  m_tunLog = std::make_unique<ChildLog>(40);
  const uint64_t tunGen = ++m_tunGeneration;
  auto tunStarted = spawn(programPath(*binDir, tun2socksProgramName()),
                          {"--device", kTunDevice, "--proxy",
                           socksProxyUrl(*account, m_options.socksPort), "--loglevel", "warn"},
                          *binDir, *m_tunLog, [self, tunGen](int) {
                            if (auto t = self.lock()) t->childExited(false, tunGen);
                          });
  if (!tunStarted) {
    return Error::wrap("tun2socks would not start", tunStarted.error(), "tun2socksMissing");
  }
  m_tun = std::move(tunStarted.value());

  // The server's host route goes through the machine's own gateway and needs
  // nothing of the adapter, so it goes in while the adapter is addressed; the
  // tunnel's routes wait for both.
  recordRouteLocked(m_routes.origGateway);
  auto bypass = std::async(std::launch::async, [this] { m_net.addBypassRoute(m_routes); });
  const bool addressed = addressAdapter();
  bypass.wait();
  if (!addressed) {
    if (m_stopping) return Error("the service is stopping", "busy");
    setDetail(m_tunLog->tail());
    if (m_tun->ended()) return Error("tun2socks exited during startup", "tun2socksExited");
    return Error("the " + quote(kAdapterName) +
                     " adapter never appeared — is wintun.dll next to tun2socks.exe?",
                 "adapterNoAddress");
  }

  // Name queries only through the tunnel and no IPv6 outside it, in place
  // before the routes send anything in; with the kill switch the block now
  // also lets the adapter through.
  if (m_options.firewall) {
    policy.adapterUp = true;
    if (auto err = engageLocked(policy)) {
      return Error::wrap("DNS guard could not be set", *err, "dnsGuardFailed");
    }
  }

  if (!m_net.addTunRoutes(m_routes)) {
    return Error("could not point the default route at the tunnel", "routesFailed");
  }
  // A program that died while the routes went in must not be answered
  // "connected".
  if (auto err = programEnded(0ms)) return err;

  const auto [rx, tx] = m_net.readAdapterBytes();
  {
    std::unique_lock st(m_statusMu);
    m_baseRx = rx;
    m_baseTx = tx;
  }
  startGatewayWatchLocked(std::move(routeEvents));
  // Waits on mu, so it starts its work once Connect has returned.
  std::thread([self] {
    if (auto t = self.lock()) t->postConnect();
  }).detach();
  return std::nullopt;
}

// The first attempt waits only until tun2socks has made the adapter; the
// attempts and their pauses keep the bound the fixed pacing had.
bool Tunnel::addressAdapter() {
  const auto deadline =
      std::chrono::steady_clock::now() + m_options.addressAttempts * m_options.addressPause;
  for (int attempt = 0; attempt < m_options.addressAttempts && !m_tun->ended() && !m_stopping;
       ++attempt) {
    while (!m_net.adapterExists() && !m_tun->ended() && !m_stopping &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kAdapterPoll);
    }
    if (m_tun->ended()) return false;
    if (m_net.setAdapterAddress()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(m_options.addressPause);
  }
  return false;
}

// Written before the route goes in: a crash between the two must not leave a
// route that no later start knows of.
void Tunnel::recordRouteLocked(const std::string& via) {
  const auto server = ipv4Literal(m_routes.pinnedIP);
  const auto gateway = ipv4Literal(via);
  if (!server || !gateway) return;
  if (auto err = writeRouteRecord(m_options.dataDir, {*server, *gateway})) {
    logf("[svc] the server's route could not be recorded: %s", err->message().c_str());
  }
}

void Tunnel::startGatewayWatchLocked(std::unique_ptr<RouteEvents> events) {
  stopGatewayWatchLocked();
  if (!events) return;
  auto watch = std::make_shared<GatewayWatch>();
  watch->events = std::move(events);
  m_gatewayWatch = watch;
  m_gatewayLost = false;
  std::thread(watchGateway, weak_from_this(), watch, m_options.gatewaySettle).detach();
}

void Tunnel::stopGatewayWatchLocked() {
  if (!m_gatewayWatch) return;
  m_gatewayWatch->stop();
  m_gatewayWatch.reset();
}

// Holds no part of the tunnel while it waits, so a teardown never waits on it.
void Tunnel::watchGateway(std::weak_ptr<Tunnel> self, std::shared_ptr<GatewayWatch> watch,
                          std::chrono::milliseconds settle) {
  while (!watch->stopped) {
    const bool changed = watch->events->wait(kGatewayCheck);
    if (watch->stopped) return;
    // Without word of changes, every wait's end is a poll.
    if (!changed && watch->events->notifies()) continue;
    while (watch->events->wait(settle)) {
      if (watch->stopped) return;
    }
    if (watch->stopped) return;
    if (auto t = self.lock()) {
      t->followGateway(*watch);
    } else {
      return;
    }
  }
}

// Offline is not a failure: the host route stays until a gateway returns.
void Tunnel::followGateway(const GatewayWatch& watch) {
  std::lock_guard lock(m_mu);
  if (m_gatewayWatch.get() != &watch || State() != TunnelState::Connected) return;
  const std::string gateway = m_net.readDefaultGateway();
  const auto next = ipv4Literal(gateway);
  if (!next) {
    if (!m_gatewayLost) {
      logf("[svc] no default gateway; the server's route waits for one");
      m_gatewayLost = true;
    }
    return;
  }
  const bool back = std::exchange(m_gatewayLost, false);
  if (*next == m_routes.origGateway && !back) return;
  const std::string previous = m_routes.origGateway.empty() ? "none" : m_routes.origGateway;
  recordRouteLocked(*next);
  if (!m_net.moveBypassRoute(m_routes, *next)) return;
  if (previous == *next) {
    logf("[svc] gateway back: %s", next->c_str());
  } else {
    logf("[svc] gateway changed: %s -> %s", previous.c_str(), next->c_str());
  }
}

std::optional<Error> Tunnel::checkPortFree() {
  const auto deadline = std::chrono::steady_clock::now() + kPortFreeWait;
  while (localPortTaken(m_options.socksPort)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      logf("[svc] 127.0.0.1:%d is taken before the core starts", m_options.socksPort);
      return Error("port " + std::to_string(m_options.socksPort) + " is in use by another program",
                   "portInUse");
    }
    std::this_thread::sleep_for(kSocksRetry);
  }
  return std::nullopt;
}

std::optional<Error> Tunnel::programEnded(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    if (m_tun && m_tun->ended()) {
      setDetail(m_tunLog->tail());
      return Error("tun2socks exited during startup", "tun2socksExited");
    }
    if (m_xray && m_xray->ended()) {
      setDetail(m_xrayLog->tail());
      return Error("xray exited during startup", "coreExited");
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

bool Tunnel::waitForSocks(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline && !m_stopping) {
    if (!m_xray || m_xray->ended()) return false;
    if (localPortAccepts(m_options.socksPort, 800ms)) return true;
    std::this_thread::sleep_for(kSocksRetry);
  }
  return false;
}

void Tunnel::postConnect() {
  std::lock_guard lock(m_mu);
  if (State() != TunnelState::Connected) return;
  m_net.blockIPv6();
  const std::string via = m_net.leakProbe();
  if (!via.empty() && via != kAdapterName) {
    if (auto ended = programEnded(kExitGrace)) {
      logf("[svc] %s, not a leak — disconnecting", ended->message().c_str());
      failLocked(ended->code());
      return;
    }
    logf("[svc] LEAK: traffic exits via %s, not %s — disconnecting", quote(via).c_str(),
         quote(kAdapterName).c_str());
    setDetail("internet-bound traffic exits via " + via + ", not the tunnel");
    failLocked("leakFound");
  }
}

// A tunnel program that dies on its own would leave every route pointing into
// a dead adapter while "connected" is reported: tear down and say so.
void Tunnel::childExited(bool isXray, uint64_t generation) {
  std::lock_guard lock(m_mu);
  const auto& child = isXray ? m_xray : m_tun;
  if (!child || generation != (isXray ? m_xrayGeneration : m_tunGeneration)) return;
  if (State() != TunnelState::Connected) return;
  logf("[svc] %s exited while connected",
       (isXray ? xrayProgramName() : tun2socksProgramName()).c_str());
  setDetail((isXray ? m_xrayLog : m_tunLog)->tail());
  failLocked(isXray ? "coreExited" : "tun2socksExited");
}

void Tunnel::Disconnect() { end(Ending::Disconnect); }

// A stop by the system (service manager, shutdown) lifts the kill switch too:
// only a crash keeps it.
void Tunnel::Shutdown() { end(Ending::ServiceStop); }

// A stop of the service takes the block down first, so that whatever of the
// teardown the system cuts short never leaves the machine offline; its flag
// goes up before the lock, so that a connect in progress stops waiting.
void Tunnel::end(Ending ending) {
  const bool serviceStop = ending == Ending::ServiceStop;
  if (serviceStop) m_stopping = true;
  std::lock_guard lock(m_mu);
  logf("[svc] %s", serviceStop ? "shutting down — lifting the block, then tearing the tunnel down"
                               : "disconnect requested");
  if (serviceStop) liftLocked();
  teardownLocked();
  if (!serviceStop) liftLocked();
  setState(TunnelState::Idle);
}

void Tunnel::teardownLocked() {
  stopGatewayWatchLocked();
  m_net.removeTunRoutes(m_routes, /*force=*/true);
  m_net.removeBypassRoute(m_routes);
  removeRouteRecord(m_options.dataDir);
  stopProcess(m_tun.get(), m_runner);
  stopProcess(m_xray.get(), m_runner);
  m_tun.reset();
  m_xray.reset();
  m_net.cleanupSweep();
  // The guard goes with the tunnel; the kill switch's block stays, without
  // the permits that only the tunnel needed.
  if (m_killSwitch.blocking()) {
    if (m_killSwitch.held()->adapterUp) {
      BlockPolicy closed = *m_killSwitch.held();
      closed.adapterUp = false;
      if (auto err = engageLocked(closed)) {
        logf("[svc] kill switch could not drop the tunnel's permits: %s", err->message().c_str());
      }
    }
  } else {
    liftLocked();
  }
}

std::optional<Error> Tunnel::engageLocked(const BlockPolicy& policy) {
  std::optional<Error> err = m_killSwitch.engage(policy);
  publishBlockLocked();
  return err;
}

void Tunnel::liftLocked() {
  m_killSwitch.lift();
  publishBlockLocked();
}

void Tunnel::publishBlockLocked() {
  const bool on = m_killSwitch.blocking();
  std::unique_lock st(m_statusMu);
  m_killSwitchOn = on;
}

void Tunnel::failLocked(const std::string& code) {
  teardownLocked();
  {
    std::unique_lock st(m_statusMu);
    m_state = TunnelState::Error;
    m_lastErrCode = code;
  }
  if (KillSwitchOn()) setBlockedDetail(LastDetail());
}

void Tunnel::setBlockedDetail(const std::string& detail) {
  setDetail(detail.empty() ? kBlockedNote : std::string(kBlockedNote) + "\n" + detail);
}

void Tunnel::RecoverBlock() {
  std::lock_guard lock(m_mu);
  const RecoveredBlock found = m_killSwitch.recover();
  publishBlockLocked();
  if (found.kind == RecoveredBlock::None) return;
  if (found.kind == RecoveredBlock::Unknown) {
    // Said as far as it is known, with no claim of a block.
    setState(TunnelState::Error);
    setDetail(
        "The service restarted while the kill switch was on, and the packet filter "
        "cannot be checked (" +
        found.why + "): traffic may still be blocked.");
    return;
  }
  {
    std::unique_lock st(m_statusMu);
    m_state = TunnelState::Error;
    m_lastErrCode = "tunnelDied";
  }
  setBlockedDetail("The service restarted while the kill switch was on.");
}

std::pair<int64_t, int64_t> Tunnel::Stats() {
  int64_t rx0, tx0;
  {
    std::shared_lock lock(m_statusMu);
    if (m_state != TunnelState::Connected) return {0, 0};
    rx0 = m_baseRx;
    tx0 = m_baseTx;
  }
  const auto [rx, tx] = m_net.readAdapterBytes();
  return {std::max<int64_t>(0, rx - rx0), std::max<int64_t>(0, tx - tx0)};
}

}  // namespace orvusvc
