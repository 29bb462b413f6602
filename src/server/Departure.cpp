#include <cassert>

#include "protocol/Compose.h"
#include "server/Server.h"

namespace ostavin {

void Server::disconnectPeer(PeerId id) {
  if (!registry_.hasPeer(id))
    return;
  Peer& peer = registry_.peer(id);
  logSuppressedDiagnostics(id);
  log.write(LogEvent::Departure, id, " | Peer ", ClientText{peer.name}, " disconnected");
  // Nothing below changes the departing peer's own list.
  for (ChannelId channelId : peer.joinedChannels)
    removeFromChannel(channelId, id);
  output.close(id);
  std::erase(heldBack, id);
  std::erase(pausedPeers, id);
  inputs.remove(id);
  registry_.removePeer(id);
}

// Members see a peer that leaves by request and one that disconnects the same way: through here.
void Server::removeFromChannel(ChannelId channelId, PeerId peerId) {
  if (registry_.removeMember(channelId, peerId, settings_.passMasterOnLeave) == Registry::Removal::ChannelEnds) {
    destroyChannel(channelId);
    return;
  }
  compose::Frame left = compose::memberLeft(outgoing, channelId, peerId);
  for (PeerId member : registry_.channel(channelId).members)
    output.send(member, left);
}

// The remaining members are told as if each had left: the LeaveChannel response, no MemberLeft.
void Server::destroyChannel(ChannelId channelId) {
  log.write(LogEvent::ChannelDestroyed, "Channel ", ClientText{registry_.channel(channelId).name}, " destroyed");
  compose::Frame done = compose::leaveDone(outgoing, channelId);
  for (PeerId member : registry_.channel(channelId).members)
    output.send(member, done);
  registry_.destroyChannel(channelId);
}

// A departure notifies others, which can overflow them in turn; loop until none is left.
void Server::departOverflowedPeers() {
  while (output.hasOverflowed()) {
    PeerId id = output.takeOverflowed();
    if (output.isOverflowed(id)) {
      ++slowReceiversDropped;
      disconnectPeer(id);
    }
  }
}

}  // namespace ostavin
