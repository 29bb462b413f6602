#include "server/Server.h"

namespace ostavin {

// No send ever waits on a receiver. What the socket does not take at once is queued behind
// whatever is already queued, so each receiver still gets every message whole and in order.
void Server::sendToPeer(Peer& peer, const iovec* parts, int partCount) {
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
