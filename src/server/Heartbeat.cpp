#include "protocol/Compose.h"
#include "server/Server.h"

namespace ostavin {

// Every interval: each peer heard from within two intervals gets a heartbeat; the others are timed
// out, in creation order.
void Server::heartbeatStep() {
  const Clock::Duration interval = settings_.heartbeatInterval;
  if (lastCheckTime + interval > clock.uptime())
    return;
  lastCheckTime = clock.uptime();

  releaseHeldBackSenders();  // a receiver that left its channels no longer holds anyone back
  // The peers as they are now, each examined once even when earlier ones depart meanwhile.
  checkIds.clear();
  for (const auto& entry : registry_.peers().entries())
    checkIds.push_back(entry.id);
  for (PeerId id : checkIds) {
    if (!registry_.hasPeer(id))
      continue;
    // A sender the server holds back cannot be heard: it is not timed out for that.
    if (registry_.peer(id).lastActivity + 2 * interval >= lastCheckTime || !output.isReading(id)) {
      output.send(id, compose::heartbeat);
    } else {
      log.write(LogEvent::TimeOut, "Peer ", id, " timed out");
      disconnectPeer(id);
    }
  }
}

}  // namespace ostavin
