#include "protocol/RelayPrefix.h"
#include "registry/IdList.h"
#include "server/Server.h"

namespace ostavin {

// [tag][channel][data] goes to every other member as [tag][channel][sender][data]. The data is never
// copied: each receiver's outbox points at it in the sender's receive buffer, behind the prefix.
void Server::relayChannelMessage(PeerId sender, std::uint8_t type, const std::uint8_t* payload,
                                 std::uint32_t size) {
  if (size < wire::channelMessageMinimum) {
    logTooShort("Error: Message too short for a channel message(TCP). ID: ", sender, payload);
    return;
  }
  const ChannelId channelId = wire::readU16(payload + 1);
  if (!holdsId(registry_.peer(sender).joinedChannels, channelId))
    return;

  std::uint8_t* prefix = output.takeRelayPrefix();
  iovec parts[2];
  parts[0] = {prefix, writeRelayPrefix(prefix, type, size + 2, payload, sender)};
  parts[1] = {const_cast<std::uint8_t*>(payload + 3), size - 3};
  const int partCount = size > 3 ? 2 : 1;
  for (PeerId member : registry_.channel(channelId).members)
    if (member != sender)
      output.queueRelay(member, parts, partCount);
}

// [tag][channel][target][data] goes to the target alone as [tag][channel][sender][data].
void Server::relayPeerMessage(PeerId sender, std::uint8_t type, const std::uint8_t* payload,
                              std::uint32_t size) {
  if (size < wire::peerMessageMinimum) {
    logTooShort("Error: Message too short for a peer message(TCP). ID: ", sender, payload);
    return;
  }
  const ChannelId channelId = wire::readU16(payload + 1);
  const PeerId target = wire::readU16(payload + 3);
  if (!holdsId(registry_.peer(sender).joinedChannels, channelId))
    return;
  if (!registry_.isMember(channelId, target))
    return;

  std::uint8_t* prefix = output.takeRelayPrefix();
  iovec parts[2];
  parts[0] = {prefix, writeRelayPrefix(prefix, type, size, payload, sender)};
  parts[1] = {const_cast<std::uint8_t*>(payload + 5), size - 5};
  output.queueRelay(target, parts, size > 5 ? 2 : 1);
}

} // namespace ostavin
