/*
 * Runs the firewall from makeWfpFirewall against an in-memory filtering engine and checks both the
 * calls it makes and the objects it leaves. RecordingEngine opens RecordingSession objects that
 * share one EngineState, so the stored objects and the call log outlast any session or firewall. A
 * session copies the objects at begin, changes the copy and publishes it at commit, and a dynamic
 * session erases its own objects when destroyed. Tests make a chosen call fail through the state,
 * then compare objects, log and reported state. The EngineState has to outlive its sessions,
 * because closing one writes to it.
 */
#include "wfp_firewall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace orvusvc {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The LUID the fixture reports and expectedFilters uses; both must agree for the filter sets to
// compare equal.
constexpr uint64_t kTunnel = 0x1234;

// What the firewall says of its rules, as one word.
std::string said(const FilterState& state) {
  switch (state.kind) {
    case FilterState::Off:
      return "off";
    case FilterState::On:
      return "on";
    case FilterState::Unknown:
      return "unknown: " + state.why;
  }
  return "?";
}
// Owner and sublayer of objects that are not ours. label() logs both as "another's key", which
// lets a test show from the log that the firewall did not name them.
constexpr WfpKey kOtherProvider{0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
constexpr WfpKey kOtherSublayer{0x55555555, 0x6666, 0x7777, {8, 8, 8, 8, 8, 8, 8, 8}};

// An object held by the engine.
struct Stored {
  // Stored is filled by position throughout the tests, so the order of its members matters: kind,
  // key, provider, sublayer, filter, id, persistent, session.
  enum class Kind { Provider, Sublayer, Filter };
  Kind kind = Kind::Filter;
  // Left at its default for a filter, which is known by its id instead.
  WfpKey key;       // a provider's or a sublayer's own key
  WfpKey provider;  // whose it is
  WfpKey sublayer;  // where a filter sits
  WfpFilter filter;
  uint64_t id = 0;
  bool persistent = false;
  int session = 0;  // who added it; 0 for another program
};

WfpFilter named(std::string name) {
  WfpFilter f;
  f.name = std::move(name);
  return f;
}

// Puts keys into the log as words, so expected calls can be written as plain text.
std::string label(const WfpKey& key) {
  if (key == kOrvuProviderKey) return "our provider";
  if (key == kOrvuSublayerKey) return "our sublayer";
  return "another's key";
}

// What the filtering engine holds, shared by every session and firewall of a
// test, with the engine's rules: changes only inside a transaction, nothing
// persistent from a dynamic session or under a dynamic parent, nothing
// deleted while in use, and a dynamic session's objects gone when it closes.
struct EngineState {
  std::vector<Stored> objects;
  std::vector<std::string> calls;
  // Zero fails nothing, because the comparison is made after a call is logged, when the count is
  // at least 1.
  size_t failAt = 0;  // the call, counted in `calls` from 1, that fails
  // Starts above the small ids that tests give to objects they place by hand, so deleting one of
  // our filters cannot hit a seeded one. An abort does not give ids back.
  uint64_t nextId = 100;
  int nextSession = 1;
  int openSessions = 0;

  // Makes the `n`th call from now fail.
  void failCall(size_t n) { failAt = calls.size() + n; }

  // Logs the call and returns true if it is the one to fail. With 7 calls logged, failCall(2) sets
  // failAt to 9, so the next call passes and the one after fails. The added suffix also keeps a
  // failed "begin" from matching a search for exactly "begin".
  bool record(std::string call) {
    calls.push_back(std::move(call));
    if (calls.size() != failAt) return false;
    calls.back() += " (fails)";
    return true;
  }

  // `from` is a size of `calls` noted earlier, so it cannot be past the end.
  std::vector<std::string> callsSince(size_t from) const {
    return {calls.begin() + static_cast<std::ptrdiff_t>(from), calls.end()};
  }

  // Places a provider, a sublayer and a filter of another program straight into the committed
  // objects. No call is logged, so seeding does not shift the numbering that failCall relies on,
  // and session 0 matches no session, since those count from 1.
  void seedForeign() {
    objects.push_back({Stored::Kind::Provider, kOtherProvider, {}, {}, {}, 1, true, 0});
    objects.push_back({Stored::Kind::Sublayer, kOtherSublayer, kOtherProvider, {}, {}, 2, true, 0});
    WfpFilter block = named("another program's block");
    block.persistent = true;
    objects.push_back(
        {Stored::Kind::Filter, {}, kOtherProvider, kOtherSublayer, block, 3, true, 0});
  }

  // Reads committed objects only, in the order they were added, which is why the result can be
  // compared directly with the list from wfpFilters.
  std::vector<WfpFilter> filtersOf(const WfpKey& provider) const {
    std::vector<WfpFilter> out;
    for (const Stored& o : objects) {
      if (o.kind == Stored::Kind::Filter && o.provider == provider) out.push_back(o.filter);
    }
    return out;
  }

  // A provider is matched by its own key, a sublayer or filter by the provider that owns it.
  int count(Stored::Kind kind, const WfpKey& provider) const {
    return static_cast<int>(std::count_if(objects.begin(), objects.end(), [&](const Stored& o) {
      return o.kind == kind && (o.kind == Stored::Kind::Provider ? o.key : o.provider) == provider;
    }));
  }
};

Error injected() { return Error("injected failure"); }

// Each call that can fail is recorded first and checked against the engine's rules second, so an
// injected failure changes nothing and refused calls still appear in the log.
class RecordingSession : public WfpSession {
 public:
  RecordingSession(EngineState& state, bool dynamic)
      : m_state(state), m_dynamic(dynamic), m_id(state.nextSession++) {
    ++m_state.openSessions;
  }

  // An uncommitted transaction vanishes with m_pending. A dynamic session also takes its committed
  // objects with it, while those of an ordinary session stay. "close" is logged without record(),
  // so it takes a number in the log but cannot be made to fail.
  ~RecordingSession() override {
    m_state.calls.push_back("close");
    --m_state.openSessions;
    if (!m_dynamic) return;
    std::erase_if(m_state.objects, [&](const Stored& o) { return o.session == m_id; });
  }

  std::optional<Error> begin() override {
    if (m_state.record("begin")) return injected();
    if (m_pending) return Error("a transaction is already open");
    // The whole object list is copied, and commit puts the copy back whole, so transactions of two
    // sessions must not overlap.
    m_pending = m_state.objects;
    return std::nullopt;
  }

  std::optional<Error> commit() override {
    // A failed commit leaves m_pending set and the shared objects untouched, so the caller still
    // has to abort.
    if (m_state.record("commit")) return injected();
    if (!m_pending) return Error("no transaction");
    m_state.objects = std::move(*m_pending);
    m_pending.reset();
    return std::nullopt;
  }

  // Does no harm when no transaction is open. It returns nothing and, like "close", cannot be made
  // to fail.
  void abort() override {
    m_state.calls.push_back("abort");
    m_pending.reset();
  }

  std::optional<Error> addProvider(const WfpKey& provider, bool persistent) override {
    if (m_state.record("add " + label(provider))) return injected();
    // Goes before find() and push_back, since it is what guarantees that m_pending holds a list.
    if (auto err = refuse(persistent)) return err;
    if (find(provider)) return Error("the provider exists");
    m_pending->push_back({Stored::Kind::Provider, provider, {}, {}, {}, 0, persistent, m_id});
    return std::nullopt;
  }

  std::optional<Error> addSublayer(const WfpKey& sublayer, const WfpKey& provider,
                                   bool persistent) override {
    if (m_state.record("add " + label(sublayer))) return injected();
    if (auto err = refuse(persistent)) return err;
    if (find(sublayer)) return Error("the sublayer exists");
    // Looked up in the pending copy, so a provider added earlier in the same transaction counts.
    const Stored* owner = find(provider);
    if (!owner) return Error("no such provider");
    if (persistent && !owner->persistent) return Error("persistent under a dynamic provider");
    m_pending->push_back({Stored::Kind::Sublayer, sublayer, provider, {}, {}, 0, persistent, m_id});
    return std::nullopt;
  }

  std::optional<Error> addFilter(const WfpFilter& filter, const WfpKey& provider,
                                 const WfpKey& sublayer) override {
    if (m_state.record("add filter " + filter.name)) return injected();
    if (auto err = refuse(filter.persistent)) return err;
    const Stored* owner = find(provider);
    const Stored* layer = find(sublayer);
    if (!owner || !layer) return Error("no such provider or sublayer");
    // Both parents must be persistent: a persistent filter in a dynamic sublayer would lose its
    // place when that session closed.
    if (filter.persistent && (!owner->persistent || !layer->persistent)) {
      return Error("persistent under a dynamic parent");
    }
    m_pending->push_back({Stored::Kind::Filter,
                          {},
                          provider,
                          sublayer,
                          filter,
                          m_state.nextId++,
                          filter.persistent,
                          m_id});
    return std::nullopt;
  }

  Result<std::vector<uint64_t>> filtersOf(const WfpKey& provider, const WfpKey& sublayer) override {
    if (m_state.record("list " + label(provider) + ", " + label(sublayer))) return injected();
    std::vector<uint64_t> ids;
    for (const Stored& o : view()) {
      // Either match is enough, so the list holds our filters in another's sublayer as well as
      // anyone's filters in ours. Both kinds would block a later deletion of our provider or
      // sublayer.
      if (o.kind == Stored::Kind::Filter && (o.provider == provider || o.sublayer == sublayer)) {
        ids.push_back(o.id);
      }
    }
    return ids;
  }

  std::optional<Error> deleteFilter(uint64_t id) override {
    if (m_state.record("delete filter " + std::to_string(id))) return injected();
    // Passes false because persistence limits only what a session may add; a dynamic session may
    // delete persistent objects, as happens when the guard replaces the kill switch.
    if (auto err = refuse(false)) return err;
    // An id that matches nothing is no error.
    std::erase_if(*m_pending,
                  [&](const Stored& o) { return o.kind == Stored::Kind::Filter && o.id == id; });
    return std::nullopt;
  }

  // Refuses while any filter sits in the sublayer, whoever owns it, so filters must go first.
  // Deleting a sublayer that does not exist succeeds, which lets engage delete ours without
  // checking for it.
  std::optional<Error> deleteSublayer(const WfpKey& sublayer) override {
    if (m_state.record("delete " + label(sublayer))) return injected();
    if (auto err = refuse(false)) return err;
    for (const Stored& o : *m_pending) {
      if (o.kind == Stored::Kind::Filter && o.sublayer == sublayer) return Error("in use");
    }
    std::erase_if(*m_pending, [&](const Stored& o) {
      return o.kind == Stored::Kind::Sublayer && o.key == sublayer;
    });
    return std::nullopt;
  }

  std::optional<Error> deleteProvider(const WfpKey& provider) override {
    if (m_state.record("delete " + label(provider))) return injected();
    if (auto err = refuse(false)) return err;
    // Any sublayer or filter that names the provider keeps it, so the working order is filters,
    // sublayer, provider.
    for (const Stored& o : *m_pending) {
      if (o.kind != Stored::Kind::Provider && o.provider == provider) return Error("in use");
    }
    std::erase_if(*m_pending, [&](const Stored& o) {
      return o.kind == Stored::Kind::Provider && o.key == provider;
    });
    return std::nullopt;
  }

  // Needs no transaction, and neither does listing filters, so the firewall's state can be read
  // without a begin.
  Result<bool> sublayerExists(const WfpKey& sublayer) override {
    if (m_state.record("find " + label(sublayer))) return injected();
    return find(sublayer) != nullptr;
  }

 private:
  // The rules common to every change: a transaction must be open, and a dynamic session may not
  // add anything persistent.
  std::optional<Error> refuse(bool persistent) const {
    if (!m_pending) return Error("a change outside a transaction");
    if (persistent && m_dynamic) return Error("a persistent object from a dynamic session");
    return std::nullopt;
  }

  // Inside a transaction the session sees its own changes. Without that, adding our provider right
  // after deleting it would be refused as a duplicate.
  const std::vector<Stored>& view() const { return m_pending ? *m_pending : m_state.objects; }

  // Skips filters, whose key is not set. The pointer leads into the vector, so it must not be used
  // after the next push_back.
  const Stored* find(const WfpKey& key) const {
    for (const Stored& o : view()) {
      if (o.kind != Stored::Kind::Filter && o.key == key) return &o;
    }
    return nullptr;
  }

  EngineState& m_state;
  bool m_dynamic;
  int m_id;
  // Set exactly while a transaction is open.
  std::optional<std::vector<Stored>> m_pending;
};

class RecordingEngine : public WfpEngine {
 public:
  explicit RecordingEngine(EngineState& state) : m_state(state) {}

  Result<std::unique_ptr<WfpSession>> open(bool dynamic) override {
    // A failed open makes no session, so no "close" follows it in the log.
    if (m_state.record(dynamic ? "open dynamic" : "open")) return injected();
    return std::unique_ptr<WfpSession>(std::make_unique<RecordingSession>(m_state, dynamic));
  }

 private:
  EngineState& m_state;
};

// No kill switch, so the firewall holds this one in a dynamic session and it ends with the
// process.
const BlockPolicy kGuard{.endpoints = {}, .adapterUp = true};
const BlockPolicy kKillSwitch{
    .killSwitch = true, .endpoints = {"203.0.113.7"}, .allowLan = true, .adapterUp = true};
// The adapter is not up yet, so this policy needs no LUID.
const BlockPolicy kEarlyKillSwitch{.killSwitch = true, .endpoints = {"203.0.113.7"}};

// The set the firewall should put in: the tunnel's LUID exists once the adapter is up.
std::vector<WfpFilter> expectedFilters(const BlockPolicy& policy) {
  return wfpFilters(policy, policy.adapterUp ? std::optional<uint64_t>(kTunnel) : std::nullopt);
}

class WfpFirewallTest : public ::testing::Test {
 protected:
  // The callback reads m_luid when it is called, so a test can clear the LUID under a firewall
  // that already exists. Each call gives a new firewall on the same engine, which is how the tests
  // play a second process.
  std::unique_ptr<Firewall> makeFirewall() {
    return makeWfpFirewall(std::make_unique<RecordingEngine>(m_engine), [this] { return m_luid; });
  }

  // Lists our provider and sublayer but not filters, and marks persistence in the text, so a
  // dynamic pair and a persistent pair do not compare equal.
  std::vector<std::string> ourObjects() const {
    std::vector<std::string> out;
    for (const Stored& o : m_engine.objects) {
      if (o.kind == Stored::Kind::Filter) continue;
      if (o.key == kOrvuProviderKey || o.key == kOrvuSublayerKey) {
        out.push_back(label(o.key) + (o.persistent ? " persistent" : ""));
      }
    }
    return out;
  }

  EngineState m_engine;
  std::optional<uint64_t> m_luid = kTunnel;
};

// The foreign filter must not turn up as a deletion, and the log must not end in "close": the
// guard lives only as long as its dynamic session stays open.
TEST_F(WfpFirewallTest, EngageReplacesOursWithTheNewSetInOneTransaction) {
  m_engine.seedForeign();
  auto fw = makeFirewall();
  ASSERT_FALSE(fw->engage(kGuard));

  std::vector<std::string> expected = {"open dynamic",
                                       "begin",
                                       "list our provider, our sublayer",
                                       "delete our sublayer",
                                       "delete our provider",
                                       "add our provider",
                                       "add our sublayer"};
  for (const WfpFilter& f : expectedFilters(kGuard)) expected.push_back("add filter " + f.name);
  expected.push_back("commit");
  EXPECT_THAT(m_engine.calls, ElementsAreArray(expected));
  EXPECT_EQ(m_engine.filtersOf(kOrvuProviderKey), expectedFilters(kGuard));
  EXPECT_THAT(ourObjects(), ElementsAre("our provider", "our sublayer"));
  EXPECT_EQ(m_engine.filtersOf(kOtherProvider).size(), 1u);
  EXPECT_EQ(said(fw->state()), "on");
}

TEST_F(WfpFirewallTest, OnlyTheKillSwitchOutlivesTheService) {
  struct Case {
    const char* name;
    BlockPolicy policy;
    bool survives;
  };
  const Case cases[] = {{"guard", kGuard, false},
                        {"kill switch", kKillSwitch, true},
                        {"kill switch before the adapter", kEarlyKillSwitch, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_engine = EngineState{};
    {
      // Leaving this scope destroys the firewall and closes its session without a lift, which is
      // all the engine sees of a crash.
      auto crashed = makeFirewall();
      ASSERT_FALSE(crashed->engage(c.policy));
    }  // the engine closes a dead process's session
    EXPECT_EQ(m_engine.openSessions, 0);

    auto next = makeFirewall();
    EXPECT_EQ(said(next->state()), c.survives ? "on" : "off");
    if (c.survives) {
      EXPECT_EQ(m_engine.filtersOf(kOrvuProviderKey), expectedFilters(c.policy));
      EXPECT_THAT(ourObjects(), ElementsAre("our provider persistent", "our sublayer persistent"));
      ASSERT_FALSE(next->lift());
      EXPECT_EQ(said(next->state()), "off");
    }
    // Holds in both branches: the guard's objects went with the session, the kill switch's with
    // the lift.
    EXPECT_THAT(m_engine.objects, IsEmpty());
  }
}

TEST_F(WfpFirewallTest, EngagingAgainReplacesTheFirstSet) {
  struct Case {
    const char* name;
    BlockPolicy first;
    BlockPolicy second;
  };
  const Case cases[] = {{"guard, then the kill switch", kGuard, kKillSwitch},
                        {"kill switch, then the guard", kKillSwitch, kGuard},
                        {"kill switch before and after the adapter", kEarlyKillSwitch, kKillSwitch},
                        {"guard twice", kGuard, kGuard}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_engine = EngineState{};
    m_engine.seedForeign();
    auto fw = makeFirewall();
    ASSERT_FALSE(fw->engage(c.first));
    // The old filters' ids, taken before they are replaced and written as the log will show their
    // deletion.
    std::vector<std::string> firstIds;
    for (const Stored& o : m_engine.objects) {
      if (o.kind == Stored::Kind::Filter && o.provider == kOrvuProviderKey) {
        firstIds.push_back("delete filter " + std::to_string(o.id));
      }
    }
    size_t mark = m_engine.calls.size();

    ASSERT_FALSE(fw->engage(c.second));
    std::vector<std::string> calls = m_engine.callsSince(mark);
    auto begin = std::find(calls.begin(), calls.end(), "begin");
    auto commit = std::find(calls.begin(), calls.end(), "commit");
    ASSERT_NE(commit, calls.end());
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "begin"), 1);
    // Every old filter goes before anything new comes, inside the one transaction.
    auto firstAdd = std::find(begin, calls.end(), "add our provider");
    for (const std::string& deletion : firstIds) {
      // A deletion missing from the log gives the end iterator, which is not before firstAdd, so a
      // filter left behind fails here too.
      auto at = std::find(begin, calls.end(), deletion);
      EXPECT_TRUE(at < firstAdd) << deletion;
    }
    // A session of the other kind closes only once the new set is in.
    auto close = std::find(calls.begin(), calls.end(), "close");
    // Guard and kill switch need different kinds of session, so only a change between them closes
    // one; kill switch to kill switch, or guard to guard, keeps the session it has.
    EXPECT_EQ(close != calls.end(), c.first.killSwitch != c.second.killSwitch);
    if (close != calls.end()) {
      // Closing a dynamic session earlier would erase the guard before its replacement was
      // committed and leave a moment with no filters.
      EXPECT_TRUE(close > commit);
    }

    EXPECT_EQ(m_engine.filtersOf(kOrvuProviderKey), expectedFilters(c.second));
    EXPECT_EQ(m_engine.count(Stored::Kind::Provider, kOrvuProviderKey), 1);
    EXPECT_EQ(m_engine.count(Stored::Kind::Sublayer, kOrvuProviderKey), 1);
    EXPECT_EQ(m_engine.filtersOf(kOtherProvider).size(), 1u);
    EXPECT_EQ(m_engine.openSessions, 1);
  }
}

