#pragma once

#include "Limits.h"
#include "Settings.h"
#include "log/Log.h"
#include "output/PeerOutput.h"
#include "protocol/Decode.h"
#include "protocol/OutgoingMessage.h"
#include "registry/Registry.h"

namespace ostavin {

// ChannelList: the visible channels, in the order they were created, with their member counts.
// Ignored altogether when the server is set up without it.
class ChannelListing {
public:
  ChannelListing(const Settings& settings, const Registry& registry, PeerOutput& output, Log& log,
                 OutgoingMessage& outgoing)
      : settings(settings), registry(registry), output(output), log(log), outgoing(outgoing) {}

  void handle(PeerId sender, const decode::ChannelList& request);

private:
  const Settings& settings;
  const Registry& registry;
  PeerOutput& output;
  Log& log;
  OutgoingMessage& outgoing;
};

}  // namespace ostavin
