/*
 * Puts a peer record back into its empty state: buffers, counts, name, channel list and backlog
 * cleared, socket pointed at the shared placeholder.
 */
#include "registry/Peer.h"

namespace ostavin {

PeerSocket placeholderSocket;

void Peer::reset() {
  receiveBuffer.fill(0);
  bufferedCount = 0;
  bufferedOffset = 0;
  socket = &placeholderSocket;
  address = sf::IpAddress::None;
  udpPort = 0;
  lastActivity = 0;
  name.clear();
  joinedChannels.clear();
  outboxCount = 0;
  inOutboxList = false;
  backlog.release();
  overflowed = false;
  id = 0;
}

} // namespace ostavin
