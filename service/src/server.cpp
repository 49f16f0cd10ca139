#include "server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "paths_log.h"
#include "pipe.h"
#include "version.h"

namespace orvusvc {

namespace {

constexpr size_t kReadBuffer = 16384;
constexpr size_t kMaxLineBytes = 270336;
// Served at once; the clients after them wait in the listener's queue, which
// costs the service no descriptor, until a connection ends.
constexpr size_t kMaxConnections = 64;
// Served at once for one account, so that one account's crowd is turned away
// while the others still find room.
constexpr size_t kMaxPerAccount = 16;
// The bytes of unfinished request lines over all connections. The first
// bytes of each line are not counted, so a short request (a status) is never
// refused for want of room.
constexpr size_t kBufferBudget = size_t{8} << 20;
constexpr size_t kUncountedLineBytes = 4096;

// The system's own accounts count only against the total: nothing of ours
// could hold them back anyway, and the service's own tools run as them.
bool isSystemAccount(const std::string& account) {
  return account.empty() || account == "0" || account == "S-1-5-18";
}

struct Request {
  std::string Op;
  std::string Config;
  std::string ServerIP;
  std::string Label;
  bool KillSwitch = false;
  bool AllowLan = false;
};

struct Response {
  bool OK = false;
  std::string Error;
  std::string Code;
  std::string State;
  std::string Detail;
  int64_t RxBytes = 0;
  int64_t TxBytes = 0;
  bool KillSwitch = false;
  std::string CoreVersion;
  std::string Label;
  std::string ServerIp;
  std::string Version = kServiceVersion;

  std::string encode() const {
    nlohmann::ordered_json j;
    j["ok"] = OK;
    if (!Error.empty()) j["error"] = Error;
    if (!Code.empty()) j["code"] = Code;
    if (!State.empty()) j["state"] = State;
    if (!Detail.empty()) j["detail"] = Detail;
    if (RxBytes != 0) j["rxBytes"] = RxBytes;
    if (TxBytes != 0) j["txBytes"] = TxBytes;
    if (KillSwitch) j["killSwitch"] = true;
    if (!CoreVersion.empty()) j["coreVersion"] = CoreVersion;
    if (!Label.empty()) j["label"] = Label;
    if (!ServerIp.empty()) j["serverIp"] = ServerIp;
    j["version"] = Version;
    // A child's output in "detail" need not be valid UTF-8.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  }
};

// Decodes one request line; none unless it is an object whose known keys hold
// texts (null counts as absent).
std::optional<Request> decodeRequest(std::string_view line) {
  const auto doc = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  Request req;
  const std::pair<const char*, std::string*> fields[] = {
      {"op", &req.Op}, {"config", &req.Config}, {"serverIp", &req.ServerIP}, {"label", &req.Label}};
  for (const auto& [key, field] : fields) {
    const auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get_ref<const std::string&>();
  }
  const std::pair<const char*, bool*> flags[] = {{"killSwitch", &req.KillSwitch},
                                                 {"allowLan", &req.AllowLan}};
  for (const auto& [key, flag] : flags) {
    const auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_boolean()) return std::nullopt;
    *flag = it->get<bool>();
  }
  return req;
}

bool isBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

enum class LineStatus { line, end, tooLong, failed };

// Bytes shared by all connections; a take that would pass the limit fails.
class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : m_limit(limit) {}
  bool take(size_t n) {
    size_t used = m_used.load();
    do {
      if (n > m_limit - used) return false;
    } while (!m_used.compare_exchange_weak(used, used + n));
    return true;
  }
  void give(size_t n) { m_used -= n; }

