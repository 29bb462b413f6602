#include "protocol/MessageHeader.h"
#include "registry/IdList.h"
#include "requests/RequestCode.h"
#include "server/Server.h"

namespace ostavin {

namespace {

// Channel names travel behind a one-byte length in join responses and the channel list, so a
// longer name could never be described exactly: such joins are refused.
constexpr std::size_t longestChannelName = 255;

constexpr std::uint8_t hiddenFlag = 0x01;
constexpr std::uint8_t closedOnLeaveFlag = 0x02;

} // namespace

// The checks run in a fixed order; the first that fails answers the request.
void Server::handleJoinChannel(PeerId sender, const std::uint8_t* payload, std::uint32_t size) {
  if (size <= 2) {
    sendRefusal(JoinChannel, sender, {}, "Can't join a channel with a blank name");
    return;
  }
  std::string_view name(reinterpret_cast<const char*>(payload + 2), size - 2);
  if (name.size() > longestChannelName) {
    sendRefusal(JoinChannel, sender, name.substr(0, longestChannelName), "Channel name is too long");
    return;
  }
  const std::uint8_t flags = payload[1];
  Peer& peer = peers.get(sender);
  if (peer.name.empty()) {
    sendRefusal(JoinChannel, sender, name, "Set a name before joining a channel");
    return;
  }

  auto existing = channelsByName.find(name);
  if (existing != channelsByName.end()) {
    const ChannelId channelId = existing->second;
    Channel& channel = channels.get(channelId);
    if (holdsId(peer.joinedChannels, channelId)) {
      sendRefusal(JoinChannel, sender, name, "You are in this channel already");
      return;
    }
    for (PeerId member : channel.members) {
      if (peers.get(member).name == peer.name) {
        sendRefusal(JoinChannel, sender, name, "Name already taken");
        return;
      }
    }
    log(Cyan, sender, " | ", ClientText{peer.name}, " joined channel ", ClientText{name});

    // MemberUpdate about the newcomer to the old members, before the newcomer's response.
    outgoing.start(NotificationType);
    outgoing.appendUint16(channelId);
    outgoing.appendUint16(sender);
    outgoing.appendByte(0);
    outgoing.appendBytes(peer.name);
    std::span<const std::uint8_t> update = outgoing.frame();
    for (PeerId member : channel.members)
      sendToPeer(peers.get(member), update);

    // [2][1][0][name length][name][channel] then [peer][is master][name length][name] per old member.
    outgoing.start(ResponseType);
    outgoing.appendByte(JoinChannel);
    outgoing.appendByte(Done);
    outgoing.appendByte(0);
    outgoing.appendByte(static_cast<std::uint8_t>(name.size()));
    outgoing.appendBytes(name);
    outgoing.appendUint16(channelId);
    for (PeerId member : channel.members) {
      const Peer& other = peers.get(member);
      outgoing.appendUint16(member);
      outgoing.appendByte(channel.master == member ? 1 : 0);
      outgoing.appendByte(static_cast<std::uint8_t>(other.name.size()));
      outgoing.appendBytes(other.name);
    }
    peer.joinedChannels.push_back(channelId);
    channel.members.push_back(sender);
    sendToPeer(peer, outgoing.frame());
    return;
  }

  if (peer.joinedChannels.size() >= maxChannelsPerPeer) {
    sendRefusal(JoinChannel, sender, name, "You joined too many channels");
    return;
  }
  if (channels.count() >= maxChannels) {
    sendRefusal(JoinChannel, sender, name, "Channels limit reached");
    return;
  }
  std::optional<ChannelId> channelId = channels.lowestFreeId(maxChannels);
  if (!channelId)
    return;
  channels.create(*channelId);
  channelsByName.emplace(name, *channelId);
  Channel& channel = channels.get(*channelId);
  channel.name.assign(name);
  channel.master = sender;
  channel.hidden = (flags & hiddenFlag) != 0;
  channel.closedOnLeave = (flags & closedOnLeaveFlag) != 0;
  channel.members.push_back(sender);
  peer.joinedChannels.push_back(*channelId);

  log(LightCyan, "Created channel ", ClientText{name}, channel.hidden ? ", hidden" : "",
      channel.closedOnLeave ? ", closed on leave" : "");
  log(Cyan, sender, " | Peer ", ClientText{peer.name}, " joined channel ", ClientText{name});

  outgoing.start(ResponseType);
  outgoing.appendByte(JoinChannel);
  outgoing.appendByte(Done);
  outgoing.appendByte(1);
  outgoing.appendByte(static_cast<std::uint8_t>(name.size()));
  outgoing.appendBytes(name);
  outgoing.appendUint16(*channelId);
  sendToPeer(peer, outgoing.frame());
}

} // namespace ostavin
