#pragma once

#include <optional>
#include <vector>

#include "Clock.h"
#include "output/PeerOutput.h"
#include "peers/Peers.h"
#include "registry/Registry.h"

namespace ostavin {

// Holding back the senders that fill a slow receiver's backlog, and letting them go. The cause is
// punished, not the victims: only a sender that filled at least a quarter of a congested
// receiver's backlog is held back (not read: TCP slows it down), so a receiver that keeps reading
// is never dropped for a flooder, a sender whose receivers keep up is never slowed, and the
// ordinary traffic of a room is never slowed for one member that cannot take it. Senders are let
// go on the events that change that: a receiver eases or departs (told by the output at once),
// and every check. A receiver that holds others back while taking too little is dropped once that
// has gone on for the budget; a held-back sender is still read now and then, so that its requests
// are never starved.
class FlowControl {
public:
  FlowControl(const Clock& clock, Registry& registry, Peers& peers, PeerOutput& output);

  // Before a ready sender is read: holds it back, and says so, when it must be.
  bool holdBackIfHeavy(PeerId sender);
  // A congested receiver eased or went away: the senders it held back go on, unless another holds
  // them back still.
  void receiverEased(PeerId receiver);
  // Samples the receivers with a backlog (the output marks those stalled), runs up the debts of
  // those that hold others back while taking too little, lets go of senders no longer heavy, and
  // lists the held-back senders due a read in `dueReads`.
  void check(std::vector<PeerId>& dueReads);
  std::optional<Clock::Duration> nextCheck() const { return next; }

private:
  bool mustHoldBack(PeerId sender) const;
  void releaseFreed();

  const Clock& clock;
  Registry& registry;
  Peers& peers;
  PeerOutput& output;
  std::optional<Clock::Duration> next;  // while backlogs wait
  std::vector<PeerId> heldIds;          // the held-back senders of one walk, taken first
};

}  // namespace ostavin
