// The real orvusvc under load: 50 clients mix status, stats, connect and
// disconnect in rounds; between rounds, with every client paused, the state
// the service reports must match the namespace's routes and programs. At the
// end its descriptors and threads are back at their idle level and its memory
// has not grown. ORVU_SOAK_SECONDS sets the length of the load (30 s by
// default, at least four rounds; ctest runs 12 s, and 600 under the label
// soak). Runs in namespaces of its own (see service_netns.h) and talks only
// to the service's socket.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "service_netns.h"

namespace orvusvc::netns {
namespace {

constexpr int kClients = 50;
constexpr auto kRound = 3s;
constexpr int kMaxTransitions = 2;  // connects and disconnects in flight at once
constexpr long kRssGrowthLimitKb = 2048;
constexpr int kMaxPauseMs = 40;

int soakSeconds() {
  const char* text = std::getenv("ORVU_SOAK_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? std::min(seconds, 3600) : 30;
}

// What the clients saw, kept apart per client and summed at the end.
struct Tally {
  long requests = 0;
  long answers = 0;
  long abandoned = 0;  // closed before the answer came
  long connects = 0;
  long disconnects = 0;
  long errors = 0;  // anything that is not a valid answer
  std::vector<std::string> firstErrors;

  void fail(std::string what) {
    if (++errors <= 3) firstErrors.push_back(std::move(what));
  }
  void add(const Tally& t) {
    requests += t.requests;
    answers += t.answers;
    abandoned += t.abandoned;
    connects += t.connects;
    disconnects += t.disconnects;
    errors += t.errors;
    firstErrors.insert(firstErrors.end(), t.firstErrors.begin(), t.firstErrors.end());
  }
};

const std::set<std::string> kStates = {"idle", "connecting", "connected", "error"};

// Empty when `line` is a valid answer to `op`, else what is wrong with it.
std::string checkAnswer(const std::string& op, const std::string& line) {
  const Json a = Json::parse(line, nullptr, false);
  if (!a.is_object()) return op + ": not a JSON object: " + line;
  if (!a.contains("ok") || !a["ok"].is_boolean()) return op + ": no ok: " + line;
  if (!a.contains("version") || !a["version"].is_string()) return op + ": no version: " + line;
  if (!a.contains("state") || !a["state"].is_string() || !kStates.count(a["state"])) {
    return op + ": state: " + line;
  }
  // Nothing here can fail: a connect that does is a fault under load.
  if (a["ok"] != true) return op + ": refused: " + line;
  for (const char* counter : {"rxBytes", "txBytes"}) {
    if (a.contains(counter) && !(a[counter].is_number_integer() && a[counter] >= 0)) {
      return op + ": " + counter + ": " + line;
    }
  }
  return "";
}

class ServiceSoak : public RunningServiceTest {
 protected:
  // One client: requests until the round's end, on connections it keeps for
  // a few requests each.
  void clientRound(int id, std::mt19937& rng, std::chrono::steady_clock::time_point end,
                   Tally& tally) {
    int fd = -1;
    int left = 0;  // requests before this connection is closed
    while (std::chrono::steady_clock::now() < end) {
      if (fd < 0) {
        fd = dialService(m_svc.socket(), 60s);
        left = std::uniform_int_distribution<int>(1, 20)(rng);
        if (fd < 0) {
          tally.fail("client " + std::to_string(id) + ": cannot connect");
          std::this_thread::sleep_for(50ms);
          continue;
        }
      }
      const int draw = std::uniform_int_distribution<int>(0, 99)(rng);
      std::string op = draw < 45   ? "status"
                       : draw < 90 ? "stats"
                       : draw < 95 ? "connect"
                                   : "disconnect";
      bool transition = op == "connect" || op == "disconnect";
      if (transition) {
        int busy = m_transitions.load();
        if (busy >= kMaxTransitions || !m_transitions.compare_exchange_strong(busy, busy + 1)) {
          op = "status";
          transition = false;
        }
      }
      Json request = {{"op", op}};
      if (op == "connect") {
        request = {{"op", "connect"},
                   {"config", kCoreConfig},
                   {"serverIp", kServer},
                   {"label", "soak " + std::to_string(id)}};
      }
      ++tally.requests;
      // Some clients go away before their answer: the service must not mind.
      if (!transition && draw % 10 == 0) {
        const std::string line = request.dump() + "\n";
        send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        close(fd);
        fd = -1;
        ++tally.abandoned;
        continue;
      }
      const std::optional<std::string> answer = requestOn(fd, request);
      if (transition) --m_transitions;
      if (!answer) {
        tally.fail(op + ": no answer");
        close(fd);
        fd = -1;
        continue;
      }
      ++tally.answers;
      tally.connects += op == "connect";
      tally.disconnects += op == "disconnect";
      if (std::string wrong = checkAnswer(op, *answer); !wrong.empty()) {
        tally.fail(wrong);
      }
      if (--left == 0) {
        close(fd);
        fd = -1;
      }
      // A pause between requests, as real clients make: the load stays heavy
      // without taking both cores from the tests that run beside it.
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, kMaxPauseMs)(rng)));
    }
    if (fd >= 0) close(fd);
  }

