#include "protocol/MessageHeader.h"
#include "server/Server.h"

namespace ostavin {

namespace {

// Kept apart from the outgoing buffer, which a departure in the same check may have used.
constexpr std::uint8_t heartbeat[2] = {HeartbeatType, 0x00};

} // namespace

void Server::heartbeatStep() {
  timeToCheck -= passClock.restart().asMicroseconds();
  const std::int64_t interval = std::int64_t{heartbeatInterval} * 1000;
  if (lastCheckTime + interval > uptime())
    return;
  timeToCheck = interval * 1000;
  lastCheckTime = uptime();

  // The peers as they are now, each examined once even when earlier ones depart meanwhile.
  checkIds.clear();
  for (const auto& entry : peers.entries())
    checkIds.push_back(entry.id);
  for (PeerId id : checkIds) {
    if (!peers.contains(id))
      continue;
    Peer& peer = peers.get(id);
    if (peer.lastActivity + 2 * interval >= lastCheckTime) {
      sendToPeer(peer, heartbeat);
    } else {
      log(White, "Peer ", id, " timed out");
      disconnectPeer(id);
    }
  }
}

} // namespace ostavin