// Each change is first run without failures to learn its calls, then repeated from a fresh engine
// once per call with that call failing. New calls in the firewall are therefore covered without
// editing the test.
TEST_F(WfpFirewallTest, AFailureAtAnyCallAbortsAndLeavesThePreviousState) {
  struct Case {
    const char* name;
    std::optional<BlockPolicy> before;
    std::optional<BlockPolicy> change;  // none: lift
  };
  const Case cases[] = {{"kill switch from nothing", std::nullopt, kKillSwitch},
                        {"kill switch over the guard", kGuard, kKillSwitch},
                        {"guard over the kill switch", kKillSwitch, kGuard},
                        {"the same kill switch again", kKillSwitch, kKillSwitch},
                        {"lift the guard", kGuard, std::nullopt},
                        {"lift the kill switch", kKillSwitch, std::nullopt}};
  for (const Case& c : cases) {
    // The calls the change makes when nothing fails.
    std::vector<std::string> cleanCalls;
    {
      // Declared before the firewall, so it is destroyed after it and the closing session still
      // has a state to write to.
      EngineState clean;
      auto fw = makeWfpFirewall(std::make_unique<RecordingEngine>(clean), [] { return kTunnel; });
      if (c.before) {
        ASSERT_FALSE(fw->engage(*c.before));
      }
      size_t mark = clean.calls.size();
      ASSERT_FALSE(c.change ? fw->engage(*c.change) : fw->lift());
      // Copied while the firewall is alive, so the "close" from its destruction is not among the
      // calls to fail.
      cleanCalls = clean.callsSince(mark);
    }
    for (size_t n = 1; n <= cleanCalls.size(); ++n) {
      // Neither can report a failure, so the change would succeed and the assertion that an error
      // came back would not hold.
      if (cleanCalls[n - 1] == "close" || cleanCalls[n - 1] == "abort") continue;
      SCOPED_TRACE(std::string(c.name) + ", failing " + cleanCalls[n - 1]);
      m_engine = EngineState{};
      m_engine.seedForeign();
      auto fw = makeFirewall();
      if (c.before) {
        ASSERT_FALSE(fw->engage(*c.before));
      }
      const std::vector<std::string> heldObjects = ourObjects();
      const std::vector<WfpFilter> heldFilters = m_engine.filtersOf(kOrvuProviderKey);
      // A session opened for the failed change must be closed again, and the one that held the
      // earlier policy must stay open.
      const int sessions = m_engine.openSessions;
      size_t mark = m_engine.calls.size();
      m_engine.failCall(n);

      std::optional<Error> err = c.change ? fw->engage(*c.change) : fw->lift();
      ASSERT_TRUE(err);
      EXPECT_THAT(err->message(), HasSubstr("injected failure"));
      EXPECT_EQ(ourObjects(), heldObjects);
      EXPECT_EQ(m_engine.filtersOf(kOrvuProviderKey), heldFilters);
      EXPECT_EQ(m_engine.filtersOf(kOtherProvider).size(), 1u);
      EXPECT_EQ(m_engine.openSessions, sessions);
      std::vector<std::string> calls = m_engine.callsSince(mark);
      // A begin that itself failed is logged as "begin (fails)" and does not count, since there is
      // then no transaction to abort.
      bool began = std::find(calls.begin(), calls.end(), "begin") != calls.end();
      if (began) {
        EXPECT_NE(std::find(calls.begin(), calls.end(), "abort"), calls.end());
      }
      m_engine.failAt = 0;
      EXPECT_EQ(said(fw->state()), c.before ? "on" : "off");
    }
  }
}