  // With every client paused: what the service says against what the
  // namespace holds. Empty when they agree.
  std::string stateMatchesNetwork(std::string* state) {
    const std::optional<Json> status = m_svc.ask({{"op", "status"}});
    *state = field(status, "state");
    if (*state == "connected") {
      if (!routedIntoTunnel()) return "connected without the routes into the tunnel";
      if (ipShow({"-4", "route", "get", "8.8.8.8"}).find("dev Orvu") == std::string::npos) {
        return "connected, but 8.8.8.8 is not routed into the tunnel";
      }
      // The block follows the answer to the connect.
      if (!eventually(ipv6Blocked, 10s)) return "connected without the IPv6 block";
      if (processesNamed("xray").size() != 1 || processesNamed("tun2socks").size() != 1) {
        return "connected without exactly one core and one tun2socks";
      }
      return "";
    }
    if (*state == "idle") {
      const std::vector<std::string> left = leftovers();
      return left.empty() ? "" : "idle, but left:" + joined(left);
    }
    return "state " + *state + " at a quiet moment: " + (status ? status->dump() : "no answer");
  }

  // The service's figures once the threads of the last requests have ended:
  // two readings a moment apart agree.
  ProcessFigures settled() {
    ProcessFigures now = figuresOf(m_svc.pid()), before;
    for (int i = 0; i < 50; ++i) {
      before = now;
      std::this_thread::sleep_for(200ms);
      now = figuresOf(m_svc.pid());
      if (now.fds == before.fds && now.threads == before.threads) break;
    }
    return now;
  }

  ProcessFigures disconnectedAndSettled() {
    m_svc.ask({{"op", "disconnect"}});
    return settled();
  }

  std::atomic<int> m_transitions{0};
};

TEST_F(ServiceSoak, FiftyClientsMixingRequestsLeaveTheServiceAsTheyFoundIt) {
  const int seconds = soakSeconds();
  const int rounds = std::max(4, static_cast<int>(seconds / kRound.count()));
  const int warmUp = std::max(1, rounds / 4);
  const ProcessFigures idle = settled();

  std::barrier<> sync(kClients + 1);
  std::atomic<bool> stop{false};
  std::chrono::steady_clock::time_point roundEnd;
  std::vector<Tally> tallies(kClients);
  std::vector<std::thread> clients;
  for (int id = 0; id < kClients; ++id) {
    clients.emplace_back([&, id] {
      std::mt19937 rng(static_cast<unsigned>(id) * 7919u + 1u);
      for (;;) {
        sync.arrive_and_wait();  // the round starts
        if (stop) return;
        clientRound(id, rng, roundEnd, tallies[id]);
        sync.arrive_and_wait();  // every client has finished its round
      }
    });
  }

  std::map<std::string, int> checked;  // quiet moments per state
  std::vector<std::string> mismatches;
  ProcessFigures warm;
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds && m_svc.alive(); ++round) {
    roundEnd = std::chrono::steady_clock::now() + kRound;
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    // The quiet moment: the state the clients left, then the other one.
    for (int pass = 0; pass < 2; ++pass) {
      std::string state;
      if (std::string wrong = stateMatchesNetwork(&state); !wrong.empty()) {
        mismatches.push_back("round " + std::to_string(round) + ": " + wrong);
      }
      ++checked[state];
      if (pass == 0) {
        m_svc.ask(state == "connected" ? Json{{"op", "disconnect"}}
                                       : Json{{"op", "connect"},
                                              {"config", kCoreConfig},
                                              {"serverIp", kServer},
                                              {"label", "quiet"}},
                  60s);
      }
    }
    if (round == warmUp - 1) warm = disconnectedAndSettled();
  }
  const auto loadTime = std::chrono::steady_clock::now() - started;
  stop = true;
  sync.arrive_and_wait();
  for (std::thread& t : clients) t.join();

  ASSERT_TRUE(m_svc.alive()) << "the service died under load";
  const std::optional<Json> last = m_svc.ask({{"op", "status"}});
  ASSERT_TRUE(last) << "the service no longer answers";
  const ProcessFigures end = disconnectedAndSettled();
  EXPECT_EQ(joined(leftovers()), "") << "left after the final disconnect";

  Tally total;
  for (const Tally& t : tallies) total.add(t);
  std::printf(
      "soak: %d clients, %d rounds in %.1f s (warm-up %d): %ld requests, %ld answers, "
      "%ld abandoned, %ld connects, %ld disconnects, %ld errors; quiet checks: %d connected, "
      "%d idle\n"
      "soak: idle fds %zu threads %zu rss %ld kB; after warm-up fds %zu threads %zu rss %ld kB; "
      "at the end fds %zu threads %zu rss %ld kB (%+ld kB since warm-up)\n",
      kClients, rounds, std::chrono::duration<double>(loadTime).count(), warmUp, total.requests,
      total.answers, total.abandoned, total.connects, total.disconnects, total.errors,
      checked["connected"], checked["idle"], idle.fds, idle.threads, idle.rssKb, warm.fds,
      warm.threads, warm.rssKb, end.fds, end.threads, end.rssKb, end.rssKb - warm.rssKb);
  std::fflush(stdout);

  EXPECT_GT(total.connects, 0);
  EXPECT_GT(total.disconnects, 0);
  EXPECT_EQ(total.errors, 0) << "first ones:" << joined(total.firstErrors);
  EXPECT_EQ(joined(mismatches), "");
  EXPECT_EQ(checked["connected"], rounds) << "every round checks both states";
  EXPECT_EQ(checked["idle"], rounds);
  EXPECT_EQ(end.fds, idle.fds) << "descriptors back to the idle level";
  EXPECT_EQ(end.threads, idle.threads) << "threads back to the idle level";
  EXPECT_LT(end.rssKb - warm.rssKb, kRssGrowthLimitKb) << "resident memory grew after warm-up";

  // The service manager's stop ends it cleanly, with nothing left.
  EXPECT_EQ(m_svc.stop(15s), 0);
  EXPECT_EQ(joined(leftovers()), "");
}

}  // namespace
}  // namespace orvusvc::netns
