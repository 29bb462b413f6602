#pragma once

#include <cstring>

#include "Limits.h"
#include "output/PeerOutput.h"
#include "protocol/Decode.h"
#include "protocol/RelayPrefix.h"
#include "registry/Registry.h"

namespace ostavin {

// Short data, the common case, is copied with fixed-size moves that overlap: a call into the
// library's memcpy, which then picks its way by the size, costs more than such a copy.
inline void copyData(std::uint8_t* to, const std::uint8_t* from, std::size_t size) {
  if (size > 32 && size <= 64) {
    std::memcpy(to, from, 32);
    std::memcpy(to + size - 32, from + size - 32, 32);
  } else if (size >= 16 && size <= 32) {
    std::memcpy(to, from, 16);
    std::memcpy(to + size - 16, from + size - 16, 16);
  } else if (size >= 8 && size < 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + size - 8, from + size - 8, 8);
  } else if (size > 0) {  // never from a null pointer
    std::memcpy(to, from, size);
  }
}

// Channel and peer messages over TCP: the sender's ID goes in, and each message is written once
// into the relay chunk (prefix and, up to the copy limit, data) and queued for its receivers.
// Nothing is answered and nothing is logged: a message the sender may not send is dropped.
class Relay {
public:
  Relay(const Registry& registry, PeerOutput& output) : registry(registry), output(output) {}

  // [tag][channel][data] goes to every other member as [tag][channel][sender][data]. Inline, as it
  // runs once per relayed message.
  void channelMessage(PeerId sender, const decode::ChannelMessage& message) {
    if (!mayRelay(message.channel, sender))
      return;
    const auto relayedSize = static_cast<std::uint32_t>(wire::relayedFixedPart + message.data.size());
    const Parts relay = write(message.type, relayedSize, message.tag, message.channel, sender, message.data);
    if (relay.count == 2) {
      relayToEachMember(sender, message.channel, relay);
      return;
    }
    if (!output.extendRun(message.channel, sender, relay.parts[0]))
      output.relayToChannel(message.channel, sender, registry.members(message.channel), relay.parts[0]);
  }
  // [tag][channel][target][data] goes to the target alone as [tag][channel][sender][data].
  void peerMessage(PeerId sender, const decode::PeerMessage& message);
  // Whether long data is copied into the chunk too: while the sender's next receive follows in
  // the same pass, so that its sends can merge with this receive's (data left in the receive
  // buffer must go out before the buffer takes the next receive).
  void setCopyAll(bool all) { copyAll = all; }

private:
  struct Parts {
    iovec parts[2];
    int count;
  };
  // Writes a relayed message once into the relay chunk: its prefix, then its data when that is
  // short enough to copy (the copy costs less than a part of its own per receiver); longer data
  // stays where it is, in the sender's receive buffer, as a second part.
  Parts write(std::uint8_t type, std::uint32_t relayedSize, std::uint8_t tag, ChannelId channel, PeerId sender,
              std::span<const std::uint8_t> data) {
    const std::size_t prefixLength = wire::headerLength(relayedSize) + wire::relayedFixedPart;
    const bool copied = copyAll || data.size() <= relayCopyLimit;
    std::uint8_t* at = output.takeRelaySpace(prefixLength + (copied ? data.size() : 0));
    writeRelayPrefix(at, type, relayedSize, tag, channel, sender);
    if (!copied)
      return {{{at, prefixLength}, {const_cast<std::uint8_t*>(data.data()), data.size()}}, 2};
    copyData(at + prefixLength, data.data(), data.size());
    return {{{at, prefixLength + data.size()}, {}}, 1};
  }
  // A message in two parts goes to each member but the sender, one receiver at a time.
  void relayToEachMember(PeerId sender, ChannelId channel, const Parts& relay);
  // Whether the sender is a member of the channel, checked once for a run of messages to it.
  bool mayRelay(ChannelId channel, PeerId sender) {
    const std::uint64_t version = registry.membershipVersion();
    if (lastMember.known && lastMember.sender == sender && lastMember.channel == channel &&
        lastMember.version == version)
      return true;
    if (!registry.isMember(channel, sender))
      return false;
    lastMember = {sender, channel, version, true};
    return true;
  }

  const Registry& registry;
  PeerOutput& output;
  bool copyAll = false;
  // The last sender found a member of the last channel, and the registry's membership version
  // then: a run of messages to one channel is checked once.
  struct Membership {
    PeerId sender;
    ChannelId channel;
    std::uint64_t version;
    bool known = false;
  };
  Membership lastMember;
};

}  // namespace ostavin