TEST_F(WfpFirewallTest, LiftRemovesEverythingOfOursAndNothingElse) {
  m_engine.seedForeign();
  auto fw = makeFirewall();
  ASSERT_FALSE(fw->engage(kKillSwitch));
  // Session 0 marks what the firewall did not add.
  std::vector<Stored> foreign;
  for (const Stored& o : m_engine.objects) {
    if (o.session == 0) foreign.push_back(o);
  }

  ASSERT_FALSE(fw->lift());
  EXPECT_EQ(m_engine.objects.size(), foreign.size());
  EXPECT_THAT(ourObjects(), IsEmpty());
  EXPECT_THAT(m_engine.filtersOf(kOrvuProviderKey), IsEmpty());
  EXPECT_EQ(said(fw->state()), "off");
  // The kill switch's session has to be closed too, although its objects did not depend on it.
  EXPECT_EQ(m_engine.openSessions, 0);

  size_t mark = m_engine.calls.size();
  EXPECT_FALSE(fw->lift()) << "nothing left to lift is no error";
  for (const std::string& call : m_engine.callsSince(mark)) {
    EXPECT_THAT(call, ::testing::Not(HasSubstr("another's")));
  }
}

// What `orvusvc unblock` does from a process of its own: every object of
// ours goes, persistent or held by another session that is still open.
TEST_F(WfpFirewallTest, LiftFromAnotherProcessRemovesOursWhoeverMadeThem) {
  m_engine.seedForeign();
  auto service = makeFirewall();
  ASSERT_FALSE(service->engage(kEarlyKillSwitch));
  // Another run's session, still open, added a dynamic filter of ours.
  m_engine.objects.push_back({Stored::Kind::Filter,
                              {},
                              kOrvuProviderKey,
                              kOrvuSublayerKey,
                              named("dynamic"),
                              999,
                              false,
                              42});

  // This firewall has engaged nothing itself, so it can find the objects only by asking the engine
  // for our keys.
  auto unblock = makeFirewall();
  ASSERT_FALSE(unblock->lift());
  EXPECT_THAT(ourObjects(), IsEmpty());
  EXPECT_THAT(m_engine.filtersOf(kOrvuProviderKey), IsEmpty());
  EXPECT_EQ(m_engine.filtersOf(kOtherProvider).size(), 1u);
  EXPECT_EQ(said(unblock->state()), "off");
  // The service's firewall must ask the engine as well; going by its own earlier engage would
  // still say "on".
  EXPECT_EQ(said(service->state()), "off");
}

