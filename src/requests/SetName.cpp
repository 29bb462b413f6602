#include "protocol/MessageHeader.h"
#include "requests/RequestCode.h"
#include "server/Server.h"

namespace ostavin {

namespace {

constexpr std::uint32_t longestName = 255;  // its length travels in one byte

} // namespace

void Server::handleSetName(PeerId sender, const std::uint8_t* payload, std::uint32_t size) {
  if (size == 1) {
    sendRefusal(SetName, sender, {}, "Can't set a blank name");
    return;
  }
  std::string_view name(reinterpret_cast<const char*>(payload + 1), size - 1);
  if (name.size() > longestName) {
    sendRefusal(SetName, sender, name.substr(0, longestName), "Name is too long");
    return;
  }
  Peer& peer = peers.get(sender);
  if (name != peer.name) {
    // Names are unique within each channel: check all of them before anyone is told anything.
    for (ChannelId channelId : peer.joinedChannels) {
      const Channel& channel = channels.get(channelId);
      for (PeerId member : channel.members) {
        if (peers.get(member).name == name) {
          sendRefusal(SetName, sender, name, "Name already taken in channel ", channel.name);
          return;
        }
      }
    }
    // MemberUpdate: [channel][peer][is master][name], once per shared channel.
    for (ChannelId channelId : peer.joinedChannels) {
      const Channel& channel = channels.get(channelId);
      outgoing.start(NotificationType);
      outgoing.appendUint16(channelId);
      outgoing.appendUint16(sender);
      outgoing.appendByte(channel.master == sender ? 1 : 0);
      outgoing.appendBytes(name);
      std::span<const std::uint8_t> frame = outgoing.frame();
      for (PeerId member : channel.members)
        if (member != sender)
          sendToPeer(peers.get(member), frame);
    }
    log(Yellow, sender, " | Peer ", ClientText{peer.name}, " set name to ", ClientText{name});
    peer.name.assign(name);
  }

  outgoing.start(ResponseType);
  outgoing.appendByte(SetName);
  outgoing.appendByte(Done);
  outgoing.appendByte(static_cast<std::uint8_t>(name.size()));
  outgoing.appendBytes(name);
  sendToPeer(peer, outgoing.frame());
}

} // namespace ostavin
