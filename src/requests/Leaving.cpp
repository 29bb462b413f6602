/*
 * Carries out a decoded LeaveChannel: a channel the sender is not in is ignored; otherwise the
 * leave is logged, the removal goes through peers, and the leaver then gets leaveDone.
 */
#include "requests/Leaving.h"

#include "protocol/Compose.h"

namespace ostavin {

void Leaving::handle(PeerId sender, const decode::LeaveChannel& request) {
  if (!registry.isMember(request.channel, sender))
    return;
  log.write(LogEvent::Leave, sender, " | Peer ", ClientText{registry.peer(sender).name}, " left the channel ",
            ClientText{registry.channel(request.channel).name});
  peers.removeFromChannel(request.channel, sender);
  output.send(sender, compose::leaveDone(outgoing, request.channel));
}

}  // namespace ostavin