TEST_F(WfpFirewallTest, EngagedLooksOnlyForOurKeys) {
  struct Case {
    const char* name;
    std::vector<Stored> objects;
    bool engaged;
  };
  const Stored otherProvider{Stored::Kind::Provider, kOtherProvider, {}, {}, {}, 1, true, 0};
  const Stored otherSublayer{
      Stored::Kind::Sublayer, kOtherSublayer, kOtherProvider, {}, {}, 2, true, 0};
  const Stored ourProvider{Stored::Kind::Provider, kOrvuProviderKey, {}, {}, {}, 3, true, 0};
  const Stored ourSublayer{
      Stored::Kind::Sublayer, kOrvuSublayerKey, kOrvuProviderKey, {}, {}, 4, true, 0};
  const Stored otherFilter{Stored::Kind::Filter, {}, kOtherProvider, kOtherSublayer,
                           named("x"),           5,  true,           0};
  // Our sublayer is absent in the case that uses this filter, so it is found only if the filters
  // are listed by provider too.
  const Stored ourFilterElsewhere{
      Stored::Kind::Filter, {}, kOrvuProviderKey, kOtherSublayer, named("y"), 6, true, 0};
  const Case cases[] = {
      {"nothing", {}, false},
      {"another program's filters", {otherProvider, otherSublayer, otherFilter}, false},
      {"our sublayer", {ourProvider, ourSublayer}, true},
      {"a filter of ours in another's sublayer",
       {otherProvider, otherSublayer, ourProvider, ourFilterElsewhere},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_engine = EngineState{};
    // Set directly, so the log holds only the calls that state() makes.
    m_engine.objects = c.objects;
    EXPECT_EQ(said(makeFirewall()->state()), c.engaged ? "on" : "off");
    for (const std::string& call : m_engine.calls) {
      EXPECT_THAT(call, ::testing::Not(HasSubstr("another's")));
    }
  }
}

// A stopped filtering engine may still hold persistent filters of ours once
// it runs again: neither "on" nor "off" is known then.
TEST_F(WfpFirewallTest, AnEngineThatCannotBeAskedLeavesTheStateUnknown) {
  const std::string engineDown =
      "unknown: could not open the filtering engine (is the Base Filtering Engine service "
      "running?): injected failure";
  struct Case {
    size_t failing;  // 1: open, 2: the sublayer's look-up, 3: the filters' list
    std::string said;
  };
  for (const Case& c :
       {Case{1, engineDown}, Case{2, "unknown: could not look for our sublayer: injected failure"},
        Case{3, "unknown: could not list our filters: injected failure"}}) {
    m_engine = EngineState{};
    // On an empty engine the sublayer look-up finds nothing and state() goes on to list the
    // filters, which is how the third call is reached.
    m_engine.failCall(c.failing);
    EXPECT_EQ(said(makeFirewall()->state()), c.said);
  }
}

TEST_F(WfpFirewallTest, WithoutAnEngineLiftAndEngageSayWhy) {
  const std::string why =
      "could not open the filtering engine (is the Base Filtering Engine service running?): "
      "injected failure";
  // An empty optional stands for lift.
  for (const std::optional<BlockPolicy>& change :
       {std::optional<BlockPolicy>(), std::optional<BlockPolicy>(kKillSwitch),
        std::optional<BlockPolicy>(kGuard)}) {
    m_engine = EngineState{};
    auto fw = makeFirewall();
    // Counted from the next call, which must be the open.
    m_engine.failCall(1);
    std::optional<Error> err = change ? fw->engage(*change) : fw->lift();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), why);
    EXPECT_EQ(m_engine.calls.size(), 1u) << "nothing is tried past the failed open";
  }
}

