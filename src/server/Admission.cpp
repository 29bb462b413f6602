#include "server/Admission.h"

#include <algorithm>
#include <cstring>

#include "protocol/Compose.h"
#include "protocol/Decode.h"

namespace ostavin {

Admission::Admission(const Settings& settings, const Clock& clock, EventLoop& loop, Listener& listener, Peers& peers,
                     PeerOutput& output, Log& log, OutgoingMessage& outgoing, std::string_view banner)
    : settings(settings), clock(clock), loop(loop), listener(listener), peers(peers), output(output), log(log),
      outgoing(outgoing), banner(banner) {
  expired.reserve(settings.maxPending);
}

// One connection per pass. With every slot taken, the oldest pending connection past its grace
// gives its slot up; when none is past it yet, the listener is not watched until a slot frees or
// the oldest reaches its grace.
void Admission::acceptConnection() {
  if (!pending.lowestFreeId(settings.maxPending)) {
    std::optional<std::uint16_t> silent = oldestPastGrace();
    if (!silent) {
      pauseAccepting();
      return;
    }
    remove(*silent);
  }
  if (std::optional<Connection> connection = listener.accept())
    adopt(std::move(*connection));
}

// The pending connection accepted first among those that have held a slot for the grace without
// completing a handshake, skipping any whose bytes are waiting (it is read in the next pass).
std::optional<std::uint16_t> Admission::oldestPastGrace() const {
  const Clock::Duration now = clock.uptime();
  const SlotTable<PendingConnection>::Entry* oldest = nullptr;
  for (const auto& entry : pending.entries()) {
    const PendingConnection& record = *entry.record;
    if (record.acceptedAt + pendingGrace > now || record.connection.unreadBytes() > 0)
      continue;
    if (!oldest || record.accepted < oldest->record->accepted)
      oldest = &entry;
  }
  return oldest ? std::optional(oldest->id) : std::nullopt;
}

void Admission::pauseAccepting() {
  if (!accepting)
    return;
  accepting = false;
  loop.watch(listener, false);
}

void Admission::resumeAccepting() {
  if (accepting)
    return;
  accepting = true;
  loop.watch(listener, true);
}

std::uint16_t Admission::adopt(Connection connection) {
  std::optional<std::uint16_t> free = pending.lowestFreeId(settings.maxPending);
  if (!free && pending.count() > 0) {
    auto oldest =
        std::min_element(pending.entries().begin(), pending.entries().end(),
                         [](const auto& a, const auto& b) { return a.record->accepted < b.record->accepted; });
    free = oldest->id;
    remove(*free);
  }
  const std::uint16_t slot = free.value_or(0);
  PendingConnection& record = pending.create(slot, std::move(connection), ++acceptedConnections, clock.uptime());
  loop.add(record.connection, Source::Pending, slot);
  return slot;
}

void Admission::readHandshakes(std::vector<std::uint16_t>& ready) {
  std::erase_if(ready, [this](std::uint16_t slot) { return !pending.contains(slot); });
  std::sort(ready.begin(), ready.end(),
            [this](std::uint16_t a, std::uint16_t b) { return pending.get(a).accepted < pending.get(b).accepted; });
  for (std::uint16_t slot : ready)
    if (pending.contains(slot))
      readHandshake(slot);
}

void Admission::readHandshake(std::uint16_t slot) {
  PendingConnection& record = pending.get(slot);
  // Never more than the opening is read: what follows belongs to the framed stream. A complete
  // but wrong handshake leaves no room, so its next readiness reads as a closed connection.
  std::uint8_t bytes[PendingConnection::longestOpening];
  std::size_t received = 0;
  sf::Socket::Status status = record.connection.receive(bytes, record.expected - record.received, received);
  if (status == sf::Socket::Disconnected)
    remove(slot);
  else if (status == sf::Socket::Done)
    takeHandshakeBytes(slot, {bytes, received});
}

void Admission::takeHandshakeBytes(std::uint16_t slot, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    PendingConnection* record = pending.find(slot);
    if (!record)
      return;
    const std::size_t room = record->expected - record->received;
    if (room == 0) {
      remove(slot);  // a receive with no room reads as a closed connection
      return;
    }
    const std::size_t taken = std::min(room, bytes.size());
    std::memcpy(record->opening.data() + record->received, bytes.data(), taken);
    record->received += static_cast<std::uint32_t>(taken);
    bytes = bytes.subspan(taken);
    if (record->opening[0] != wire::handshake[0]) {
      remove(slot);
      return;
    }
    if (record->received == record->expected)
      openingComplete(slot);
  }
}

