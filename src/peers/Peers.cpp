/*
 * Carries out each step of a peer's life across the registry, the output, the event loop and two
 * slot tables keyed by PeerId, one of inputs and one of sessions. admit builds the records
 * registry first, then output, input and session, and hands the connection to the loop; depart
 * takes them down with channels first and the registry entry last. A revision-4 peer that loses
 * its connection goes through lose instead: its output is detached and lostAt is stamped, and then
 * resume reattaches it, or expireSessions or departLongestWaiting makes it depart. The counters
 * heldBack, paused and waiting mirror flags on the records and change wherever a flag flips or a
 * record is removed.
 */
#include "peers/Peers.h"

#include "Check.h"
#include "net/Entropy.h"
#include "protocol/Compose.h"

namespace ostavin {

Peers::Peers(const Settings& settings, const Clock& clock, Registry& registry, PeerOutput& output, EventLoop& loop,
             Log& log, OutgoingMessage& outgoing)
    : settings(settings), clock(clock), registry_(registry), output(output), loop(loop), log(log), outgoing(outgoing) {}

std::optional<PeerId> Peers::admit(Connection& connection, std::uint8_t revision) {
  wire::SessionKey key{};
  // The key is drawn before any record exists, so a failed random read refuses the connection with
  // nothing to undo.
  if (revision == 4 && !fillRandom(key))
    return std::nullopt;
  std::optional<PeerId> id = registry_.addPeer(connection.remoteAddress(), clock.uptime());
  // A retry happens only when some session waits; passing nullopt lets a waiting session from any
  // address give up its slot.
  if (!id && waiting > 0) {
    // A player who is here now comes before a session that may never come back: the one that has
    // waited longest departs, as at the end of its grace, and the newcomer takes its slot.
    departLongestWaiting(std::nullopt);
    id = registry_.addPeer(connection.remoteAddress(), clock.uptime());
  }
  if (!id)
    return std::nullopt;
  // The connection is moved from only once an ID is secured, so on every refusal the caller still
  // holds it; loop.add then watches the connection now owned by the output.
  output.open(*id, std::move(connection));
  inputs_.create(*id);
  Session& session = sessions.create(*id);
  session.revision = revision;
  session.key = key;
  loop.add(output.connection(*id), Source::Peer, number(*id));
  return id;
}

void Peers::tellReason(PeerId id, wire::CloseReason reason) {
  // A detached output belongs to a waiting session, which has no connection to tell.
  if (sessions.get(id).revision == 4 && !output.isDetached(id))
    output.sendUncounted(id, compose::closing(outgoing, reason));
}

void Peers::lose(PeerId id, std::optional<wire::CloseReason> reason) {
  Session& session = sessions.get(id);
  if (session.revision != 4) {
    depart(id, LogEvent::Departure);
    return;
  }
  if (reason)
    tellReason(id, *reason);
  log.write(LogEvent::SessionLost, id, " | Peer ", ClientText{registry_.peer(id).name},
            " lost its connection, session kept for ", sessionGrace.count() / 1000, " s");
  // From here the ID, name and channels stay, but the UDP registration is cleared and the partial
  // input of the old connection is dropped, because the next connection starts its stream afresh.
  output.detach(id);
  registry_.registerUdp(id, 0);
  PeerInput& input = inputs_.get(id);
  input.buffer = ReceiveBuffer{};
  // A second loss while already waiting keeps the first lostAt, so the grace is not extended and
  // waiting is not counted twice.
  if (!session.lostAt) {
    ++waiting;
    session.lostAt = clock.uptime();
  }
  const sf::IpAddress address = registry_.peer(id).address;
  // The count includes this session, so the one that departs may be this one if it has waited
  // longest.
  if (waitingFrom(address) > waitingSessionsPerAddress)
    departLongestWaiting(address);
}

std::size_t Peers::waitingFrom(const sf::IpAddress& address) const {
  std::size_t count = 0;
  for (const auto& entry : sessions.entries())
    count += entry.record->lostAt && registry_.peer(entry.id).address == address ? 1 : 0;
  return count;
}

void Peers::departLongestWaiting(std::optional<sf::IpAddress> address) {
  std::optional<PeerId> longest;
  Clock::Duration since{};
  for (const auto& entry : sessions.entries()) {
    const Session& session = *entry.record;
    if (!session.lostAt || (address && registry_.peer(entry.id).address != *address))
      continue;
    // Strict comparison keeps the first session met in table order when two were lost at the same
    // moment.
    if (!longest || *session.lostAt < since) {
      longest = entry.id;
      since = *session.lostAt;
    }
  }
  if (longest)
    depart(*longest, LogEvent::Departure);
}

// A session taken back in the acknowledged form gets what it no longer finds (Missed), then every
// retained message it did not receive, in the order they were first sent; the 17-byte form turns
// the acknowledged stream off.
void Peers::startStream(PeerId id, bool acknowledged, std::uint64_t received) {
  Session& session = sessions.get(id);
  if (!acknowledged) {
    session.acknowledged = false;
    output.retain(id, false);
    return;
  }
  // Retention is switched on only on the change, so a session already acknowledged keeps what was
  // retained for the replay below.
  if (!session.acknowledged)
    output.retain(id, true);
  session.acknowledged = true;
  const Retention::Missed missed = output.missedSince(id, received);
  // A zero byte count means the client holds every retained byte from its position on, so no
  // Missed message is sent.
  if (missed.bytes > 0)
    output.sendUncounted(id, compose::missed(outgoing, missed.messages, missed.bytes));
  output.replayRetained(id);
}

void Peers::acknowledge(PeerId id, std::uint64_t received) { output.acknowledge(id, received); }

void Peers::sayGoodbye(PeerId id) {
  tellReason(id, wire::CloseReason::Goodbye);
  depart(id, LogEvent::Quit, true);
}

void Peers::closedByClient(PeerId id) {
  if (sessions.get(id).revision == 4)
    lose(id, std::nullopt);
  else
    depart(id);
}

void Peers::expel(PeerId id, wire::CloseReason reason) {
  tellReason(id, reason);
  depart(id, LogEvent::Departure);
}

std::optional<PeerId> Peers::findSession(const wire::SessionKey& key) const {
  for (const auto& entry : sessions.entries()) {
    if (entry.record->revision == 4 && isKey(entry.record->key, key.data()))
      return entry.id;
  }
  return std::nullopt;
}

void Peers::resume(PeerId id, Connection& connection) {
  Session& session = sessions.get(id);
  if (!session.lostAt) {
    // A live old connection is told why and detached before the new one is attached.
    tellReason(id, wire::CloseReason::TakenOver);
    output.detach(id);
  }
  // waiting drops only for a session that was counted in it.
  waiting -= session.lostAt ? 1 : 0;
  session.lostAt.reset();
  registry_.heardFrom(id, clock.uptime());  // a new connection is a sign of life
  registry_.moveTo(id, connection.remoteAddress());
  registry_.registerUdp(id, 0);
  inputs_.get(id).buffer = ReceiveBuffer{};
  output.attach(id, std::move(connection));
  loop.add(output.connection(id), Source::Peer, number(id));
  updateReading(id);
}

void Peers::expireSessions() {
  if (waiting == 0)
    return;
  const Clock::Duration now = clock.uptime();
  // Ids are gathered first and departed afterwards, so the sessions table is not changed while it
  // is walked; the member vector is reused between checks.
  expired.clear();
  for (const auto& entry : sessions.entries())
    if (entry.record->lostAt && *entry.record->lostAt + sessionGrace <= now)
      expired.push_back(entry.id);
  for (PeerId id : expired)
    depart(id, LogEvent::Departure);
}

std::optional<Clock::Duration> Peers::nextExpiry() const {
  if (waiting == 0)
    return std::nullopt;
  std::optional<Clock::Duration> earliest;
  for (const auto& entry : sessions.entries())
    if (entry.record->lostAt && (!earliest || *entry.record->lostAt + sessionGrace < *earliest))
      earliest = *entry.record->lostAt + sessionGrace;
  return earliest;
}

void Peers::depart(PeerId id, LogEvent line, bool afterOutput) {
  const Peer& peer = registry_.peer(id);
  PeerInput& input = inputs_.get(id);
  // Suppressed diagnostics are reported before the departure line, while the input still exists.
  if (std::uint32_t suppressed = input.diagnostics.takeSuppressed())
    log.write(LogEvent::Diagnostic, id, " | ", suppressed, " more too-short messages not logged");
  log.write(line, id, " | Peer ", ClientText{peer.name}, " disconnected");
  // Each removal takes that channel out of joinedChannels, which ends the loop; removeFromChannel
  // also tells the remaining members or ends the channel.
  while (!peer.joinedChannels.empty())
    removeFromChannel(peer.joinedChannels.front(), id);
  // The input goes before the output, whose close may let held-back senders go: they must not
  // find this peer among them.
  heldBack -= input.heldBack ? 1 : 0;
  paused -= input.paused ? 1 : 0;
  waiting -= sessions.get(id).lostAt ? 1 : 0;
  inputs_.remove(id);
  sessions.remove(id);
  output.close(id, afterOutput);
  // The registry entry goes last, because `peer` refers into it and everything above reads it.
  registry_.removePeer(id);
}

void Peers::departOverflowed() {
  while (output.hasOverflowed()) {
    const PeerId id = output.takeOverflowed();
    // Only an id still marked when taken departs; a departure can mark others, and the while loop
    // picks them up.
    if (output.isOverflowed(id)) {
      ++slowDropped;
      if (sessions.get(id).revision == 4)
        output.sendLast(id, compose::closing(outgoing, wire::CloseReason::SlowReceiver));
      depart(id, LogEvent::Departure);
    }
  }
}

void Peers::removeFromChannel(ChannelId channel, PeerId peer) {
  // A channel that ends gets the teardown path; otherwise the members still in it are told this
  // peer left.
  if (registry_.leave(channel, peer, settings.passMasterOnLeave) == Registry::Removal::ChannelEnds) {
    destroyChannel(channel);
    return;
  }
  output.sendToEach(registry_.members(channel), std::nullopt, compose::memberLeft(outgoing, channel, peer));
}

// The remaining members are told as if each had left: the LeaveChannel response, no MemberLeft.
void Peers::destroyChannel(ChannelId channel) {
  // Logging and telling the members come before registry_.destroyChannel, because the name and
  // member list are read from the registry.
  log.write(LogEvent::ChannelDestroyed, "Channel ", ClientText{registry_.channel(channel).name}, " destroyed");
  output.sendToEach(registry_.members(channel), std::nullopt, compose::leaveDone(outgoing, channel));
  registry_.destroyChannel(channel);
}

void Peers::setHeldBack(PeerId id, bool held) {
  PeerInput& input = inputs_.get(id);
  // The counter changes only when the flag flips, so repeated calls with the same value leave it
  // right.
  if (input.heldBack != held)
    heldBack += held ? 1 : -1;
  input.heldBack = held;
  // The time is stamped on each call that holds the peer back, even when it was already held.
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
