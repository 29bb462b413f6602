#include <algorithm>
#include <cstring>

#include "protocol/Compose.h"
#include "server/Server.h"

namespace ostavin {

// One connection per pass into a free slot. With every slot taken, the oldest pending connection
// past its grace gives its slot up; when none is past it yet, the listener is not watched, and new
// connections wait in the kernel's accept queue (a client that sent its handshake there is read
// when it gets a slot, never dropped for lack of one). Watching starts again when a slot frees,
// or when the oldest pending connection reaches its grace.
void Server::acceptConnection() {
  if (!pending.lowestFreeId(settings_.maxPending)) {
    std::optional<std::uint16_t> silent = oldestPastGrace();
    if (!silent) {
      pauseAccepting();
      return;
    }
    removePending(*silent);
  }
  std::optional<Connection> connection = listener.accept();
  if (connection)
    adoptConnection(std::move(*connection));
}

// The pending connection accepted first among those that have held a slot for the grace without
// completing a handshake, skipping any whose bytes are waiting (it is read in the next pass).
std::optional<std::uint16_t> Server::oldestPastGrace() const {
  const Clock::Duration now = clock.uptime();
  std::optional<std::uint16_t> oldest;
  std::uint32_t oldestOrder = 0;
  for (const auto& entry : pending.entries()) {
    const PendingConnection& record = *entry.record;
    if (record.acceptedAt + pendingGrace > now || record.connection.unreadBytes() > 0)
      continue;
    if (!oldest || record.accepted < oldestOrder) {
      oldest = entry.id;
      oldestOrder = record.accepted;
    }
  }
  return oldest;
}

void Server::pauseAccepting() {
  if (!accepting)
    return;
  accepting = false;
  loop.watch(listener, false);
}

void Server::resumeAccepting() {
  if (accepting)
    return;
  accepting = true;
  loop.watch(listener, true);
}

// A new connection takes the lowest free slot, so clients that connect together all wait their
// turn. The loop only adopts into a free slot; a caller that adopts into a full table (an
// in-process driver) pushes out the connection that has waited longest.
std::uint16_t Server::adoptConnection(Connection connection) {
  std::optional<std::uint16_t> free = pending.lowestFreeId(settings_.maxPending);
  if (!free && pending.count() > 0) {
    auto oldest =
        std::min_element(pending.entries().begin(), pending.entries().end(),
                         [](const auto& a, const auto& b) { return a.record->accepted < b.record->accepted; });
    free = oldest->id;
    removePending(*free);
  }
  const std::uint16_t slot = free.value_or(0);
  pending.create(slot);
  PendingConnection& record = pending.get(slot);
  record.connection = std::move(connection);
  record.accepted = ++acceptedConnections;
  record.acceptedAt = clock.uptime();
  loop.add(record.connection, Source::Pending, slot);
  return slot;
}

void Server::readHandshake(std::uint16_t slot) {
  PendingConnection& record = pending.get(slot);
  // Never more than the handshake is read: what follows belongs to the framed stream. A complete
  // but wrong handshake leaves no room, so its next readiness reads as a closed connection.
  std::uint8_t bytes[handshakeSize];
  std::size_t received = 0;
  sf::Socket::Status status = record.connection.receive(bytes, handshakeSize - record.received, received);
  if (status == sf::Socket::Disconnected)
    removePending(slot);
  else if (status == sf::Socket::Done)
    takeHandshakeBytes(slot, {bytes, received});
}

void Server::takeHandshakeBytes(std::uint16_t slot, std::span<const std::uint8_t> bytes) {
  if (!pending.contains(slot))
    return;
  PendingConnection& record = pending.get(slot);
  const std::size_t room = handshakeSize - record.received;
  if (room == 0) {
    removePending(slot);  // a receive with no room reads as a closed connection
    return;
  }
  const std::size_t taken = std::min(room, bytes.size());
  std::memcpy(record.handshake.data() + record.received, bytes.data(), taken);
  record.received += static_cast<std::uint32_t>(taken);
  if (record.handshake[0] != wire::handshake[0]) {
    removePending(slot);
    return;
  }
  if (record.received < handshakeSize)
    return;
  if (!std::equal(record.handshake.begin(), record.handshake.end(), wire::handshake.begin()))
    return;  // never answered
  admit(slot);
}

void Server::admit(std::uint16_t slot) {
  PendingConnection& record = pending.get(slot);
  std::optional<PeerId> id = registry_.addPeer();
  if (!id) {
    // 18 bytes on a fresh connection: the kernel takes them.
    record.connection.send(compose::connectRefused(outgoing));
    removePending(slot);
    return;
  }

  Peer& peer = registry_.peer(*id);
  peer.address = record.connection.remoteAddress();
  peer.lastActivity = clock.uptime();
  // The connection moves to the peer: same socket, now watched as the peer's.
  loop.remove(record.connection);
  output.open(*id, std::move(record.connection));
  inputs.create(*id);
  loop.add(output.connection(*id), Source::Peer, *id);
  pending.remove(slot);
  resumeAccepting();

  output.send(*id, compose::connectAccepted(outgoing, *id, banner));
  log.write(LogEvent::Admission, *id, " | Peer connected from ", peer.address.toString());
}

// Connections that never sent their handshake free their slots for clients that do.
void Server::expirePendingConnections() {
  const Clock::Duration now = clock.uptime();
  expiredSlots.clear();
  for (const auto& entry : pending.entries())
    if (entry.record->acceptedAt + handshakeTimeout <= now)
      expiredSlots.push_back(entry.id);
  for (std::uint16_t slot : expiredSlots)
    removePending(slot);
  // A full table gives a slot up once its oldest connection is past the grace: look again then.
  if (!accepting && oldestPastGrace())
    resumeAccepting();
}

// The next handshake time-out, or, while new connections wait unwatched, the next end of a grace.
std::optional<Clock::Duration> Server::nextPendingExpiry() const {
  std::optional<Clock::Duration> earliest;
  for (const auto& entry : pending.entries()) {
    Clock::Duration due = entry.record->acceptedAt + handshakeTimeout;
    if (!accepting)
      due = std::min(due, entry.record->acceptedAt + pendingGrace);
    if (!earliest || due < *earliest)
      earliest = due;
  }
  return earliest;
}

void Server::removePending(std::uint16_t slot) {
  if (!pending.contains(slot))
    return;
  loop.remove(pending.get(slot).connection);
  pending.remove(slot);  // the record's connection closes with it
  resumeAccepting();
}

}  // namespace ostavin