 private:
  const size_t m_limit;
  std::atomic<size_t> m_used{0};
};

// A buffered reader of one connection. The line it is gathering is charged
// to the budget until the next line begins.
class LineReader {
 public:
  LineReader(PipeConn& conn, ByteBudget& budget)
      : m_conn(conn), m_budget(budget), m_buf(kReadBuffer) {}
  ~LineReader() { m_budget.give(m_charged); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // One line without its "\n" (and a "\r" before it). The limit counts the
  // line without its terminator. A line the budget cannot hold counts as too
  // long.
  LineStatus readLine(size_t limit, Deadline deadline, std::string* line) {
    line->clear();
    m_budget.give(std::exchange(m_charged, 0));
    for (;;) {
      const char* begin = m_buf.data() + m_pos;
      const char* nl = static_cast<const char*>(std::memchr(begin, '\n', m_end - m_pos));
      const size_t take = nl ? static_cast<size_t>(nl - begin) : m_end - m_pos;
      // One byte of slack for a "\r" that belongs to the terminator.
      if (line->size() + take > limit + 1) return LineStatus::tooLong;
      const size_t size = line->size() + take;
      const size_t charge = size > kUncountedLineBytes ? size - kUncountedLineBytes : 0;
      if (charge > m_charged && !m_budget.take(charge - m_charged)) return LineStatus::tooLong;
      m_charged = std::max(m_charged, charge);
      line->append(begin, take);
      m_pos += take;
      if (nl) {
        ++m_pos;
        return finish(limit, line);
      }
      const long n = m_conn.read(m_buf.data(), m_buf.size(), deadline);
      if (n <= 0) {
        if (n == 0 && !line->empty()) return finish(limit, line);
        return n == 0 ? LineStatus::end : LineStatus::failed;
      }
      m_pos = 0;
      m_end = static_cast<size_t>(n);
    }
  }

 private:
  static LineStatus finish(size_t limit, std::string* line) {
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return line->size() > limit ? LineStatus::tooLong : LineStatus::line;
  }

  PipeConn& m_conn;
  ByteBudget& m_budget;
  size_t m_charged = 0;
  std::vector<char> m_buf;
  size_t m_pos = 0;
  size_t m_end = 0;
};

// What connection threads share with the server; they hold it, so a thread
// never depends on the Server object's lifetime.
struct Hub {
  struct Live {
    std::shared_ptr<PipeConn> conn;
    std::string account;
  };
  std::shared_ptr<Tunnel> tun;
  std::atomic<long long> idleLimitMs{2000};
  ByteBudget budget{kBufferBudget};
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, Live> live;
  std::map<std::string, size_t> perAccount;  // live connections of each account
  uint64_t nextId = 0;
  uint64_t turnedAway = 0;
  bool closing = false;

