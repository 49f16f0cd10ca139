// What the packet filter holds for the tunnel (nothing, the DNS guard, or the
// kill switch's block) and the marker in the data directory that tells a
// restarted service the block left behind was meant.
#pragma once

#include <optional>
#include <string>

#include "error.h"
#include "firewall.h"

namespace orvusvc {

// What a start made of the block the last run left.
struct RecoveredBlock {
  enum Kind {
    None,     // no block was meant; any of ours is gone
    Kept,     // the last run's kill switch stands, renewed or still in place
    Unknown,  // one was meant, and the filter can be neither asked nor renewed
  };
  Kind kind = None;
  std::string why;  // with Unknown: why the filter cannot be asked
};

// Not locked: its owner serialises the calls.
class KillSwitch {
 public:
  // Without a firewall nothing can be engaged, and lifting and recovering
  // change nothing.
  KillSwitch(Firewall* firewall, std::string dataDir);

  // What this run has put in place, if anything.
  const std::optional<BlockPolicy>& held() const { return m_held; }
  // Whether what is held is the kill switch's block, not the guard alone.
  bool blocking() const { return m_held && m_held->killSwitch; }

  // Puts `policy` in place unless it already is; the marker follows.
  std::optional<Error> engage(const BlockPolicy& policy);
  // Lifted whether or not this run set it: a crash may have left it.
  void lift();
  // At start-up: keeps the block a crashed run meant, removes a stray one.
  RecoveredBlock recover();

 private:
  std::string markerPath() const;

  Firewall* m_firewall;
  std::string m_dataDir;
  std::optional<BlockPolicy> m_held;
};

// What `orvusvc unblock` does after lifting: without the marker a restarted
// service lifts whatever of ours it finds.
std::optional<Error> removeKillSwitchMarker(const std::string& dataDir);

}  // namespace orvusvc
