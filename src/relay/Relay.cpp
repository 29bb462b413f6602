#include "relay/Relay.h"

#include <cstring>

#include "protocol/RelayPrefix.h"

namespace ostavin {

// Writes a relayed message once into the relay chunk: its prefix, then its data when that is short
// enough to copy (the copy costs less than a part of its own per receiver); longer data stays
// where it is, in the sender's receive buffer.
Relay::Parts Relay::write(std::uint8_t type, std::uint32_t relayedSize, std::uint8_t tag, ChannelId channel,
                          PeerId sender, std::span<const std::uint8_t> data) {
  const std::size_t prefixLength = wire::headerLength(relayedSize) + wire::relayedFixedPart;
  const bool copied = copyAll || data.size() <= relayCopyLimit;
  std::uint8_t* at = output.takeRelaySpace(prefixLength + (copied ? data.size() : 0));
  writeRelayPrefix(at, type, relayedSize, tag, channel, sender);
  if (!copied)
    return {{{at, prefixLength}, {const_cast<std::uint8_t*>(data.data()), data.size()}}, 2};
  if (!data.empty())
    std::memcpy(at + prefixLength, data.data(), data.size());
  return {{{at, prefixLength + data.size()}, {}}, 1};
}

// Long data stays in the sender's receive buffer: each receiver gets the prefix and the data as
// two parts.
void Relay::channelMessageBorrowed(PeerId sender, const decode::ChannelMessage& message) {
  const auto relayedSize = static_cast<std::uint32_t>(wire::relayedFixedPart + message.data.size());
  const Parts relay = write(message.type, relayedSize, message.tag, message.channel, sender, message.data);
  for (PeerId member : registry.members(message.channel))
    if (member != sender)
      output.relayTo(member, relay.parts, relay.count);
}

void Relay::peerMessage(PeerId sender, const decode::PeerMessage& message) {
  if (!mayRelay(message.channel, sender) || !registry.isMember(message.channel, message.target))
    return;
  const auto relayedSize = static_cast<std::uint32_t>(wire::relayedFixedPart + message.data.size());
  const Parts relay = write(message.type, relayedSize, message.tag, message.channel, sender, message.data);
  output.relayTo(message.target, relay.parts, relay.count);
}

}  // namespace ostavin