// The handshake names the revision. Revision 3 is admitted at once; revision 4 reads on, to the
// Connect request that says whether to start a session or take one back. Any other handshake is
// never answered.
void Admission::openingComplete(std::uint16_t slot) {
  PendingConnection& record = pending.get(slot);
  const auto handshake = std::span(record.opening).first<handshakeSize>();
  if (record.expected == handshakeSize) {
    if (std::equal(handshake.begin(), handshake.end(), wire::handshake.begin())) {
      admit(slot, 3, false);
    } else if (std::equal(handshake.begin(), handshake.end(), wire::handshakeRevision4.begin())) {
      record.expected = PendingConnection::connectHeaderEnd;
    }
    return;
  }
  // [0x] [17 or 25] [Connect] [key] ([received]): anything else is not what a revision-4 client sends.
  const std::uint8_t* request = record.opening.data() + handshakeSize;
  const bool plain = request[1] == wire::connectRequestSize - 2;
  const bool acknowledged = request[1] == wire::acknowledgedConnectRequestSize - 2;
  if (wire::categoryOf(request[0]) != wire::Category::Request || !(plain || acknowledged)) {
    protocolError(slot);
    return;
  }
  if (record.expected == PendingConnection::connectHeaderEnd) {
    record.expected = static_cast<std::uint32_t>(PendingConnection::connectHeaderEnd + request[1]);
    return;
  }
  if (request[2] != static_cast<std::uint8_t>(wire::RequestCode::Connect)) {
    protocolError(slot);
    return;
  }
  wire::SessionKey key;
  std::copy_n(request + 3, key.size(), key.begin());
  const std::uint64_t received = acknowledged ? decode::streamPosition(request + 3 + key.size()) : 0;
  if (std::all_of(key.begin(), key.end(), [](std::uint8_t byte) { return byte == 0; })) {
    admit(slot, 4, acknowledged);
  } else if (std::optional<PeerId> id = peers.findSession(key)) {
    resume(slot, *id, acknowledged, received);
  } else {
    refuse(slot, "No such session", wire::CloseReason::NoSuchSession);
  }
}

void Admission::protocolError(std::uint16_t slot) {
  pending.get(slot).connection.send(compose::closing(outgoing, wire::CloseReason::ProtocolError));
  remove(slot);
}

void Admission::admit(std::uint16_t slot, std::uint8_t revision, bool acknowledged) {
  PendingConnection& record = pending.get(slot);
  // The connection moves to the peer: same socket, watched as the peer's from now on.
  loop.remove(record.connection);
  std::optional<PeerId> id = peers.admit(record.connection, revision);
  if (!id) {
    refuse(slot, "Server is full", revision == 4 ? std::optional(wire::CloseReason::ServerFull) : std::nullopt);
    return;
  }
  pending.remove(slot);
  resumeAccepting();
  if (revision == 4) {
    const Session& session = peers.session(*id);
    output.sendUncounted(*id, compose::connectSession(outgoing, wire::Status::Done, *id, session.key,
                                                      acknowledged ? std::optional<std::uint64_t>(0) : std::nullopt,
                                                      banner));
    peers.startStream(*id, acknowledged, 0);
  } else {
    output.send(*id, compose::connectAccepted(outgoing, *id, banner));
  }
  log.write(LogEvent::Admission, *id, " | Peer connected from ", output.connection(*id).remoteAddress().toString());
}

// The session's peer carries on over this connection: the answer says so (with what the server took
// of the client's stream, in the acknowledged form), what the session was sent that the client did
// not receive, then where each of its channels stands, as the client may have missed what changed
// meanwhile: the room model ends on the present.
void Admission::resume(std::uint16_t slot, PeerId id, bool acknowledged, std::uint64_t received) {
  PendingConnection& record = pending.get(slot);
  loop.remove(record.connection);
  peers.resume(id, record.connection);
  pending.remove(slot);
  resumeAccepting();
  const Session& session = peers.session(id);
  output.sendUncounted(id, compose::connectSession(outgoing, wire::Status::Resumed, id, session.key,
                                                   acknowledged ? std::optional(session.taken) : std::nullopt, banner));
  peers.startStream(id, acknowledged, received);
  const Registry& registry = peers.registry();
  for (ChannelId channelId : registry.peer(id).joinedChannels) {
    const Channel& channel = registry.channel(channelId);
    compose::startChannelState(outgoing, channel.name, channelId);
    for (PeerId member : channel.members)
      compose::appendMember(outgoing, member, channel.master == member, registry.peer(member).name);
    output.send(id, outgoing.frame());
  }
  log.write(LogEvent::SessionResumed, id, " | Peer ", ClientText{registry.peer(id).name},
            " took its session back from ", output.connection(id).remoteAddress().toString());
}

// A refusal on a fresh connection is 18 to 20 bytes: the kernel takes them, and the reason (for
// revision 4) behind them.
void Admission::refuse(std::uint16_t slot, std::string_view text, std::optional<wire::CloseReason> reason) {
  PendingConnection& record = pending.get(slot);
  record.connection.send(compose::connectRefused(outgoing, text));
  if (reason)
    record.connection.send(compose::closing(outgoing, *reason));
  remove(slot);
}

void Admission::expire() {
  const Clock::Duration now = clock.uptime();
  expired.clear();
  for (const auto& entry : pending.entries())
    if (entry.record->acceptedAt + handshakeTimeout <= now)
      expired.push_back(entry.id);
  for (std::uint16_t slot : expired)
    remove(slot);
  // A full table gives a slot up once its oldest connection is past the grace: look again then.
  if (!accepting && oldestPastGrace())
    resumeAccepting();
}

void Admission::closeAll() {
  expired.clear();
  for (const auto& entry : pending.entries())
    expired.push_back(entry.id);
  for (std::uint16_t slot : expired)
    remove(slot);
}

std::optional<Clock::Duration> Admission::nextDue() const {
  std::optional<Clock::Duration> earliest;
  for (const auto& entry : pending.entries()) {
    Clock::Duration due = entry.record->acceptedAt + handshakeTimeout;
    if (!accepting)
      due = std::min(due, entry.record->acceptedAt + pendingGrace);
    if (!earliest || due < *earliest)
      earliest = due;
  }
  return earliest;
}

void Admission::remove(std::uint16_t slot) {
  Connection& connection = pending.get(slot).connection;
  loop.remove(connection);
  connection.finish();
  pending.remove(slot);  // the record's connection closes with it
  resumeAccepting();
}

}  // namespace ostavin
