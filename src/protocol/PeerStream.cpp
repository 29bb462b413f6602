#include <cstring>

#include "protocol/MessageHeader.h"
#include "server/Server.h"

namespace ostavin {

// One receive, then every complete message is handed on in place, then one gather send per
// receiver of everything relayed to it, then at most one move of the leftover partial message to
// the front of the buffer.
void Server::readPeerStream(PeerId id) {
  Peer& peer = peers.get(id);
  std::uint8_t* buffer = peer.receiveBuffer.data();
  std::uint32_t end = peer.bufferedOffset + peer.bufferedCount;

  // A full buffer asks for 0 bytes, which reads as a closed connection: a message that cannot fit
  // can never complete, so the peer leaves.
  std::size_t received = 0;
  sf::Socket::Status status = receiveNow(*peer.socket, buffer + end, receiveBufferSize - end, received);
  if (status == sf::Socket::Disconnected) {
    disconnectPeer(id);
    return;
  }
  if (status == sf::Socket::Done)
    cutMessages(id, static_cast<std::uint32_t>(received));
}

void Server::cutMessages(PeerId id, std::uint32_t received) {
  Peer& peer = peers.get(id);
  std::uint8_t* buffer = peer.receiveBuffer.data();
  std::uint32_t position = peer.bufferedOffset;
  std::uint32_t count = peer.bufferedCount + received;
  MessageHeader header;
  while (cutMessage(buffer + position, count, header)) {
    std::uint32_t length = header.headerLength + header.payloadLength;
    handleMessage(id, buffer[position], buffer + position + header.headerLength, header.payloadLength);
    position += length;
    count -= length;
  }
  flushOutboxes();  // relayed data still lies in this buffer: out it goes before the move
  if (count > 0 && position > 0)
    std::memmove(buffer, buffer + position, count);
  peer.bufferedOffset = 0;
  peer.bufferedCount = count;
}

} // namespace ostavin
