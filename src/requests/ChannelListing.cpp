/*
 * Answers a decoded ChannelList request by building the list entry by entry in the shared outgoing
 * buffer, then sending the finished frame to the requester alone.
 */
#include "requests/ChannelListing.h"

#include "protocol/Compose.h"

namespace ostavin {

void ChannelListing::handle(PeerId sender, const decode::ChannelList&) {
  if (!settings.channelListEnabled)
    return;
  log.write(LogEvent::ChannelList, sender, " | Peer ", ClientText{registry.peer(sender).name},
            " requested channel list");
  compose::startChannelList(outgoing);
  // Hidden channels are skipped; each visible entry carries its current member count and its name.
  for (const auto& entry : registry.channels().entries())
    if (!entry.record->hidden)
      compose::appendChannelEntry(outgoing, entry.record->members.size(), entry.record->name);
  output.send(sender, outgoing.frame());
}

}  // namespace ostavin
