#include "wfp_firewall.h"

#include <string>
#include <utility>

#include "netconfig.h"
#include "paths_log.h"

namespace orvusvc {

namespace {

// Runs `body` between begin and commit, and aborts on any failure, so the
// engine holds either all of the change or none of it.
template <class Body>
std::optional<Error> inTransaction(WfpSession& s, Body body) {
  if (auto err = s.begin()) return Error::wrap("could not begin a transaction", *err);
  std::optional<Error> err = body();
  if (!err) {
    if (auto failed = s.commit()) err = Error::wrap("could not commit", *failed);
  }
  if (err) s.abort();
  return err;
}

// Filters before the sublayer and the sublayer before the provider: the
// engine refuses to delete what is still referred to.
std::optional<Error> removeOurs(WfpSession& s) {
  auto ids = s.filtersOf(kOrvuProviderKey, kOrvuSublayerKey);
  if (!ids) return Error::wrap("could not list our filters", ids.error());
  for (uint64_t id : *ids) {
    if (auto err = s.deleteFilter(id)) {
      return Error::wrap("could not delete filter " + std::to_string(id), *err);
    }
  }
  if (auto err = s.deleteSublayer(kOrvuSublayerKey)) {
    return Error::wrap("could not delete our sublayer", *err);
  }
  if (auto err = s.deleteProvider(kOrvuProviderKey)) {
    return Error::wrap("could not delete our provider", *err);
  }
  return std::nullopt;
}

// The engine does not open when the Base Filtering Engine service is stopped
// or missing; the message says so, since the code alone tells a user little.
Error engineUnavailable(const Error& cause) {
  return Error::wrap(
      "could not open the filtering engine (is the Base Filtering Engine service running?)", cause);
}

class WfpFirewall : public Firewall {
 public:
  WfpFirewall(std::unique_ptr<WfpEngine> engine, LuidLookup tunnelLuid)
      : m_engine(std::move(engine)), m_tunnelLuid(std::move(tunnelLuid)) {}

  std::optional<Error> engage(const BlockPolicy& policy) override {
    if (policy.killSwitch) {
      for (const std::string& endpoint : policy.endpoints) {
        if (!ipv4Literal(endpoint)) {
          return Error("the endpoint " + quote(endpoint) + " is not an IPv4 address");
        }
      }
    }
    std::optional<uint64_t> luid;
    if (policy.adapterUp) {
      luid = m_tunnelLuid();
      if (!luid) return Error("the adapter " + quote(kAdapterName) + " was not found");
    }
    std::vector<WfpFilter> filters = wfpFilters(policy, luid);
    if (filters.empty()) return lift();

    // A dynamic session cannot hold persistent objects, nor can a plain one
    // take its objects away when it closes: a change of kind needs a new one.
    const bool dynamic = !policy.killSwitch;
    std::unique_ptr<WfpSession> fresh;
    if (!m_session || m_dynamic != dynamic) {
      auto opened = m_engine->open(dynamic);
      if (!opened) return engineUnavailable(opened.error());
      fresh = std::move(opened.value());
    }
    WfpSession& s = fresh ? *fresh : *m_session;
    auto err = inTransaction(s, [&]() -> std::optional<Error> {
      if (auto e = removeOurs(s)) return e;
      if (auto e = s.addProvider(kOrvuProviderKey, !dynamic)) {
        return Error::wrap("could not add our provider", *e);
      }
      if (auto e = s.addSublayer(kOrvuSublayerKey, kOrvuProviderKey, !dynamic)) {
        return Error::wrap("could not add our sublayer", *e);
      }
      for (const WfpFilter& f : filters) {
        if (auto e = s.addFilter(f, kOrvuProviderKey, kOrvuSublayerKey)) {
          return Error::wrap("could not add the filter " + quote(f.name), *e);
        }
      }
      return std::nullopt;
    });
    if (err) return err;
    if (fresh) {
      // The old session closes only now, so its set guarded until this one was in.
      m_session = std::move(fresh);
      m_dynamic = dynamic;
    }
    return std::nullopt;
  }

  std::optional<Error> lift() override {
    std::unique_ptr<WfpSession> temporary;
    WfpSession* s = m_session.get();
    if (!s) {
      auto opened = m_engine->open(true);
      if (!opened) return engineUnavailable(opened.error());
      temporary = std::move(opened.value());
      s = temporary.get();
    }
    if (auto err = inTransaction(*s, [&] { return removeOurs(*s); })) return err;
    m_session.reset();
    return std::nullopt;
  }

  // An engine that does not open or cannot answer leaves the state unknown:
  // persistent filters of ours may still be enforced once it runs again.
  FilterState state() override {
    std::unique_ptr<WfpSession> temporary;
    WfpSession* s = m_session.get();
    if (!s) {
      auto opened = m_engine->open(true);
      if (!opened) return {FilterState::Unknown, engineUnavailable(opened.error()).message()};
      temporary = std::move(opened.value());
      s = temporary.get();
    }
    auto sublayer = s->sublayerExists(kOrvuSublayerKey);
    if (!sublayer) {
      return {FilterState::Unknown,
              Error::wrap("could not look for our sublayer", sublayer.error()).message()};
    }
    if (*sublayer) return {FilterState::On, {}};
    auto ids = s->filtersOf(kOrvuProviderKey, kOrvuSublayerKey);
    if (!ids) {
      return {FilterState::Unknown,
              Error::wrap("could not list our filters", ids.error()).message()};
    }
    return {ids->empty() ? FilterState::Off : FilterState::On, {}};
  }

 private:
  std::unique_ptr<WfpEngine> m_engine;
  LuidLookup m_tunnelLuid;
  std::unique_ptr<WfpSession> m_session;  // holds our objects while they are dynamic
  bool m_dynamic = false;
};

}  // namespace

std::unique_ptr<Firewall> makeWfpFirewall(std::unique_ptr<WfpEngine> engine,
                                          LuidLookup tunnelLuid) {
  return std::make_unique<WfpFirewall>(std::move(engine), std::move(tunnelLuid));
}

}  // namespace orvusvc
