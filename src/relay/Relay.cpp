#include <cstring>

#include "protocol/RelayPrefix.h"
#include "registry/IdList.h"
#include "server/Server.h"

namespace ostavin {

// Writes a relayed message once into the relay chunk: its prefix, then its data when that is
// short enough to copy; longer data stays where it is, in the sender's receive buffer.
Server::RelayParts Server::writeRelay(std::uint8_t type, std::uint32_t relayedSize, const std::uint8_t* payload,
                                      PeerId sender, const std::uint8_t* data, std::uint32_t dataSize) {
  const std::size_t prefixLength = wire::headerLength(relayedSize) + wire::relayedFixedPart;
  const bool copied = dataSize <= relayCopyLimit;
  const std::size_t space = prefixLength + (copied ? dataSize : 0);
  if (!output.hasRelaySpace(space))
    closeChannelRun();  // the chunk is about to start over: the run that points into it goes first
  std::uint8_t* at = output.takeRelaySpace(space);
  writeRelayPrefix(at, type, relayedSize, payload, sender);
  RelayParts relay;
  if (copied) {
    std::memcpy(at + prefixLength, data, dataSize);
    relay.parts[0] = {at, prefixLength + dataSize};
    relay.count = 1;
  } else {
    relay.parts[0] = {at, prefixLength};
    relay.parts[1] = {const_cast<std::uint8_t*>(data), dataSize};
    relay.count = 2;
  }
  return relay;
}

// [tag][channel][data] goes to every other member as [tag][channel][sender][data]. Messages that
// follow each other to the same channel lie one after the other in the chunk: they form a run,
// handed to each member once when it ends, instead of once per message.
void Server::relayChannelMessage(PeerId sender, std::uint8_t type, const std::uint8_t* payload, std::uint32_t size) {
  if (size < wire::channelMessageMinimum) {
    logTooShort("Error: Message too short for a channel message(TCP). ID: ", sender, payload);
    return;
  }
  const ChannelId channelId = wire::readU16(payload + 1);
  if (!holdsId(registry_.peer(sender).joinedChannels, channelId))
    return;
  const RelayParts relay = writeRelay(type, size + 2, payload, sender, payload + 3, size - 3);
  if (relay.count == 1 && channelRun.messages > 0 && channelRun.channel == channelId && channelRun.sender == sender &&
      channelRun.start + channelRun.length == relay.parts[0].iov_base) {
    channelRun.length += relay.parts[0].iov_len;
    ++channelRun.messages;
    return;
  }
  closeChannelRun();
  if (relay.count == 1) {
    channelRun = {channelId, sender, static_cast<std::uint8_t*>(relay.parts[0].iov_base), relay.parts[0].iov_len, 1};
    return;
  }
  for (PeerId member : registry_.channel(channelId).members) {
    if (member != sender) {
      output.queueRelay(member, relay.parts, relay.count);
      ++messagesOut;
    }
  }
}

// Ends the run: before anything else is sent or changed, and at the end of each receive.
void Server::closeChannelRun() {
  if (channelRun.messages == 0)
    return;
  const iovec run{channelRun.start, channelRun.length};
  for (PeerId member : registry_.channel(channelRun.channel).members) {
    if (member != channelRun.sender) {
      output.queueRelay(member, &run, 1);
      messagesOut += channelRun.messages;
    }
  }
  channelRun.messages = 0;
}

// [tag][channel][target][data] goes to the target alone as [tag][channel][sender][data].
void Server::relayPeerMessage(PeerId sender, std::uint8_t type, const std::uint8_t* payload, std::uint32_t size) {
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
  const RelayParts relay = writeRelay(type, size, payload, sender, payload + 5, size - 5);
  output.queueRelay(target, relay.parts, relay.count);
  ++messagesOut;
}

}  // namespace ostavin
