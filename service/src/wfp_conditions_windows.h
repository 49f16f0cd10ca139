// A filter's conditions as the filtering engine takes them (Windows only):
// which field each condition names depends on the layer, so the engine's
// form is built in one place that tests can read without an engine.
#pragma once

// Winsock 2 before windows.h, and windows.h before the rest.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <fwpmu.h>
// clang-format on

#include "wfp_rules.h"

namespace orvusvc {

// The conditions and the values they point to, which must outlive the call
// that hands them to the engine; not copyable, since the pointers are into it.
struct WfpConditions {
  WfpConditions() = default;
  WfpConditions(const WfpConditions&) = delete;
  WfpConditions& operator=(const WfpConditions&) = delete;

  UINT64 luid = 0;
  UINT64 forwardLuid = 0;
  FWP_V4_ADDR_AND_MASK v4{};
  FWP_V6_ADDR_AND_MASK v6{};
  FWPM_FILTER_CONDITION0 items[7]{};
  UINT32 count = 0;
};

// The documented key of `layer`.
const GUID& wfpLayerKey(WfpLayer layer);
// `filter`'s conditions, in `out`.
void wfpConditions(const WfpFilter& filter, WfpConditions& out);

}  // namespace orvusvc
