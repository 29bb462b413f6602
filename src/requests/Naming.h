#pragma once

#include "Limits.h"
#include "log/Log.h"
#include "output/PeerOutput.h"
#include "protocol/Decode.h"
#include "protocol/OutgoingMessage.h"
#include "registry/Registry.h"

namespace ostavin {

// SetName: a peer names itself. Names are unique within each channel, so a rename is checked
// against every channel the peer is in before anyone is told; then each shared channel's other
// members get a MemberUpdate.
class Naming {
public:
  Naming(Registry& registry, PeerOutput& output, Log& log, OutgoingMessage& outgoing)
      : registry(registry), output(output), log(log), outgoing(outgoing) {}

  void handle(PeerId sender, const decode::SetName& request);

private:
  Registry& registry;
  PeerOutput& output;
  Log& log;
  OutgoingMessage& outgoing;
};

}  // namespace ostavin
