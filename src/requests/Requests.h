#pragma once

#include "requests/ChannelListing.h"
#include "requests/Joining.h"
#include "requests/Leaving.h"
#include "requests/Naming.h"

namespace ostavin {

// The handlers of the four requests, one each, built from what they share.
struct Requests {
  Requests(const Settings& settings, Registry& registry, Peers& peers, PeerOutput& output, Log& log,
           OutgoingMessage& outgoing)
      : naming(registry, output, log, outgoing), joining(settings, registry, output, log, outgoing),
        leaving(registry, peers, output, log, outgoing), channelListing(settings, registry, output, log, outgoing) {}

  Naming naming;
  Joining joining;
  Leaving leaving;
  ChannelListing channelListing;
};

}  // namespace ostavin
