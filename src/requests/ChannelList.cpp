/*
 * Answers a ChannelList request on the Server when settings enable it: logs the request, then
 * sends the registry's channel list to the sender alone.
 */
#include "protocol/Compose.h"
#include "server/Server.h"

namespace ostavin {

void Server::handleChannelList(PeerId sender, const std::uint8_t*, std::uint32_t) {
  if (!settings_.channelListEnabled)
    return;
  log.write(LogEvent::ChannelList, sender, " | Peer ", ClientText{registry_.peer(sender).name},
            " requested channel list");
  output.send(sender, compose::channelList(outgoing, registry_));
}

}  // namespace ostavin
