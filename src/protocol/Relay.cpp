#include "protocol/MessageHeader.h"
#include "registry/IdList.h"
#include "server/Server.h"

namespace ostavin {

namespace {

// Header for the relayed size, then tag, channel and the sender's ID: 7, 9 or 11 bytes.
std::uint32_t writeRelayPrefix(std::uint8_t* prefix, std::uint8_t type, std::uint32_t relayedSize,
                               const std::uint8_t* payload, PeerId sender) {
  std::uint32_t length = writeMessageHeader(prefix, type, relayedSize);
  prefix[length] = payload[0];
  prefix[length + 1] = payload[1];
  prefix[length + 2] = payload[2];
  writeUint16(prefix + length + 3, sender);
  return length + 5;
}

} // namespace

// [tag][channel][data] goes to every other member as [tag][channel][sender][data]. The data is never
// copied: each receiver's outbox points at it in the sender's receive buffer, behind the prefix.
void Server::relayChannelMessage(PeerId sender, std::uint8_t type, const std::uint8_t* payload,
                                 std::uint32_t size) {
  if (size < 3) {
    logTooShort("Error: Message too short for a channel message(TCP). ID: ", sender, payload);
    return;
  }
  ChannelId channelId = readUint16(payload + 1);
  if (!holdsId(peers.get(sender).joinedChannels, channelId))
    return;

  std::uint8_t* prefix = takeRelayPrefix();
  iovec parts[2];
  parts[0] = {prefix, writeRelayPrefix(prefix, type, size + 2, payload, sender)};
  parts[1] = {const_cast<std::uint8_t*>(payload + 3), size - 3};
  int partCount = size > 3 ? 2 : 1;
  for (PeerId member : channels.get(channelId).members)
    if (member != sender)
      queueRelay(peers.get(member), parts, partCount);
}

// [tag][channel][target][data] goes to the target alone as [tag][channel][sender][data].
void Server::relayPeerMessage(PeerId sender, std::uint8_t type, const std::uint8_t* payload,
                              std::uint32_t size) {
  if (size < 5) {
    logTooShort("Error: Message too short for a peer message(TCP). ID: ", sender, payload);
    return;
  }
  ChannelId channelId = readUint16(payload + 1);
  PeerId target = readUint16(payload + 3);
  if (!holdsId(peers.get(sender).joinedChannels, channelId))
    return;
  if (!holdsId(channels.get(channelId).members, target))
    return;

  std::uint8_t* prefix = takeRelayPrefix();
  iovec parts[2];
  parts[0] = {prefix, writeRelayPrefix(prefix, type, size, payload, sender)};
  parts[1] = {const_cast<std::uint8_t*>(payload + 5), size - 5};
  queueRelay(peers.get(target), parts, size > 5 ? 2 : 1);
}

} // namespace ostavin
