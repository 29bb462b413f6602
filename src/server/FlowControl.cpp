#include "registry/IdList.h"
#include "server/Server.h"

namespace ostavin {

// Punish the cause, not the victims: while a receiver is far behind, the peers whose messages feed
// it are not read, and TCP slows them down. A receiver that keeps reading is never dropped, and a
// sender whose every receiver keeps up is never slowed.
bool Server::feedsCongestedReceiver(PeerId sender) {
  for (ChannelId channelId : registry_.peer(sender).joinedChannels)
    for (PeerId member : registry_.channel(channelId).members)
      if (member != sender && output.isCongested(member))
        return true;
  return false;
}

void Server::holdBack(PeerId sender) {
  output.setReading(sender, false);
  heldBack.push_back(sender);
}

// A sender held back is not timed out meanwhile: its keep-alives wait unread in its socket because
// the server chose not to read them, so the time it was held counts as heard from.
void Server::releaseHeldBackSenders() {
  const Clock::Duration now = clock.uptime();
  std::erase_if(heldBack, [&](PeerId sender) {
    if (!registry_.hasPeer(sender))
      return true;
    if (feedsCongestedReceiver(sender))
      return false;
    output.setReading(sender, true);
    Peer& peer = registry_.peer(sender);
    peer.lastActivity = std::max(peer.lastActivity, now);
    return true;
  });
}

}  // namespace ostavin
