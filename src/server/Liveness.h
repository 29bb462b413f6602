#pragma once

#include <optional>
#include <vector>

#include "Clock.h"
#include "Settings.h"
#include "log/Log.h"
#include "output/PeerOutput.h"
#include "peers/Peers.h"
#include "registry/Registry.h"

namespace ostavin {

// Heartbeats and time-outs. Every interval each peer heard from within two intervals gets a
// heartbeat, and the others are timed out, in creation order. A peer is timed out only on what the
// server has read of it, and never for time the loop itself did not run.
class Liveness {
public:
  Liveness(const Settings& settings, const Clock& clock, Registry& registry, Peers& peers, PeerOutput& output,
           Log& log);

  // The check, when it is due.
  void step();
  std::optional<Clock::Duration> nextCheck() const;

  // The loop woke at `now`, the next thing having been due at `due`: a loop that wakes much later
  // than it was due was not running (a debugger, a suspended machine), and keep-alives sent
  // meanwhile may not have been read yet. That time is nobody's silence.
  void forgiveStall(Clock::Duration now, std::optional<Clock::Duration> due);

private:
  bool heardEverything(PeerId id);

  const Settings& settings;
  const Clock& clock;
  Registry& registry;
  Peers& peers;
  PeerOutput& output;
  Log& log;
  Clock::Duration lastCheckTime{0};  // uptime at the last check
  std::vector<PeerId> checkIds;      // the peers of one check, taken before any departs
};

}  // namespace ostavin
