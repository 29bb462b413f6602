#pragma once

#include "Limits.h"
#include "log/Log.h"
#include "output/PeerOutput.h"
#include "peers/Peers.h"
#include "protocol/Decode.h"
#include "protocol/OutgoingMessage.h"
#include "registry/Registry.h"

namespace ostavin {

// LeaveChannel: a peer leaves one channel. The others see it as they see a departure; the leaver
// hears last. A leave that cannot be carried out gets no answer at all: there is no refusal for it.
class Leaving {
public:
  Leaving(Registry& registry, Peers& peers, PeerOutput& output, Log& log, OutgoingMessage& outgoing)
      : registry(registry), peers(peers), output(output), log(log), outgoing(outgoing) {}

  void handle(PeerId sender, const decode::LeaveChannel& request);

private:
  Registry& registry;
  Peers& peers;
  PeerOutput& output;
  Log& log;
  OutgoingMessage& outgoing;
};

}  // namespace ostavin
