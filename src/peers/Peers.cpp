#include "peers/Peers.h"

#include "Check.h"
#include "protocol/Compose.h"

namespace ostavin {

Peers::Peers(const Settings& settings, const Clock& clock, Registry& registry, PeerOutput& output, EventLoop& loop,
             Log& log, OutgoingMessage& outgoing)
    : settings(settings), clock(clock), registry(registry), output(output), loop(loop), log(log), outgoing(outgoing) {}

std::optional<PeerId> Peers::admit(Connection& connection) {
  std::optional<PeerId> id = registry.addPeer(connection.remoteAddress(), clock.uptime());
  if (!id)
    return std::nullopt;
  output.open(*id, std::move(connection));
  inputs_.create(*id);
  loop.add(output.connection(*id), Source::Peer, number(*id));
  return id;
}

void Peers::depart(PeerId id) {
  const Peer& peer = registry.peer(id);
  PeerInput& input = inputs_.get(id);
  if (std::uint32_t suppressed = input.diagnostics.takeSuppressed())
    log.write(LogColor::Red, id, " | ", suppressed, " more too-short messages not logged");
  log.write(LogColor::Red, id, " | Peer ", ClientText{peer.name}, " disconnected");
  while (!peer.joinedChannels.empty())
    removeFromChannel(peer.joinedChannels.front(), id);
  // The input goes before the output, whose close may let held-back senders go: they must not
  // find this peer among them.
  heldBack -= input.heldBack ? 1 : 0;
  paused -= input.paused ? 1 : 0;
  inputs_.remove(id);
  output.close(id);
  registry.removePeer(id);
}

void Peers::departOverflowed() {
  while (output.hasOverflowed()) {
    const PeerId id = output.takeOverflowed();
    if (output.isOverflowed(id)) {
      ++slowDropped;
      depart(id);
    }
  }
}

void Peers::removeFromChannel(ChannelId channel, PeerId peer) {
  if (registry.leave(channel, peer, settings.passMasterOnLeave) == Registry::Removal::ChannelEnds) {
    destroyChannel(channel);
    return;
  }
  output.sendToEach(registry.members(channel), std::nullopt, compose::memberLeft(outgoing, channel, peer));
}

// The remaining members are told as if each had left: the LeaveChannel response, no MemberLeft.
void Peers::destroyChannel(ChannelId channel) {
  log.write(LogColor::LightRed, "Channel ", ClientText{registry.channel(channel).name}, " destroyed");
  output.sendToEach(registry.members(channel), std::nullopt, compose::leaveDone(outgoing, channel));
  registry.destroyChannel(channel);
}

void Peers::setHeldBack(PeerId id, bool held) {
  PeerInput& input = inputs_.get(id);
  if (input.heldBack != held)
    heldBack += held ? 1 : -1;
  input.heldBack = held;
  if (held)
    input.lastReadHeld = clock.uptime();
  updateReading(id);
}

void Peers::setPaused(PeerId id, bool pause) {
  PeerInput& input = inputs_.get(id);
  if (input.paused != pause)
    paused += pause ? 1 : -1;
  input.paused = pause;
  updateReading(id);
}

void Peers::updateReading(PeerId id) {
  const PeerInput& input = inputs_.get(id);
  output.setReading(id, !input.heldBack && !input.paused);
}

}  // namespace ostavin