TEST_F(WfpFirewallTest, BadInputFailsBeforeTheEngineIsTouched) {
  auto fw = makeFirewall();
  ASSERT_FALSE(fw->engage(kGuard));
  size_t mark = m_engine.calls.size();

  // kKillSwitch says the adapter is up, so without a LUID its filters cannot be built.
  m_luid.reset();
  auto missing = fw->engage(kKillSwitch);
  ASSERT_TRUE(missing);
  EXPECT_THAT(missing->message(), HasSubstr("\"Orvu\" was not found"));

  // Starts from the policy that needs no LUID, so the endpoint is the only thing wrong. One bad
  // endpoint refuses the whole policy, although the other is valid.
  BlockPolicy named = kEarlyKillSwitch;
  named.endpoints = {"203.0.113.7", "vpn.example.com"};
  auto bad = fw->engage(named);
  ASSERT_TRUE(bad);
  EXPECT_THAT(bad->message(), HasSubstr("\"vpn.example.com\" is not an IPv4 address"));

  // Not even an open is logged, and the guard engaged at the start stays in force.
  EXPECT_THAT(m_engine.callsSince(mark), IsEmpty());
  EXPECT_EQ(m_engine.filtersOf(kOrvuProviderKey), expectedFilters(kGuard));
}

TEST_F(WfpFirewallTest, APolicyWithNothingToBlockLifts) {
  auto fw = makeFirewall();
  ASSERT_FALSE(fw->engage(kGuard));
  // An endpoint alone, with no kill switch and no adapter up, asks for no blocking. Engage then
  // succeeds by removing the guard instead of putting in an empty set.
  ASSERT_FALSE(fw->engage(BlockPolicy{.endpoints = {"203.0.113.7"}}));
  EXPECT_THAT(m_engine.objects, IsEmpty());
  EXPECT_EQ(said(fw->state()), "off");
}

}  // namespace
}  // namespace orvusvc
