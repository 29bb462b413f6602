#include "output/PeerOutput.h"

#include <algorithm>
#include <cassert>

#include "registry/IdList.h"

namespace ostavin {

PeerOutput::PeerOutput(EventLoop& loop) : loop(loop), relayChunk(new std::uint8_t[relayChunkCapacity]) {
  outboxPeers.reserve(256);
  backloggedPeers.reserve(256);
  overflowedPeers.reserve(256);
}

void PeerOutput::open(PeerId id, Connection connection) {
  receivers.create(id);
  receivers.get(id).connection = std::move(connection);
}

void PeerOutput::close(PeerId id) {
  assert(outboxesEmpty() && "a closing peer's outbox would point at freed parts");
  if (!receivers.contains(id))
    return;
  Receiver& receiver = receivers.get(id);
  if (receiver.congested) {
    --congestedCount;
    eased = true;
  }
  eraseId(backloggedPeers, id);
  loop.remove(receiver.connection);
  receivers.remove(id);
}

void PeerOutput::send(PeerId id, std::span<const std::uint8_t> bytes) {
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
  std::size_t sent = 0;
  if (receiver.backlog.empty()) {
    std::size_t total = 0;
    for (int i = 0; i < partCount; ++i)
      total += parts[i].iov_len;
    long taken = receiver.connection.send(parts, partCount);
    if (taken < 0 || static_cast<std::size_t>(taken) == total)
      return;  // delivered, or the connection is broken and its own receive will say so
    sent = static_cast<std::size_t>(taken);
    receiver.lastProgress = now;
    backloggedPeers.push_back(id);
  }
  receiver.backlog.append(parts, partCount, sent);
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
    receiver.lastProgress = now;
  }
  if (receiver.backlog.empty())
    eraseId(backloggedPeers, id);
  backlogChanged(id, receiver);
}

void PeerOutput::backlogChanged(PeerId id, Receiver& receiver) {
  const std::size_t size = receiver.backlog.size();
  if (size > backlogLimit) {
    markOverflowed(id, receiver);
    return;
  }
  if (!receiver.congested && size > backlogHighWater) {
    receiver.congested = true;
    ++congestedCount;
  } else if (receiver.congested && size <= backlogLowWater) {
    receiver.congested = false;
    --congestedCount;
    eased = true;
  }
  updateInterest(id, receiver);
}

void PeerOutput::markOverflowed(PeerId id, Receiver& receiver) {
  if (receiver.overflowed)
    return;
  receiver.overflowed = true;
  overflowedPeers.push_back(id);
}

std::optional<PeerOutput::Duration> PeerOutput::markStalled() {
  std::optional<Duration> next;
  for (PeerId id : backloggedPeers) {
    Receiver& receiver = receivers.get(id);
    if (receiver.overflowed)
      continue;
    const Duration due = receiver.lastProgress + receiverStallTimeout;
    if (due <= now)
      markOverflowed(id, receiver);
    else if (!next || due < *next)
      next = due;
  }
  return next;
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
