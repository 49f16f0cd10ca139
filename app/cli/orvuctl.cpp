// orvuctl: the app's logic from a terminal, for people and scripts.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "core/key_parser.h"
#include "core/share_link_converter.h"
#include "core/tunnel_config.h"
#include "pipe/service_pipe.h"
#include "resolver/ipv4_resolver.h"

#ifdef ORVUCTL_WITH_ENGINE
#include <QCoreApplication>
#include <QCoroTask>
#include <QCoroTimer>
#include <QLoggingCategory>
#include <QTimer>

#include "controllers/vpn_controller.h"
#include "platform/app_settings.h"
#include "platform/http_client.h"
#include "platform/preferences.h"
#include "services/advanced_settings.h"
#include "services/diagnostics.h"
#include "services/pipe_client.h"
#include "services/service_engine.h"
#include "stop_signal.h"
#endif

namespace {

using orvu::VpnServer;
using Json = nlohmann::ordered_json;

constexpr const char* kUsage =
    "usage: orvuctl parse TEXT | parse-body FILE|- | xray-config LINK [--fragment on|off] | "
    "windows-config FILE|- [--fragment on|off] | "
    "connect LINK | status | stats | disconnect | import TEXT | keys | servers | switch ID | "
    "warp register | warp license KEY | warp mode off|full|detour | diag | up";

int fail(const std::string& message) {
  std::cerr << "error: " << message << "\n";
  return 1;
}

void printJson(const Json& j) {
  std::cout << j.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
}

Json serverJson(const VpnServer& s) {
  return Json{{"id", s.id},     {"name", s.name},
              {"flag", s.flag}, {"protocol", orvu::name(s.protocol)},
              {"host", s.host}, {"port", s.port},
              {"link", s.link}, {"latencyMs", s.latencyMs ? Json(*s.latencyMs) : Json(nullptr)}};
}

Json serversJson(const std::vector<VpnServer>& servers) {
  Json list = Json::array();
  for (const auto& s : servers) list.push_back(serverJson(s));
  return list;
}

// The whole of FILE, or of standard input for "-".
std::optional<std::string> readInput(const std::string& path) {
  if (path == "-") {
    return std::string(std::istreambuf_iterator<char>(std::cin), {});
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

int cmdParse(const std::string& text) {
  const auto parsed = orvu::KeyParser::parse(text);
  if (!parsed) {
    const std::string why = orvu::KeyParser::refusal(text);
    return fail(why.empty() ? "could not read that key" : "could not read that key: " + why);
  }
  printJson(Json{{"kind", orvu::name(parsed->kind)},
                 {"protocol", orvu::name(parsed->protocol)},
                 {"name", parsed->name},
                 {"needsResolve", parsed->needsResolve},
                 {"servers", serversJson(parsed->servers)}});
  return 0;
}

int cmdParseBody(const std::string& path) {
  const auto body = readInput(path);
  if (!body) return fail("could not read " + path);
  printJson(Json{{"servers", serversJson(orvu::KeyParser::parseSubscriptionBody(*body))}});
  return 0;
}

// The app's "TLS fragment" switch as stored; without the app's Qt layer there
// is no store, and the app's default holds.
bool storedTlsFragment() {
#ifdef ORVUCTL_WITH_ENGINE
  const orvu::SettingsPreferences prefs;
  return orvu::loadTlsFragment(prefs);
#else
  return true;
#endif
}

int cmdXrayConfig(const std::string& link, bool fragment) {
  const auto result = orvu::shareLinkToXrayConfig(link);
  if (!result.ok()) return fail(result.error);
  std::cout << (fragment ? orvu::withTlsFragment(result.config) : result.config) << "\n";
  return 0;
}

int cmdTunnelConfig(const std::string& path, bool fragment) {
  const auto text = readInput(path);
  if (!text) return fail("could not read " + path);
  const auto pinned = orvu::pinServerIp(*text, orvu::resolveIpv4);
  orvu::TunnelOptions options;
  options.tlsFragment = fragment;
  std::cout << orvu::prepareTunnelConfig(pinned.config, pinned.serverIp, options) << "\n";
  std::cerr << "serverIp: " << pinned.serverIp.value_or("none") << "\n";
  return 0;
}

#ifdef ORVUCTL_WITH_ENGINE

// The service commands go through the app's own pipe client and engine, so
// orvuctl behaves as the app does: the same limits and messages, and the same
// preferences store, so the traffic total carries over. Each status change is
// echoed as it happens.
struct Engine {
  Engine() {
    QObject::connect(&engine, &orvu::ServiceEngine::statusChanged, [](orvu::VpnStatus status) {
      std::cout << "status: " << orvu::name(status) << std::endl;
    });
  }

  orvu::SettingsPreferences prefs;
  orvu::ServiceEngine engine{orvu::TrafficTotal(prefs)};
};

int cmdConnect(const std::string& link) {
  Engine e;
  // The name becomes the service's label; a link the parser refuses still goes
  // to the engine, whose conversion says what is wrong with it.
  VpnServer server = orvu::KeyParser::parseLine(link).value_or(VpnServer{});
  server.link = link;
  // The engine's polls and probes are timers: the event loop stops as soon as
  // the start is over, and the tunnel stays up in the service.
  const orvu::StartResult result =
      QCoro::waitFor(e.engine.start(std::move(server), orvu::connectOptionsFrom(e.prefs)));
  if (!result.ok()) return fail(result.error->toStdString());
  if (e.engine.lastAnswer()) printJson(*e.engine.lastAnswer());
  return 0;
}

int cmdDisconnect() {
  Engine e;
  QCoro::waitFor(e.engine.stop());
  if (!e.engine.lastAnswer()) return fail("no answer from the service");
  printJson(*e.engine.lastAnswer());
  return 0;
}

int cmdAsk(const std::string& op) {
  const orvu::EngineOptions limits;
  const orvu::PipeClient pipe;
  const std::optional<Json> answer = QCoro::waitFor(
      pipe.request(Json{{"op", op}}, op == "stats" ? limits.statsLimit : limits.statusLimit));
  if (!answer) return fail("no answer from the service");
  printJson(*answer);
  return 0;
}

// The real engine, counting its pings in flight: the controller starts ping
// refreshes without awaiting them, and the command waits for those to end.
class CountingEngine final : public orvu::ServiceEngine {
 public:
  using ServiceEngine::ServiceEngine;

  QCoro::Task<int> ping(VpnServer server) override {
    ++m_inFlight;
    const int ms = co_await ServiceEngine::ping(std::move(server));
    --m_inFlight;
    co_return ms;
  }
  int inFlight() const { return m_inFlight; }

 private:
  int m_inFlight = 0;
};

// The controller as the app builds it: the user's store, the real engine and
// the settings of the build and the environment.
struct App {
  orvu::SettingsPreferences prefs;
  orvu::HttpClient http;
  CountingEngine engine{orvu::TrafficTotal(prefs)};
  orvu::VpnController controller{engine, prefs, http, orvu::AppSettings::load()};
};

bool isSubscriptionUrl(const std::string& source) {
  return source.starts_with("http://") || source.starts_with("https://");
}

// Waits for the ping refreshes the controller started, then fetches the usage
// of `sources` itself (the fetches it started cannot be awaited), so what is
// printed is what the app would show once everything has arrived.
QCoro::Task<> settle(App& app, std::vector<std::string> sources) {
  // A refresh pings one server after the other with no turn of the event loop
  // in between: nothing in flight at a turn means every refresh has ended.
  // The stored keys refresh in the background from the start on.
  while (app.controller.keys().refreshesRunning() > 0)
    co_await QCoro::sleepFor(std::chrono::milliseconds(5));
  while (app.engine.inFlight() > 0) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
  for (const std::string& source : sources) {
    if (isSubscriptionUrl(source))
      co_await app.controller.usage().fetch(QString::fromStdString(source));
  }
}

template <typename T>
Json orNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The keys, the selection and the selected key's usage, as the app shows them.
// Built outside the coroutines: GCC 12 mishandles brace-initialised JSON there.
Json keysJson(const orvu::KeysController& c, const orvu::UsageController& u) {
  Json keys = Json::array();
  for (const orvu::VpnKey& key : c.keys()) {
    keys.push_back(Json{{"id", key.id},
                        {"protocol", orvu::name(key.protocol)},
                        {"name", key.name},
                        {"source", key.source},
                        {"servers", serversJson(key.servers)}});
  }
  const orvu::VpnKey* key = c.selectedKey();
  const std::optional<QDateTime> expiry = u.expiry(key);
  const std::optional<QString> title = u.title(key);
  Json usage{{"used", orNull(u.usedBytes(key))},
             {"total", orNull(u.totalBytes(key))},
             {"expires", expiry ? Json(expiry->toSecsSinceEpoch()) : Json(nullptr)},
             {"title", title ? Json(title->toStdString()) : Json(nullptr)},
             {"expired", u.ended(key)}};
  const auto& selected = c.selectedServer();
  return Json{{"keys", std::move(keys)},
              {"protocol", orvu::name(c.protocol())},
              {"selectedServer", selected ? Json(selected->id) : Json(nullptr)},
              {"usage", std::move(usage)}};
}

void printImport(bool imported, bool expired) {
  printJson(Json{{"imported", imported}, {"expired", expired}});
}

QCoro::Task<int> runImport(App& app, QString text) {
  co_await app.controller.loadPersisted();
  const bool imported = co_await app.controller.keys().importFromRaw(std::move(text));
  std::vector<std::string> sources;
  // The imported key is the last one; the store was written before the import ended.
  if (imported && app.controller.keys().hasKeys())
    sources.push_back(app.controller.keys().keys().back().source);
  co_await settle(app, std::move(sources));
  printImport(imported, app.controller.keys().lastImportExpired());
  co_return imported ? 0 : 1;
}

QCoro::Task<int> runKeys(App& app) {
  co_await app.controller.loadPersisted();
  std::vector<std::string> sources;
  for (const orvu::VpnKey& key : app.controller.keys().keys()) sources.push_back(key.source);
  co_await settle(app, std::move(sources));
  printJson(keysJson(app.controller.keys(), app.controller.usage()));
  co_return 0;
}

Json appServersJson(const orvu::ProviderController& c) {
  Json servers = Json::array();
  for (const orvu::AppServer& s : c.appServers()) {
    servers.push_back(Json{{"id", s.id},
                           {"name", s.name.toStdString()},
                           {"country", s.country.toStdString()},
                           {"flag", s.flag.toStdString()},
                           {"free", s.free},
                           {"locked", s.locked}});
  }
  return Json{{"current", orNull(c.currentAppServerId())}, {"servers", std::move(servers)}};
}

QCoro::Task<int> runServers(App& app) {
  co_await app.controller.loadPersisted();
  co_await app.controller.provider().fetchAppServers();
  printJson(appServersJson(app.controller.provider()));
  co_return 0;
}

QCoro::Task<int> runSwitch(App& app, std::string id) {
  co_await app.controller.loadPersisted();
  co_await app.controller.provider().fetchAppServers();
  std::optional<orvu::AppServer> target;
  for (const orvu::AppServer& s : app.controller.provider().appServers()) {
    if (std::to_string(s.id) == id) target = s;
  }
  if (!target) co_return fail("no provider server with id " + id);
  const orvu::SwitchResult result = co_await app.controller.switchAppServer(*target);
  std::cout << orvu::name(result) << "\n";
  co_return result == orvu::SwitchResult::ok ? 0 : 1;
}

// A new WARP device, stored as the app stores it.
QCoro::Task<int> runWarpRegister(App& app) {
  co_await app.controller.loadPersisted();
  const bool registered = co_await app.controller.warp().generate();
  if (!registered || !app.controller.warp().service().account())
    co_return fail("WARP registration failed");
  printJson(app.controller.warp().service().account()->toJson());
  co_return 0;
}

QCoro::Task<int> runWarpLicense(App& app, QString key) {
  co_await app.controller.loadPersisted();
  if (!app.controller.warp().registered())
    co_return fail("no WARP device: run warp register first");
  const bool applied = co_await app.controller.warp().applyLicense(std::move(key));
  if (!applied) co_return fail("the licence was not accepted");
  std::cout << app.controller.warp().license().toStdString() << "\n";
  co_return 0;
}

// Sets the mode the next connect uses; a mode other than off registers a
// device first when there is none, as the app does.
QCoro::Task<int> runWarpMode(App& app, orvu::WarpMode mode) {
  co_await app.controller.loadPersisted();
  co_await app.controller.setWarpMode(mode);
  if (mode != orvu::WarpMode::off && !app.controller.warp().registered()) {
    co_return fail("mode set, but WARP registration failed");
  }
  std::cout << orvu::warpModeName(app.controller.warp().mode()) << "\n";
  co_return 0;
}

int warpCommand(const std::string& sub, const std::string& arg) {
  App app;
  if (sub == "register") return QCoro::waitFor(runWarpRegister(app));
  if (sub == "license") return QCoro::waitFor(runWarpLicense(app, QString::fromStdString(arg)));
  for (orvu::WarpMode mode : {orvu::WarpMode::off, orvu::WarpMode::full, orvu::WarpMode::detour}) {
    if (arg == orvu::warpModeName(mode)) return QCoro::waitFor(runWarpMode(app, mode));
  }
  return fail("unknown WARP mode: " + arg + " (off, full or detour)");
}

// The report the app's Settings copy for support, from the same store and
// the app's own log folder.
int cmdDiag() {
  // The app's identity (setAppIdentity), which names its data folder.
  QCoreApplication::setOrganizationName(QStringLiteral("Orvu"));
  QCoreApplication::setApplicationName(QStringLiteral("Orvu VPN"));
  const orvu::SettingsPreferences prefs;
  const QString report = QCoro::waitFor(orvu::collectDiagnostics(prefs));
  std::cout << report.toStdString();
  return 0;
}

// ---- up: the app's session without a window ----

// One line per change of what a script can act on: the status, the server
// and why it failed. The session's clock and counters change nothing here.
class UpReport {
 public:
  explicit UpReport(orvu::VpnController& controller) : m_controller(controller) {
    QObject::connect(&controller.session(), &orvu::SessionController::changed, [this] { print(); });
    QObject::connect(&controller.session(), &orvu::SessionController::failedOver,
                     [](const VpnServer& from, const VpnServer& to) {
                       printLine(Json{{"event", "failover"}, {"from", from.id}, {"to", to.id}});
                     });
  }

  void print() {
    const orvu::SessionController& session = m_controller.session();
    const std::optional<VpnServer>& server = m_controller.keys().selectedServer();
    Json line{{"status", orvu::name(session.status())},
              {"server", server ? Json(server->id) : Json(nullptr)},
              {"label", server ? Json(server->name) : Json(nullptr)}};
    if (session.status() == orvu::VpnStatus::error)
      line["failure"] = orvu::name(session.failure().kind);
    if (line == m_last) return;
    m_last = line;
    printLine(line);
  }

 private:
  // Flushed at once: a script reads each line as it comes.
  static void printLine(const Json& j) {
    std::cout << j.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
  }

  orvu::VpnController& m_controller;
  Json m_last;
};

// Connects what the power button would: the stored keys' selection, or the
// fastest server when the automatic choice is on.
QCoro::Task<> upStart(App& app, UpReport& report) {
  co_await app.controller.loadPersisted();
  // The state before the connect, whether or not the load changed anything.
  report.print();
  if (!app.controller.keys().selectedServer()) {
    fail("no server to connect: import a key first");
    QCoreApplication::exit(1);
    co_return;
  }
  const orvu::StartResult result = co_await app.controller.session().connectTunnel();
  Q_UNUSED(result);  // told by the status lines; the session may still fail over
}

QCoro::Task<> upStop(App& app) {
  co_await app.controller.session().disconnectTunnel();
  QCoreApplication::exit(0);
}

int cmdUp() {
  App app;
  UpReport report(app.controller);
  bool stopping = false;
  orvu::watchStopSignals([&app, &stopping] {
    if (stopping) return;
    stopping = true;
    upStop(app);
  });
  QTimer::singleShot(0, [&app, &report] { upStart(app, report); });
  return QCoreApplication::exec();
}

int appCommand(int argc, char** argv, const std::string& cmd, const std::string& arg,
               const std::string& arg2 = {}) {
  QCoreApplication qapp(argc, argv);
  // The engine's diagnostics would mix with the one error line scripts read;
  // QT_LOGGING_RULES still brings them back.
  QLoggingCategory::setFilterRules(QStringLiteral("default.info=false"));
  if (cmd == "connect") return cmdConnect(arg);
  if (cmd == "disconnect") return cmdDisconnect();
  if (cmd == "import") {
    App app;
    return QCoro::waitFor(runImport(app, QString::fromStdString(arg)));
  }
  if (cmd == "keys") {
    App app;
    return QCoro::waitFor(runKeys(app));
  }
  if (cmd == "servers") {
    App app;
    return QCoro::waitFor(runServers(app));
  }
  if (cmd == "switch") {
    App app;
    return QCoro::waitFor(runSwitch(app, arg));
  }
  if (cmd == "warp") return warpCommand(arg, arg2);
  if (cmd == "diag") return cmdDiag();
  if (cmd == "up") return cmdUp();
  return cmdAsk(cmd);
}

#else

// Without the app's Qt layer: the bare exchange, one request and its answer.
int cmdAsk(const std::string& op) {
  const std::optional<std::string> line = orvu::ServicePipe::exchangeLine(Json{{"op", op}}.dump());
  if (!line) return fail("no answer from the service");
  const Json answer = Json::parse(*line, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return fail("no answer from the service");
  printJson(answer);
  return 0;
}

int appCommand(int, char**, const std::string& cmd, const std::string&, const std::string& = {}) {
  if (cmd == "connect") return fail("connect needs the app's engine (build with ORVU_BUILD_GUI)");
  if (cmd == "import" || cmd == "keys" || cmd == "servers" || cmd == "switch" || cmd == "warp") {
    return fail(cmd + " needs the app's controller (build with ORVU_BUILD_GUI)");
  }
  if (cmd == "diag") return fail("diag needs the app's Qt layer (build with ORVU_BUILD_GUI)");
  if (cmd == "up") return fail("up needs the app's controller (build with ORVU_BUILD_GUI)");
  return cmdAsk(cmd);
}

#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail(kUsage);
  const std::string cmd = argv[1];
  const bool hasArg = argc == 3;
  if (cmd == "parse" && hasArg) return cmdParse(argv[2]);
  if (cmd == "parse-body" && hasArg) return cmdParseBody(argv[2]);
  if (cmd == "xray-config" || cmd == "windows-config") {
    // "--fragment on|off" after the argument overrides the stored switch.
    std::optional<bool> fragment;
    if (argc == 5 && std::string(argv[3]) == "--fragment") {
      const std::string value = argv[4];
      if (value == "on" || value == "off") fragment = value == "on";
    }
    if (argc != 3 && !fragment) return fail(kUsage);
    const bool on = fragment ? *fragment : storedTlsFragment();
    return cmd == "xray-config" ? cmdXrayConfig(argv[2], on) : cmdTunnelConfig(argv[2], on);
  }
  if ((cmd == "connect" || cmd == "import" || cmd == "switch") && hasArg) {
    return appCommand(argc, argv, cmd, argv[2]);
  }
  if ((cmd == "status" || cmd == "stats" || cmd == "disconnect" || cmd == "keys" ||
       cmd == "servers" || cmd == "diag" || cmd == "up") &&
      argc == 2) {
    return appCommand(argc, argv, cmd, "");
  }
  if (cmd == "warp" && argc == 3 && std::string(argv[2]) == "register") {
    return appCommand(argc, argv, cmd, argv[2]);
  }
  if (cmd == "warp" && argc == 4 &&
      (std::string(argv[2]) == "license" || std::string(argv[2]) == "mode")) {
    return appCommand(argc, argv, cmd, argv[2], argv[3]);
  }
  return fail(kUsage);
}
