#include <cstring>

#include "protocol/MessageHeader.h"
#include "server/Server.h"

namespace ostavin {

namespace {

constexpr std::uint8_t expectedHandshake[handshakeSize] = {0x00, 0x00, 0x0B, 0x00, 'r', 'e', 'v', 'i',
                                                           's',  'i',  'o',  'n',  ' ', '3'};
constexpr std::uint8_t connectResponse = 0;  // first payload byte of both Connect answers

} // namespace

// With fewer than maxPending connections waiting the next slot is their count; once all slots are
// taken, every new connection takes slot 0 and drops whoever waited there.
void Server::acceptConnection() {
  std::uint16_t slot = static_cast<std::uint16_t>(pending.count());
  if (slot >= maxPending)
    slot = 0;
  if (pending.contains(slot))
    removePending(slot);
  pending.create(slot);

  auto* socket = new PeerSocket;
  if (listener.accept(*socket) != sf::Socket::Done) {
    delete socket;
    pending.remove(slot);
    return;
  }
  selector.add(*socket);
  pending.get(slot).socket = socket;
}

void Server::readHandshake(std::uint16_t slot) {
  PendingConnection& connection = pending.get(slot);
  // Never more than the handshake is read: what follows belongs to the framed stream. A complete
  // but wrong handshake leaves no room, so its next readiness reads as a closed connection.
  std::size_t received = 0;
  sf::Socket::Status status = receiveNow(*connection.socket, connection.handshake.data() + connection.received,
                                         handshakeSize - connection.received, received);
  if (status == sf::Socket::Disconnected) {
    removePending(slot);
    return;
  }
  if (status == sf::Socket::Done)
    takeHandshakeBytes(slot, static_cast<std::uint32_t>(received));
}

void Server::takeHandshakeBytes(std::uint16_t slot, std::uint32_t received) {
  PendingConnection& connection = pending.get(slot);
  connection.received += received;
  if (connection.handshake[0] != 0x00) {
    removePending(slot);
    return;
  }
  if (connection.received < handshakeSize)
    return;
  if (std::memcmp(connection.handshake.data(), expectedHandshake, handshakeSize) != 0)
    return;  // never answered
  admit(slot);
}

void Server::admit(std::uint16_t slot) {
  PendingConnection& connection = pending.get(slot);
  std::optional<PeerId> id = peers.lowestFreeId(maxPeers);
  if (!id) {
    outgoing.start(ResponseType);
    outgoing.appendByte(connectResponse);
    outgoing.appendByte(0);
    outgoing.appendBytes("Server is full");
    std::span<const std::uint8_t> frame = outgoing.frame();
    iovec part{const_cast<std::uint8_t*>(frame.data()), frame.size()};
    sendNow(*connection.socket, &part, 1);  // 18 bytes on a fresh connection: the kernel takes them
    removePending(slot);
    return;
  }

  peers.create(*id);
  Peer& peer = peers.get(*id);
  peer.id = *id;
  peer.socket = connection.socket;
  peer.address = connection.socket->getRemoteAddress();
  peer.lastActivity = uptime();

  outgoing.start(ResponseType);
  outgoing.appendByte(connectResponse);
  outgoing.appendByte(1);
  outgoing.appendUint16(*id);
  outgoing.appendBytes(banner);
  sendToPeer(peer, outgoing.frame());

  // The socket now belongs to the peer and stays in the selector.
  connection.socket = nullptr;
  pending.remove(slot);
  log(LightYellow, *id, " | Peer connected from ", peer.address.toString());
}

void Server::removePending(std::uint16_t slot) {
  if (!pending.contains(slot))
    return;
  PendingConnection& connection = pending.get(slot);
  selector.remove(*connection.socket);
  connection.socket->disconnect();
  delete connection.socket;
  pending.remove(slot);
}

} // namespace ostavin
