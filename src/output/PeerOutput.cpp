#include "output/PeerOutput.h"

#include <cassert>

namespace ostavin {

PeerOutput::PeerOutput(EventLoop& loop) : loop(loop) {
  outboxPeers.reserve(256);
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
  loop.remove(receivers.get(id).connection);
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

std::uint8_t* PeerOutput::takeRelayPrefix() {
  if (relayPrefixesUsed == relayPrefixCapacity)
    flushOutboxes();
  return &relayPrefixes[relayPrefixSize * relayPrefixesUsed++];
}

void PeerOutput::queueRelay(PeerId id, const iovec* parts, int partCount) {
  Receiver& receiver = receivers.get(id);
  if (receiver.overflowed)
    return;
  if (receiver.outboxCount + partCount > outboxCapacity)
    flushOutbox(id, receiver);
  for (int i = 0; i < partCount; ++i)
    receiver.outbox[receiver.outboxCount++] = parts[i];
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
  relayPrefixesUsed = 0;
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
    watchWrites(id, receiver, true);
  }
  receiver.backlog.append(parts, partCount, sent);
  if (receiver.backlog.size() > backlogLimit) {
    receiver.overflowed = true;
    overflowedPeers.push_back(id);
  }
}

void PeerOutput::sendBacklog(PeerId id) {
  if (!receivers.contains(id))
    return;
  Receiver& receiver = receivers.get(id);
  if (receiver.backlog.empty() || receiver.overflowed)
    return;
  iovec part{const_cast<std::uint8_t*>(receiver.backlog.data()), receiver.backlog.size()};
  long taken = receiver.connection.send(&part, 1);
  if (taken < 0)
    receiver.backlog.clear();  // broken connection: its receive will report it
  else
    receiver.backlog.consume(static_cast<std::size_t>(taken));
  if (receiver.backlog.empty())
    watchWrites(id, receiver, false);
}

void PeerOutput::watchWrites(PeerId id, Receiver& receiver, bool write) {
  loop.setInterest(receiver.connection, Source::Peer, id, true, write);
}

PeerId PeerOutput::takeOverflowed() {
  PeerId id = overflowedPeers.back();
  overflowedPeers.pop_back();
  return id;
}

} // namespace ostavin
