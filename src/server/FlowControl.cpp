#include <algorithm>

#include "server/Server.h"

namespace ostavin {

// Punish the cause, not the victims: while a receiver is far behind, the peers whose messages
// filled its backlog are not read, and TCP slows them down. A receiver that keeps reading is never
// dropped for it, a sender whose receivers keep up is never slowed, and the ordinary traffic of a
// room is never slowed for one member that cannot take it.
bool Server::mustHoldBack(PeerId sender) const {
  for (PeerId receiver : output.congested())
    if (output.isFedBy(receiver, sender) && (receiver == sender || registry_.shareAChannel(sender, receiver)))
      return true;
  return false;
}

void Server::holdBack(PeerId sender) {
  PeerInput& input = inputs.get(sender);
  input.heldBack = true;
  input.lastReadHeld = clock.uptime();
  heldBack.push_back(sender);
  updateReading(sender);
}

// The loop reads a peer unless it is held back or has spent its request budget.
void Server::updateReading(PeerId id) {
  const PeerInput& input = inputs.get(id);
  output.setReading(id, !input.heldBack && !input.paused);
}

// A sender held back is not timed out meanwhile: its keep-alives wait unread in its socket because
// the server chose not to read them, so the time it was held counts as heard from.
void Server::releaseHeldBackSenders() {
  const Clock::Duration now = clock.uptime();
  std::erase_if(heldBack, [&](PeerId sender) {
    if (!registry_.hasPeer(sender))
      return true;
    if (mustHoldBack(sender))
      return false;
    inputs.get(sender).heldBack = false;
    updateReading(sender);
    Peer& peer = registry_.peer(sender);
    peer.lastActivity = std::max(peer.lastActivity, now);
    return true;
  });
}

// At each check of the receivers with a backlog: those that took nothing for the stall time-out
// are marked (by the output), those that hold others back while taking less than the fair rate
// run up a debt of time and are dropped past the budget, and the senders held back longest get
// one receive each, so that their requests are never starved.
void Server::checkSlowReceivers() {
  const PeerOutput::ProgressCheck check = output.checkProgress();
  nextSlowReceiverCheck = check.next;
  if (!check.sampled)
    return;
  // A check that comes late (the loop was stopped) counts for no more than two: the time the server
  // itself was away is not the receiver's.
  const Clock::Duration span = std::min(output.checkInterval(), 2 * slowReceiverCheckInterval);
  for (PeerId receiver : output.congested()) {
    Clock::Duration& debt = output.holdDebt(receiver);
    const bool holdsOthers = std::any_of(heldBack.begin(), heldBack.end(), [&](PeerId sender) {
      return sender != receiver && output.isFedBy(receiver, sender) && registry_.shareAChannel(sender, receiver);
    });
    const std::uint64_t taken = output.takenSinceCheck(receiver);
    const bool slow = taken * 1000 < fairReadRate * static_cast<std::uint64_t>(output.checkInterval().count());
    if (holdsOthers && slow)
      debt += span;
    else
      debt =
          std::max(Clock::Duration::zero(), debt - span / static_cast<Clock::Duration::rep>(holdBackRecoveryInverse));
    if (debt > holdBackBudget)
      output.markSlow(receiver);
  }

  const Clock::Duration now = clock.uptime();
  scratchIds.assign(heldBack.begin(), heldBack.end());
  for (PeerId sender : scratchIds) {
    if (!registry_.hasPeer(sender) || inputs.get(sender).lastReadHeld + heldBackReadInterval > now)
      continue;
    inputs.get(sender).lastReadHeld = now;
    readPeerStream(sender);
  }
  releaseHeldBackSenders();
}

// A peer whose requests spent their budget is not read until it has refilled; what it sent waits,
// in its buffer and its socket, and is handled from where it stopped.
void Server::pause(PeerId id) {
  PeerInput& input = inputs.get(id);
  if (input.paused)
    return;
  input.paused = true;
  pausedPeers.push_back(id);
  updateReading(id);
}

void Server::resumePausedPeers() {
  if (pausedPeers.empty())
    return;
  const Clock::Duration now = clock.uptime();
  scratchIds.assign(pausedPeers.begin(), pausedPeers.end());
  for (PeerId id : scratchIds) {
    if (!registry_.hasPeer(id) || !inputs.get(id).requests.available(now))
      continue;
    std::erase(pausedPeers, id);
    inputs.get(id).paused = false;
    handleReceived(id);  // what waited in its buffer first; it may pause again
    departOverflowedPeers();
    if (registry_.hasPeer(id))
      updateReading(id);
  }
}

std::optional<Clock::Duration> Server::nextResume() {
  std::optional<Clock::Duration> earliest;
  const Clock::Duration now = clock.uptime();
  for (PeerId id : pausedPeers) {
    const Clock::Duration due = inputs.get(id).requests.availableAt(now);
    if (!earliest || due < *earliest)
      earliest = due;
  }
  return earliest;
}

}  // namespace ostavin
