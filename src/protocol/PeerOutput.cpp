#include "server/Server.h"

namespace ostavin {

void Server::sendToPeer(Peer& peer, const iovec* parts, int partCount) {
  if (peer.outboxCount > 0)
    flushOutbox(peer);  // relayed messages queued before this one go first
  writeToPeer(peer, parts, partCount);
}

// Relayed parts point into the sender's receive buffer and the prefix store: both stay put until
// flushOutboxes, which readPeerStream calls before it moves any leftover bytes.
void Server::queueRelay(Peer& peer, const iovec* parts, int partCount) {
  if (peer.overflowed)
    return;
  if (peer.outboxCount + partCount > outboxCapacity)
    flushOutbox(peer);
  for (int i = 0; i < partCount; ++i)
    peer.outbox[peer.outboxCount++] = parts[i];
  if (!peer.inOutboxList) {
    peer.inOutboxList = true;
    outboxPeers.push_back(peer.id);
  }
}

std::uint8_t* Server::takeRelayPrefix() {
  if (relayPrefixesUsed == relayPrefixCapacity)
    flushOutboxes();
  return &relayPrefixes[relayPrefixSize * relayPrefixesUsed++];
}

void Server::flushOutbox(Peer& peer) {
  int count = peer.outboxCount;
  peer.outboxCount = 0;
  if (count > 0)
    writeToPeer(peer, peer.outbox.data(), count);
}

void Server::flushOutboxes() {
  for (PeerId id : outboxPeers) {
    if (!peers.contains(id))
      continue;
    Peer& peer = peers.get(id);
    peer.inOutboxList = false;
    flushOutbox(peer);
  }
  outboxPeers.clear();
  relayPrefixesUsed = 0;
}

// No send ever waits on a receiver. What the socket does not take at once is queued behind
// whatever is already queued, so each receiver still gets every message whole and in order.
void Server::writeToPeer(Peer& peer, const iovec* parts, int partCount) {
  if (peer.overflowed)
    return;  // leaving at the next safe point; nothing more is worth queueing
  std::size_t sent = 0;
  if (peer.backlog.empty()) {
    std::size_t total = 0;
    for (int i = 0; i < partCount; ++i)
      total += parts[i].iov_len;
    long taken = sendNow(*peer.socket, parts, partCount);
    if (taken < 0 || static_cast<std::size_t>(taken) == total)
      return;  // delivered, or the connection is broken and its own receive will say so
    sent = static_cast<std::size_t>(taken);
    ++backloggedPeers;
  }
  peer.backlog.append(parts, partCount, sent);
  if (peer.backlog.size() > backlogLimit) {
    peer.overflowed = true;
    overflowedPeers.push_back(peer.id);
  }
}

void Server::sendToPeer(Peer& peer, std::span<const std::uint8_t> bytes) {
  iovec part{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  sendToPeer(peer, &part, 1);
}

void Server::flushBacklogs() {
  for (const auto& entry : peers.entries()) {
    Peer& peer = *entry.record;
    if (peer.backlog.empty() || peer.overflowed)
      continue;
    iovec part{const_cast<std::uint8_t*>(peer.backlog.data()), peer.backlog.size()};
    long taken = sendNow(*peer.socket, &part, 1);
    if (taken < 0) {
      peer.backlog.clear();  // broken connection: its receive will report it
    } else {
      peer.backlog.consume(static_cast<std::size_t>(taken));
    }
    if (peer.backlog.empty())
      --backloggedPeers;
  }
}

void Server::departOverflowedPeers() {
  // A departure notifies others, which can overflow them in turn; loop until none is left.
  while (!overflowedPeers.empty()) {
    PeerId id = overflowedPeers.back();
    overflowedPeers.pop_back();
    if (peers.contains(id) && peers.get(id).overflowed)
      disconnectPeer(id);
  }
}

} // namespace ostavin
