#include "protocol/MessageHeader.h"
#include "registry/IdList.h"
#include "requests/RequestCode.h"
#include "server/Server.h"

namespace ostavin {

// A leave that cannot be carried out gets no answer at all: there is no refusal for it.
void Server::handleLeaveChannel(PeerId sender, const std::uint8_t* payload, std::uint32_t size) {
  if (size <= 2)
    return;
  const ChannelId channelId = readUint16(payload + 1);
  if (!channels.contains(channelId))
    return;
  Peer& peer = peers.get(sender);
  if (!holdsId(peer.joinedChannels, channelId))
    return;
  eraseId(peer.joinedChannels, channelId);
  log(DarkGray, sender, " | Peer ", ClientText{peer.name}, " left the channel ",
      ClientText{channels.get(channelId).name});
  removeFromChannel(channelId, sender);

  // The leaver hears last, after everything its leaving sent to the others.
  outgoing.start(ResponseType);
  outgoing.appendByte(LeaveChannel);
  outgoing.appendByte(Done);
  outgoing.appendUint16(channelId);
  sendToPeer(peer, outgoing.frame());
}

} // namespace ostavin
