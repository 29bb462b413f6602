#include "output/PeerOutput.h"

#include <algorithm>
#include <cassert>

#include "registry/IdList.h"

namespace ostavin {

PeerOutput::PeerOutput(EventLoop& loop, std::uint16_t maxPeers)
    : loop(loop), maxPeers(maxPeers), relayChunk(new std::uint8_t[relayChunkCapacity]) {
  outboxPeers.reserve(256);
  backloggedPeers.reserve(256);
  overflowedPeers.reserve(256);
  congestedPeers.reserve(256);
}

void PeerOutput::open(PeerId id, Connection connection) {
  receivers.create(id);
  Receiver& receiver = receivers.get(id);
  receiver.connection = std::move(connection);
  receiver.fedBy.assign(maxPeers, 0);
}

void PeerOutput::close(PeerId id) {
  assert(outboxesEmpty() && "a closing peer's outbox would point at freed parts");
  if (!receivers.contains(id))
    return;
  Receiver& receiver = receivers.get(id);
  if (receiver.congested) {
    eraseId(congestedPeers, id);
    eased = true;
  }
  eraseId(backloggedPeers, id);
  loop.remove(receiver.connection);
  receivers.remove(id);
}

void PeerOutput::send(PeerId id, std::span<const std::uint8_t> bytes) {
  composed += bytes.size();
  if (!receivers.contains(id))
    return;
  Receiver& receiver = receivers.get(id);
  if (receiver.outboxCount > 0)
    flushOutbox(id, receiver);  // relayed messages queued before this one go first
  iovec part{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  write(id, receiver, &part, 1);
}

std::uint8_t* PeerOutput::takeRelaySpace(std::size_t bytes) {
  if (relayChunkUsed + bytes > relayChunkCapacity)
    flushOutboxes();  // never within one receive (see relayChunkCapacity); safe all the same
  std::uint8_t* space = relayChunk.get() + relayChunkUsed;
  relayChunkUsed += bytes;
  return space;
}

void PeerOutput::queueRelay(PeerId id, const iovec* parts, int partCount) {
  Receiver& receiver = receivers.get(id);
  if (receiver.overflowed)
    return;
  if (receiver.outboxCount + partCount > outboxCapacity)
    flushOutbox(id, receiver);
  for (int i = 0; i < partCount; ++i) {
    // A receiver of every message of a receive ends up with one part: the whole chunk.
    if (receiver.outboxCount > 0) {
      iovec& last = receiver.outbox[receiver.outboxCount - 1];
      if (static_cast<std::uint8_t*>(last.iov_base) + last.iov_len == parts[i].iov_base) {
        last.iov_len += parts[i].iov_len;
        continue;
      }
    }
    receiver.outbox[receiver.outboxCount++] = parts[i];
  }
  if (!receiver.inOutboxList) {
    receiver.inOutboxList = true;
    outboxPeers.push_back(id);
  }
}

void PeerOutput::flushOutbox(PeerId id, Receiver& receiver) {
  int count = receiver.outboxCount;
  receiver.outboxCount = 0;
  if (count > 0)
    write(id, receiver, receiver.outbox.data(), count);
}

void PeerOutput::flushOutboxes() {
  for (PeerId id : outboxPeers) {
    if (!receivers.contains(id))
      continue;
    Receiver& receiver = receivers.get(id);
    receiver.inOutboxList = false;
    flushOutbox(id, receiver);
  }
  outboxPeers.clear();
  relayChunkUsed = 0;
}

// What the socket does not take at once is queued behind whatever is already queued, so each
// receiver still gets every message whole and in order.
void PeerOutput::write(PeerId id, Receiver& receiver, const iovec* parts, int partCount) {
  if (receiver.overflowed)
    return;  // leaving at the next safe point; nothing more is worth queueing
  std::size_t total = 0;
  for (int i = 0; i < partCount; ++i)
    total += parts[i].iov_len;
  std::size_t sent = 0;
  if (receiver.backlog.empty()) {
    long taken = receiver.connection.send(parts, partCount);
    if (taken < 0)
      return;  // the connection is broken and its own receive will say so
    receiver.handedToKernel += static_cast<std::size_t>(taken);
    if (static_cast<std::size_t>(taken) == total)
      return;
    sent = static_cast<std::size_t>(taken);
    receiver.lastProgress = now;
    backloggedPeers.push_back(id);
  }
  receiver.backlog.append(parts, partCount, sent);
  if (cause && *cause < receiver.fedBy.size()) {
    const std::size_t queued = total - sent;
    receiver.fedBy[*cause] += static_cast<std::uint32_t>(queued);
    receiver.fedTotal += queued;
    // Shares follow what came lately: a receiver that is behind for long counts the old bytes less.
    if (receiver.fedTotal > 4 * backlogLimit) {
      for (std::uint32_t& bytes : receiver.fedBy)
        bytes /= 2;
      receiver.fedTotal /= 2;
    }
  }
  backlogChanged(id, receiver);
}

void PeerOutput::sendBacklog(PeerId id) {
  if (!receivers.contains(id))
    return;
  Receiver& receiver = receivers.get(id);
  if (receiver.backlog.empty() || receiver.overflowed)
    return;
  iovec parts[2] = {};
  long taken = receiver.connection.send(parts, receiver.backlog.parts(parts));
  if (taken < 0) {
    receiver.backlog.clear();  // broken connection: its receive will report it
  } else if (taken > 0) {
    receiver.backlog.consume(static_cast<std::size_t>(taken));
    receiver.handedToKernel += static_cast<std::size_t>(taken);
    receiver.lastProgress = now;
  }
  if (receiver.backlog.empty()) {
    eraseId(backloggedPeers, id);
    backlogEmptied(receiver);
  }
  backlogChanged(id, receiver);
}

void PeerOutput::backlogEmptied(Receiver& receiver) {
  if (receiver.fedTotal == 0)
    return;
  std::fill(receiver.fedBy.begin(), receiver.fedBy.end(), 0);
  receiver.fedTotal = 0;
}

void PeerOutput::backlogChanged(PeerId id, Receiver& receiver) {
  const std::size_t size = receiver.backlog.size();
  if (size > backlogLimit) {
    markOverflowed(id, receiver);
    return;
  }
  if (!receiver.congested && size > backlogHighWater)
    setCongested(id, receiver, true);
  else if (receiver.congested && size <= backlogLowWater)
    setCongested(id, receiver, false);
  updateInterest(id, receiver);
}

void PeerOutput::setCongested(PeerId id, Receiver& receiver, bool congested) {
  receiver.congested = congested;
  if (congested) {
    congestedPeers.push_back(id);
  } else {
    eraseId(congestedPeers, id);
    receiver.holdDebt = {};
    eased = true;
  }
}

bool PeerOutput::isFedBy(PeerId receiverId, PeerId sender) const {
  const Receiver* receiver = receivers.find(receiverId);
  if (!receiver || receiver->fedTotal == 0 || sender >= receiver->fedBy.size())
    return false;
  return receiver->fedBy[sender] * heavySenderShareInverse >= receiver->fedTotal;
}

void PeerOutput::markOverflowed(PeerId id, Receiver& receiver) {
  if (receiver.overflowed)
    return;
  receiver.overflowed = true;
  overflowedPeers.push_back(id);
}

void PeerOutput::markSlow(PeerId id) {
  if (receivers.contains(id))
    markOverflowed(id, receivers.get(id));
}

PeerOutput::Duration& PeerOutput::holdDebt(PeerId id) { return receivers.get(id).holdDebt; }

// What a receiver took is what its socket took from the backlog, or what left the kernel's queue
// toward it (bytes handed to the kernel that it no longer holds unacknowledged).
PeerOutput::ProgressCheck PeerOutput::checkProgress() {
  if (backloggedPeers.empty()) {
    lastCheck.reset();
    return {false, std::nullopt};
  }
  if (lastCheck && now < *lastCheck + slowReceiverCheckInterval)
    return {false, *lastCheck + slowReceiverCheckInterval};
  lastCheckSpan = lastCheck ? now - *lastCheck : Duration::zero();
  lastCheck = now;
  for (PeerId id : backloggedPeers) {
    Receiver& receiver = receivers.get(id);
    if (receiver.overflowed)
      continue;
    const std::size_t held = receiver.connection.unacknowledgedBytes();
    const std::uint64_t taken = receiver.handedToKernel - std::min<std::uint64_t>(held, receiver.handedToKernel);
    receiver.takenBeforeCheck = receiver.takenAtCheck;
    receiver.takenAtCheck = std::max(receiver.takenAtCheck, taken);
    if (receiver.takenAtCheck > receiver.takenBeforeCheck)
      receiver.lastProgress = now;
    if (receiver.lastProgress + receiverStallTimeout <= now)
      markOverflowed(id, receiver);
  }
  return {true, now + slowReceiverCheckInterval};
}

std::uint64_t PeerOutput::takenSinceCheck(PeerId id) const {
  const Receiver* receiver = receivers.find(id);
  return receiver ? receiver->takenAtCheck - receiver->takenBeforeCheck : 0;
}

void PeerOutput::setReading(PeerId id, bool reading) {
  if (!receivers.contains(id))
    return;
  Receiver& receiver = receivers.get(id);
  if (receiver.reading == reading)
    return;
  receiver.reading = reading;
  registerInterest(id, receiver);
}

bool PeerOutput::isReading(PeerId id) const {
  const Receiver* receiver = receivers.find(id);
  return receiver && receiver->reading;
}

bool PeerOutput::isCongested(PeerId id) const {
  const Receiver* receiver = receivers.find(id);
  return receiver && receiver->congested;
}

// Write interest only while bytes wait: an idle server sleeps whatever its backlogs hold.
void PeerOutput::updateInterest(PeerId id, Receiver& receiver) {
  if (receiver.backlog.empty() != receiver.watchingWrites)
    return;  // unchanged: no system call
  registerInterest(id, receiver);
}

void PeerOutput::registerInterest(PeerId id, Receiver& receiver) {
  receiver.watchingWrites = !receiver.backlog.empty();
  loop.setInterest(receiver.connection, Source::Peer, id, receiver.reading, receiver.watchingWrites);
}

PeerId PeerOutput::takeOverflowed() {
  PeerId id = overflowedPeers.back();
  overflowedPeers.pop_back();
  return id;
}

bool PeerOutput::isOverflowed(PeerId id) const {
  const Receiver* receiver = receivers.find(id);
  return receiver && receiver->overflowed;
}

}  // namespace ostavin
