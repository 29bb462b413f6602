#include "server/Liveness.h"

#include <algorithm>

#include "protocol/Compose.h"

namespace ostavin {

Liveness::Liveness(const Settings& settings, const Clock& clock, Registry& registry, Peers& peers, PeerOutput& output,
                   Log& log)
    : settings(settings), clock(clock), registry(registry), peers(peers), output(output), log(log) {
  checkIds.reserve(settings.maxPeers);
}

std::optional<Clock::Duration> Liveness::nextCheck() const {
  if (settings.heartbeatInterval == std::chrono::seconds::zero())
    return std::nullopt;
  return lastCheckTime + settings.heartbeatInterval;
}

void Liveness::step() {
  const std::optional<Clock::Duration> due = nextCheck();
  if (!due || *due > clock.uptime())
    return;
  lastCheckTime = clock.uptime();
  const Clock::Duration interval = settings.heartbeatInterval;
  // The peers as they are now, each examined once even when earlier ones depart meanwhile.
  checkIds.clear();
  for (const auto& entry : registry.peers().entries())
    checkIds.push_back(entry.id);
  for (PeerId id : checkIds) {
    if (!registry.hasPeer(id) || peers.waitsForConnection(id))
      continue;
    if (registry.peer(id).lastActivity + 2 * interval >= lastCheckTime || !heardEverything(id)) {
      const Session& session = peers.session(id);
      if (session.acknowledged)
        output.send(id, compose::acknowledgingHeartbeat(session.taken));
      else
        output.send(id, compose::heartbeat);
    } else {
      log.write(LogEvent::TimeOut, "Peer ", id, " timed out");
      peers.lose(id, wire::CloseReason::TimedOut);
    }
  }
}

// Keep-alives that wait unread in its socket (the server was busy, or holds the peer back) count
// as heard until they are read.
bool Liveness::heardEverything(PeerId id) { return output.isReading(id) && output.connection(id).unreadBytes() == 0; }

void Liveness::forgiveStall(Clock::Duration now, std::optional<Clock::Duration> due) {
  if (!due || now - *due <= loopStallAllowance)
    return;
  const Clock::Duration stalled = now - *due;
  for (const auto& entry : registry.peers().entries())
    registry.heardFrom(entry.id, std::min(now, entry.record->lastActivity + stalled));
}

}  // namespace ostavin
