#include <algorithm>
#include <cassert>
#include <cstring>

#include "server/Server.h"

namespace ostavin {

// One receive into the room left behind the buffered bytes; a full buffer asks for 0 bytes, which
// reads as a closed connection: a message that cannot fit can never complete, so the peer leaves.
void Server::readPeerStream(PeerId id) {
  ReceiveBuffer& input = inputs.get(id).buffer;
  std::size_t received = 0;
  sf::Socket::Status status = output.connection(id).receive(input.end(), input.room(), received);
  if (status == sf::Socket::Disconnected) {
    disconnectPeer(id);
    return;
  }
  if (status != sf::Socket::Done)
    return;
  input.bufferedCount += static_cast<std::uint32_t>(received);
  handleReceived(id);
}

// A peer the loop would not read now (held back, or out of budget) takes nothing more: the rest
// waits with its sender, as it would in its socket.
void Server::takePeerBytes(PeerId id, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty() && registry_.hasPeer(id) && output.isReading(id)) {
    ReceiveBuffer& input = inputs.get(id).buffer;
    if (input.room() == 0) {
      disconnectPeer(id);
      return;
    }
    const std::size_t taken = std::min<std::size_t>(input.room(), bytes.size());
    std::memcpy(input.end(), bytes.data(), taken);
    input.bufferedCount += static_cast<std::uint32_t>(taken);
    bytes = bytes.subspan(taken);
    handleReceived(id);
    departOverflowedPeers();
  }
}

// Every complete message is handled in place (until one must wait), then each receiver gets
// everything relayed to it in one gather send, then what is left moves to the front of the buffer.
// Whatever a receiver's backlog takes in meanwhile is counted as this peer's.
void Server::handleReceived(PeerId id) {
  ReceiveBuffer& input = inputs.get(id).buffer;
  output.setCause(id);
  input.cutMessages([this, id](std::uint8_t type, const std::uint8_t* payload, std::uint32_t size) {
    return handleMessage(id, type, payload, size);
  });
  closeChannelRun();
  output.flushOutboxes();  // relayed data still lies in this buffer: out it goes before the move
  output.setCause(std::nullopt);
  assert(output.outboxesEmpty());
  input.compact();
}

}  // namespace ostavin
