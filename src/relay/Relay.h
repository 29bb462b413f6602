#pragma once

#include "Limits.h"
#include "output/PeerOutput.h"
#include "protocol/Decode.h"
#include "registry/Registry.h"

namespace ostavin {

// Channel and peer messages over TCP: the sender's ID goes in, and each message is written once
// into the relay chunk (prefix and, up to the copy limit, data) and queued for its receivers.
// Nothing is answered and nothing is logged: a message the sender may not send is dropped.
class Relay {
public:
  Relay(const Registry& registry, PeerOutput& output) : registry(registry), output(output) {}

  // [tag][channel][data] goes to every other member as [tag][channel][sender][data].
  void channelMessage(PeerId sender, const decode::ChannelMessage& message);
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
  Parts write(std::uint8_t type, std::uint32_t relayedSize, std::uint8_t tag, ChannelId channel, PeerId sender,
              std::span<const std::uint8_t> data);

  const Registry& registry;
  PeerOutput& output;
  bool copyAll = false;
};

}  // namespace ostavin
