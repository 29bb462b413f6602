#include "protocol/Compose.h"
#include "registry/IdList.h"
#include "server/Server.h"

namespace ostavin {

// A leave that cannot be carried out gets no answer at all: there is no refusal for it.
void Server::handleLeaveChannel(PeerId sender, const std::uint8_t* payload, std::uint32_t size) {
  if (size <= 2)
    return;
  const ChannelId channelId = wire::readU16(payload + 1);
  if (!registry_.hasChannel(channelId))
    return;
  Peer& peer = registry_.peer(sender);
  if (!holdsId(peer.joinedChannels, channelId))
    return;
  eraseId(peer.joinedChannels, channelId);
  log.write(LogEvent::Leave, sender, " | Peer ", ClientText{peer.name}, " left the channel ",
            ClientText{registry_.channel(channelId).name});
  removeFromChannel(channelId, sender);
  // The leaver hears last, after everything its leaving sent to the others.
  output.send(sender, compose::leaveDone(outgoing, channelId));
}

}  // namespace ostavin
