#include <algorithm>
#include <cstring>

#include "protocol/Compose.h"
#include "server/Server.h"

namespace ostavin {

void Server::acceptConnection() {
  std::optional<Connection> connection = listener.accept();
  if (connection)
    adoptConnection(std::move(*connection));
}

// A new connection takes the lowest free slot, so clients that connect together all wait their
// turn; only when every slot is taken does it take slot 0 and drop whoever waited there.
std::uint16_t Server::adoptConnection(Connection connection) {
  const std::uint16_t slot = pending.lowestFreeId(settings_.maxPending).value_or(0);
  removePending(slot);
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
}

std::optional<Clock::Duration> Server::nextPendingExpiry() const {
  std::optional<Clock::Duration> earliest;
  for (const auto& entry : pending.entries())
    if (!earliest || entry.record->acceptedAt + handshakeTimeout < *earliest)
      earliest = entry.record->acceptedAt + handshakeTimeout;
  return earliest;
}

void Server::removePending(std::uint16_t slot) {
  if (!pending.contains(slot))
    return;
  loop.remove(pending.get(slot).connection);
  pending.remove(slot);  // the record's connection closes with it
}

}  // namespace ostavin
