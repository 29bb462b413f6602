/*
 * The out-of-line relay paths: a two-part channel message sent member by member, and a peer
 * message checked against both the sender's and the target's membership.
 */
#include "relay/Relay.h"

namespace ostavin {

void Relay::relayToEachMember(PeerId sender, ChannelId channel, const Parts& relay) {
  for (PeerId member : registry.members(channel))
    if (member != sender)
      output.relayTo(member, relay.parts, relay.count);
}

void Relay::peerMessage(PeerId sender, const decode::PeerMessage& message) {
  if (!mayRelay(message.channel, sender) || !registry.isMember(message.channel, message.target))
    return;
  // The relayed form drops the target and carries tag, channel and sender before the data: 10 data
  // bytes give 15.
  const auto relayedSize = static_cast<std::uint32_t>(wire::relayedFixedPart + message.data.size());
  const Parts relay = write(message.type, relayedSize, message.tag, message.channel, sender, message.data);
  output.relayTo(message.target, relay.parts, relay.count);
}

}  // namespace ostavin
