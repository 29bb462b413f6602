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
    if (registry_.peer(id).lastActivity + 2 * interval >= lastCheckTime || !heardEverything(id)) {
      output.send(id, compose::heartbeat);
    } else {
      log.write(LogEvent::TimeOut, "Peer ", id, " timed out");
      disconnectPeer(id);
    }
  }
}

// A peer is timed out only on what the server has read of it. Keep-alives that wait unread in its
// socket (the server was busy, or holds the peer back) count as heard until they are read.
bool Server::heardEverything(PeerId id) { return output.isReading(id) && output.connection(id).unreadBytes() == 0; }

// The loop woke long after it was due: the process was stopped (a debugger, a suspended machine,
// a terminal that held a write), and keep-alives sent meanwhile may still be on their way. That
// time is nobody's silence: every peer is counted as heard from for it.
void Server::forgiveStall(Clock::Duration now, std::optional<Clock::Duration> due) {
  if (!due || now - *due <= loopStallAllowance)
    return;
  const Clock::Duration stalled = now - *due;
  for (const auto& entry : registry_.peers().entries())
    entry.record->lastActivity = std::min(now, entry.record->lastActivity + stalled);
}

}  // namespace ostavin
