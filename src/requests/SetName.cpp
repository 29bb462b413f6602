#include "protocol/Compose.h"
#include "server/Server.h"

namespace ostavin {

void Server::handleSetName(PeerId sender, const std::uint8_t* payload, std::uint32_t size) {
  using wire::RequestCode;
  if (size == 1) {
    sendRefusal(RequestCode::SetName, sender, {}, "Can't set a blank name");
    return;
  }
  std::string_view name(reinterpret_cast<const char*>(payload + 1), size - 1);
  if (name.size() > longestName) {
    sendRefusal(RequestCode::SetName, sender, name.substr(0, longestName), "Name is too long");
    return;
  }
  Peer& peer = registry_.peer(sender);
  if (name != peer.name) {
    // Names are unique within each channel: check all of them before anyone is told anything.
    for (ChannelId channelId : peer.joinedChannels) {
      if (registry_.nameTaken(channelId, name)) {
        sendRefusal(RequestCode::SetName, sender, name, "Name already taken in channel ",
                    registry_.channel(channelId).name);
        return;
      }
    }
    // A MemberUpdate per shared channel: a member in two of them hears twice.
    for (ChannelId channelId : peer.joinedChannels) {
      const Channel& channel = registry_.channel(channelId);
      compose::Frame update = compose::memberUpdate(outgoing, channelId, sender, channel.master == sender, name);
      for (PeerId member : channel.members)
        if (member != sender)
          output.send(member, update);
    }
    log.write(LogEvent::NameChange, sender, " | Peer ", ClientText{peer.name}, " set name to ", ClientText{name});
    peer.name.assign(name);
  }
  output.send(sender, compose::nameDone(outgoing, name));
}

}  // namespace ostavin
