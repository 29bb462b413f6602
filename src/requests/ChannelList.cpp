#include "protocol/MessageHeader.h"
#include "requests/RequestCode.h"
#include "server/Server.h"

namespace ostavin {

// [4][1] then [member count][name length][name] for each visible channel, in creation order.
void Server::handleChannelList(PeerId sender, const std::uint8_t*, std::uint32_t) {
  if (!channelListEnabled)
    return;
  Peer& peer = peers.get(sender);
  log(Green, sender, " | Peer ", ClientText{peer.name}, " requested channel list");
  outgoing.start(ResponseType);
  outgoing.appendByte(ChannelList);
  outgoing.appendByte(Done);
  for (const auto& entry : channels.entries()) {
    const Channel& channel = *entry.record;
    if (channel.hidden)
      continue;
    outgoing.appendUint16(static_cast<std::uint16_t>(channel.members.size()));
    outgoing.appendByte(static_cast<std::uint8_t>(channel.name.size()));
    outgoing.appendBytes(channel.name);
  }
  sendToPeer(peer, outgoing.frame());
}

} // namespace ostavin
