#include "protocol/MessageHeader.h"
#include "registry/IdList.h"
#include "server/Server.h"

namespace ostavin {

namespace {

constexpr std::uint8_t leaveChannelCode = 3;

} // namespace

void Server::disconnectPeer(PeerId id) {
  if (!peers.contains(id))
    return;
  Peer& peer = peers.get(id);
  log(Red, id, " | Peer ", ClientText{peer.name}, " disconnected");
  // Nothing below changes the departing peer's own list.
  for (ChannelId channelId : peer.joinedChannels)
    removeFromChannel(channelId, id);

  selector.remove(*peer.socket);
  peer.socket->disconnect();
  delete peer.socket;
  if (!peer.backlog.empty())
    --backloggedPeers;
  peers.remove(id);
}

// Members see a peer that leaves by request and one that disconnects the same way: through here.
void Server::removeFromChannel(ChannelId channelId, PeerId peerId) {
  Channel& channel = channels.get(channelId);
  eraseId(channel.members, peerId);
  if (channel.members.empty() || (channel.closedOnLeave && channel.master == peerId)) {
    destroyChannel(channelId);
    return;
  }
  if (channel.master == peerId)
    channel.master = passMasterOnLeave ? channel.members.front() : noMaster;

  // MemberLeft: [channel][peer], the 4-byte form of a notification.
  outgoing.start(NotificationType);
  outgoing.appendUint16(channelId);
  outgoing.appendUint16(peerId);
  std::span<const std::uint8_t> frame = outgoing.frame();
  for (PeerId member : channel.members)
    sendToPeer(peers.get(member), frame);
}

// The remaining members are told as if each had left: the LeaveChannel response, no MemberLeft.
void Server::destroyChannel(ChannelId channelId) {
  Channel& channel = channels.get(channelId);
  log(LightRed, "Channel ", ClientText{channel.name}, " destroyed");
  outgoing.start(ResponseType);
  outgoing.appendByte(leaveChannelCode);
  outgoing.appendByte(1);
  outgoing.appendUint16(channelId);
  std::span<const std::uint8_t> frame = outgoing.frame();
  for (PeerId member : channel.members) {
    Peer& peer = peers.get(member);
    eraseId(peer.joinedChannels, channelId);
    sendToPeer(peer, frame);
  }
  channelsByName.erase(channel.name);
  channels.remove(channelId);
}

} // namespace ostavin
