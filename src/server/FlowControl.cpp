#include "server/FlowControl.h"

#include <algorithm>

namespace ostavin {

FlowControl::FlowControl(const Clock& clock, Registry& registry, Peers& peers, PeerOutput& output)
    : clock(clock), registry(registry), peers(peers), output(output) {
  output.setOnEased([this](PeerId receiver) { receiverEased(receiver); });
}

bool FlowControl::mustHoldBack(PeerId sender) const {
  for (PeerId receiver : output.congested())
    if (output.isFedBy(receiver, sender) && (receiver == sender || registry.shareAChannel(sender, receiver)))
      return true;
  return false;
}

bool FlowControl::holdBackIfHeavy(PeerId sender) {
  if (!output.anyCongested() || !mustHoldBack(sender))
    return false;
  peers.setHeldBack(sender, true);
  return true;
}

void FlowControl::receiverEased(PeerId) { releaseFreed(); }

// A sender held back is not timed out meanwhile: its keep-alives wait unread in its socket because
// the server chose not to read them, so the time it was held counts as heard from.
void FlowControl::releaseFreed() {
  if (peers.heldBackCount() == 0)
    return;
  const Clock::Duration now = clock.uptime();
  heldIds.clear();
  for (const auto& entry : peers.inputs().entries())
    if (entry.record->heldBack)
      heldIds.push_back(entry.id);
  for (PeerId sender : heldIds) {
    if (mustHoldBack(sender))
      continue;
    peers.setHeldBack(sender, false);
    registry.heardFrom(sender, std::max(registry.peer(sender).lastActivity, now));
  }
}

void FlowControl::check(std::vector<PeerId>& dueReads) {
  const PeerOutput::ProgressCheck progress = output.checkProgress();
  next = progress.next;
  if (!progress.sampled)
    return;
  // A check that comes late (the loop was stopped) counts for no more than two: the time the
  // server itself was away is not the receiver's.
  const Clock::Duration span = std::min(output.checkInterval(), 2 * slowReceiverCheckInterval);
  for (PeerId receiver : output.congested()) {
    Clock::Duration& debt = output.holdDebt(receiver);
    bool holdsOthers = false;
    for (const auto& entry : peers.inputs().entries())
      holdsOthers = holdsOthers || (entry.record->heldBack && entry.id != receiver &&
                                    output.isFedBy(receiver, entry.id) && registry.shareAChannel(entry.id, receiver));
    // Judged only over a whole window of checks: TCP shows a slow but steady reader's progress in
    // bursts seconds apart.
    const PeerOutput::Taken taken = output.takenLately(receiver);
    const bool slow = taken.whole && taken.bytes * 1000 < fairReadRate * static_cast<std::uint64_t>(taken.span.count());
    if (holdsOthers && slow)
      debt += span;
    else
      debt =
          std::max(Clock::Duration::zero(), debt - span / static_cast<Clock::Duration::rep>(holdBackRecoveryInverse));
    if (debt > holdBackBudget)
      output.markSlow(receiver);
  }
  releaseFreed();
  const Clock::Duration now = clock.uptime();
  for (const auto& entry : peers.inputs().entries()) {
    PeerInput& input = *entry.record;
    if (input.heldBack && input.lastReadHeld + heldBackReadInterval <= now) {
      input.lastReadHeld = now;
      dueReads.push_back(entry.id);
    }
  }
}

}  // namespace ostavin