  // Under mu.
  void endLocked(uint64_t id) {
    const auto it = live.find(id);
    if (it == live.end()) return;
    const auto count = perAccount.find(it->second.account);
    if (count != perAccount.end() && --count->second == 0) perAccount.erase(count);
    live.erase(it);
    cv.notify_all();
  }
};

}  // namespace

struct Server::Impl {
  std::shared_ptr<Hub> hub = std::make_shared<Hub>();
  std::string pipeName;
  std::mutex lnMu;
  std::shared_ptr<PipeListener> ln;
  bool closed = false;
};

namespace {

void dispatch(Tunnel& tun, const Request& req, Response& resp) {
  if (req.Op == "connect") {
    if (auto err = tun.Connect(req.Config, req.ServerIP, req.Label,
                               {.killSwitch = req.KillSwitch, .allowLan = req.AllowLan})) {
      resp.Error = err->message();
      resp.Code = err->code().empty() ? "internal" : err->code();
      resp.Detail = tun.LastDetail();
    } else {
      resp.OK = true;
    }
  } else if (req.Op == "disconnect") {
    tun.Disconnect();
    resp.OK = true;
  } else if (req.Op == "status") {
    resp.OK = true;
    resp.Code = tun.LastCode();
    resp.Detail = tun.LastDetail();
    resp.CoreVersion = tun.KnownCoreVersion();
    const ConnectedTunnel up = tun.Connected();
    resp.Label = up.label;
    resp.ServerIp = up.serverIp;
  } else if (req.Op == "stats") {
    const auto [rx, tx] = tun.Stats();
    resp.OK = true;
    resp.RxBytes = rx;
    resp.TxBytes = tx;
  } else {
    resp.Error = "unknown operation";
    resp.Code = "unknownOp";
  }
}

}  // namespace

std::string handleRequestLine(Tunnel& tun, std::string_view line) {
  Response resp;
  if (auto req = decodeRequest(line)) {
    dispatch(tun, *req, resp);
  } else {
    resp.Error = "malformed request";
    resp.Code = "malformedRequest";
  }
  resp.State = stateText(tun.State());
  resp.KillSwitch = tun.KillSwitchOn();
  return resp.encode();
}

namespace {

void handle(Hub& hub, PipeConn& conn) {
  LineReader reader(conn, hub.budget);
  std::string line;
  auto deadline = [&] {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(hub.idleLimitMs.load());
  };
  // Measured from the opening or the last answer, not per read: a client that
  // trickles bytes (or blank lines) cannot keep its connection for ever.
  Deadline lineDue = deadline();
  for (;;) {
    if (reader.readLine(kMaxLineBytes, lineDue, &line) != LineStatus::line) return;
    if (isBlank(line)) continue;
    if (!conn.writeAll(handleRequestLine(*hub.tun, line), deadline())) return;
    lineDue = deadline();
  }
}

void runConnection(std::shared_ptr<Hub> hub, uint64_t id) {
  std::shared_ptr<PipeConn> conn;
  {
    std::lock_guard lock(hub->mu);
    conn = hub->live[id].conn;
  }
  try {
    handle(*hub, *conn);
  } catch (const std::exception& e) {
    // One client's trouble (even running out of memory) ends only its connection.
    logf("[svc] connection dropped: %s", e.what());
  }
  std::lock_guard lock(hub->mu);
  hub->endLocked(id);
}

// Told why before it goes, so a client of a crowded account does not wait
// for an answer that never comes. Never waits on the client.
void turnAway(Hub& hub, PipeConn& conn, const std::string& account) {
  Response resp;
  resp.Error = "too many connections from this account";
  resp.Code = "busy";
  resp.State = stateText(hub.tun->State());
  resp.KillSwitch = hub.tun->KillSwitchOn();
  conn.writeAll(resp.encode(), std::chrono::steady_clock::now());
  uint64_t count;
  {
    std::lock_guard lock(hub.mu);
    count = ++hub.turnedAway;
  }
  // One line per hundred, so a crowd cannot fill the log.
  if (count % 100 == 1) {
    logf("[svc] pipe: account %s is at its %llu connections; turned one away (%llu so far)",
         account.c_str(), static_cast<unsigned long long>(kMaxPerAccount),
         static_cast<unsigned long long>(count));
  }
}

}  // namespace

Server::Server(std::shared_ptr<Tunnel> tunnel, std::string pipeName)
    : m_impl(std::make_unique<Impl>()) {
  m_impl->hub->tun = std::move(tunnel);
  m_impl->pipeName = std::move(pipeName);
}

Server::~Server() {
  Close();
  // Connections outlive Close, not the Server: end them and wait, so none
  // touches the tunnel afterwards.
  std::unique_lock lock(m_impl->hub->mu);
  for (auto& [id, entry] : m_impl->hub->live) entry.conn->interrupt();
  m_impl->hub->cv.wait(lock, [&] { return m_impl->hub->live.empty(); });
}

std::optional<Error> Server::Listen() {
  auto ln = listenPipe(m_impl->pipeName);
  if (!ln) return ln.error();
  {
    std::lock_guard lock(m_impl->lnMu);
    m_impl->ln = std::move(ln.value());
    if (m_impl->closed) m_impl->ln->close();
  }
  logf("[svc] listening on %s", m_impl->pipeName.c_str());
  return std::nullopt;
}

void Server::Serve() {
  std::shared_ptr<PipeListener> ln;
  {
    std::lock_guard lock(m_impl->lnMu);
    ln = m_impl->ln;
  }
  if (!ln) {
    logf("[svc] listener closed: not listening");
    return;
  }
  const std::shared_ptr<Hub>& hub = m_impl->hub;
  for (;;) {
    {
      std::unique_lock lock(hub->mu);
      hub->cv.wait(lock, [&] { return hub->closing || hub->live.size() < kMaxConnections; });
    }
    auto conn = ln->accept();
    if (!conn) {
      logf("[svc] listener closed: %s", conn.error().message().c_str());
      return;
    }
    const std::string account = conn.value()->peerAccount();
    uint64_t id = 0;
    {
      std::lock_guard lock(hub->mu);
      const auto count = hub->perAccount.find(account);
      const bool full = !isSystemAccount(account) && count != hub->perAccount.end() &&
                        count->second >= kMaxPerAccount;
      if (!full) {
        id = hub->nextId++;
        hub->live[id] = {std::move(conn.value()), account};
        ++hub->perAccount[account];
      }
    }
    if (conn.value()) {
      turnAway(*hub, *conn.value(), account);
      continue;
    }
    try {
      std::thread(runConnection, hub, id).detach();
    } catch (const std::system_error& e) {
      // Out of threads: this client is turned away, the others go on.
      logf("[svc] connection dropped: %s", e.what());
      std::lock_guard lock(hub->mu);
      hub->endLocked(id);
    }
  }
}

void Server::Close() {
  {
    std::lock_guard lock(m_impl->hub->mu);
    m_impl->hub->closing = true;
    m_impl->hub->cv.notify_all();
  }
  std::lock_guard lock(m_impl->lnMu);
  m_impl->closed = true;
  if (m_impl->ln) m_impl->ln->close();
}

void Server::setIdleLimit(std::chrono::milliseconds limit) {
  m_impl->hub->idleLimitMs = limit.count();
}

size_t Server::connectionCount() const {
  std::lock_guard lock(m_impl->hub->mu);
  return m_impl->hub->live.size();
}

}  // namespace orvusvc
