// The Firewall over the Windows Filtering Platform, written against a small
// engine interface: fwpuclnt on Windows (firewall_windows.cpp), a recording
// engine in tests on every platform.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "error.h"
#include "firewall.h"
#include "wfp_rules.h"

namespace orvusvc {

// One session with the filtering engine. Closing it (destroying the object)
// removes whatever a dynamic session added.
class WfpSession {
 public:
  virtual ~WfpSession() = default;

  virtual std::optional<Error> begin() = 0;
  virtual std::optional<Error> commit() = 0;
  virtual void abort() = 0;

  virtual std::optional<Error> addProvider(const WfpKey& provider, bool persistent) = 0;
  virtual std::optional<Error> addSublayer(const WfpKey& sublayer, const WfpKey& provider,
                                           bool persistent) = 0;
  virtual std::optional<Error> addFilter(const WfpFilter& filter, const WfpKey& provider,
                                         const WfpKey& sublayer) = 0;

  // The ids of the filters that belong to `provider` or sit in `sublayer`.
  virtual Result<std::vector<uint64_t>> filtersOf(const WfpKey& provider,
                                                  const WfpKey& sublayer) = 0;
  virtual std::optional<Error> deleteFilter(uint64_t id) = 0;
  // These two succeed when there is nothing to delete.
  virtual std::optional<Error> deleteSublayer(const WfpKey& sublayer) = 0;
  virtual std::optional<Error> deleteProvider(const WfpKey& provider) = 0;

  virtual Result<bool> sublayerExists(const WfpKey& sublayer) = 0;
};

class WfpEngine {
 public:
  virtual ~WfpEngine() = default;
  virtual Result<std::unique_ptr<WfpSession>> open(bool dynamic) = 0;
};

// The adapter's LUID, or none while it does not exist.
using LuidLookup = std::function<std::optional<uint64_t>()>;

// Our provider, sublayer and filters, replaced in one transaction per change.
// Without the kill switch they live in a dynamic session, so they vanish with
// the process; with it they are persistent and outlive a crash until lifted.
std::unique_ptr<Firewall> makeWfpFirewall(std::unique_ptr<WfpEngine> engine, LuidLookup tunnelLuid);

// The engine through fwpuclnt (Windows only).
std::unique_ptr<WfpEngine> makeWindowsWfpEngine();

}  // namespace orvusvc
