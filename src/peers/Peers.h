#pragma once

#include <cstdint>
#include <optional>

#include "Clock.h"
#include "Limits.h"
#include "Settings.h"
#include "SlotTable.h"
#include "log/Log.h"
#include "net/Connection.h"
#include "net/EventLoop.h"
#include "output/PeerOutput.h"
#include "peers/PeerInput.h"
#include "peers/Session.h"
#include "protocol/OutgoingMessage.h"
#include "registry/Registry.h"

namespace ostavin {

// Every peer's life, from one place: admission creates all of a peer's records at once (its
// identity and memberships in the registry, its connection and output, its input), departure
// frees them all at once. Between the two it keeps whether the loop reads the peer, and takes a
// member out of a channel with everything that follows (master succession or teardown, the
// others told), the same for a leave and a departure, so that the others see both alike.
class Peers {
public:
  Peers(const Settings& settings, const Clock& clock, Registry& registry, PeerOutput& output, EventLoop& loop, Log& log,
        OutgoingMessage& outgoing);

  // A connection that passed its handshake becomes a peer under the lowest free ID, watched for
  // reading from now on. A full server makes room by ending the session that has waited longest
  // for its connection; nothing when none waits (the connection stays with the caller).
  // A revision-4 peer gets a session key from the kernel's random source.
  std::optional<PeerId> admit(Connection& connection, std::uint8_t revision);

  // The departure line, out of every channel in join order, the connection closed, every record
  // freed, the ID free again. The line is a Quit when the peer left on its own (it closed its
  // connection, or said goodbye), information on the journal; a Departure, a warning, otherwise.
  // `afterOutput`: its connection ends only once what was queued for it is out (a Goodbye).
  void depart(PeerId id, LogEvent line = LogEvent::Quit, bool afterOutput = false);
  // The connection broke or fell silent (a reset, a time-out): a revision-3 peer departs; a
  // revision-4 session waits for its grace period, holding its ID, name and channels, told
  // `reason` first when the server is the one that ends it. Past waitingSessionsPerAddress from
  // its address, the one of them that has waited longest departs.
  void lose(PeerId id, std::optional<wire::CloseReason> reason);
  // The client closed its connection (a FIN) without a Goodbye: a revision-3 peer has left; a
  // revision-4 session waits as for a broken link, as a link that fails can end in a FIN too (a
  // gateway or NAT giving up): only a Goodbye ends it at once.
  void closedByClient(PeerId id);
  // A kick: the reason first (revision 4), then the departure, no grace.
  void expel(PeerId id, wire::CloseReason reason);

  // Revision 4: the session with this key, live or in its grace period.
  std::optional<PeerId> findSession(const wire::SessionKey& key) const;
  const Session& session(PeerId id) const { return sessions.get(id); }
  bool waitsForConnection(PeerId id) const { return sessions.get(id).lostAt.has_value(); }
  // Takes a session back on a new connection: a live old one is told "taken over" and closed. The
  // peer starts afresh on it, with nothing queued and its UDP to register again.
  void resume(PeerId id, Connection& connection);
  // After the Connect answer: whether the session's stream is acknowledged from now on, and what
  // the client said it received of it (a session taken back gets what it missed).
  void startStream(PeerId id, bool acknowledged, std::uint64_t received);
  // Bytes of whole messages cut out of the peer's stream.
  void took(PeerId id, std::uint64_t bytes) { sessions.get(id).taken += bytes; }
  // The client's keep-alive said what it received of its session's stream.
  void acknowledge(PeerId id, std::uint64_t received);
  // Revision 4: the client leaves on purpose: what was queued for it, "Goodbye", then the
  // departure, a quit like any other.
  void sayGoodbye(PeerId id);
  // Sessions whose grace period is over depart, as usual.
  void expireSessions();
  std::optional<Clock::Duration> nextExpiry() const;
  // Tells a revision-4 peer why it is being closed; nothing for revision 3.
  void tellReason(PeerId id, wire::CloseReason reason);
  // Receivers the output marked (too far behind, stalled, holding others back too long) depart,
  // one at a time; a departure can mark others in turn.
  void departOverflowed();
  std::uint64_t slowReceiversDropped() const { return slowDropped; }

  // Takes `peer` out of `channel`: the channel ends (its remaining members get the LeaveChannel
  // response) or lives on (they get MemberLeft, and a leaving master hands over).
  void removeFromChannel(ChannelId channel, PeerId peer);

  PeerInput& input(PeerId id) { return inputs_.get(id); }
  const Registry& registry() const { return registry_; }
  const SlotTable<PeerInput, PeerId>& inputs() const { return inputs_; }

  // The loop reads a peer unless it is held back or has spent its request budget.
  void setHeldBack(PeerId id, bool heldBack);
  void setPaused(PeerId id, bool paused);
  std::size_t heldBackCount() const { return heldBack; }
  std::size_t pausedCount() const { return paused; }

private:
  std::size_t waitingFrom(const sf::IpAddress& address) const;
  // The session that has waited longest (of those from `address`, if given) departs.
  void departLongestWaiting(std::optional<sf::IpAddress> address);
  void destroyChannel(ChannelId channel);
  void updateReading(PeerId id);

  const Settings& settings;
  const Clock& clock;
  Registry& registry_;
  PeerOutput& output;
  EventLoop& loop;
  Log& log;
  OutgoingMessage& outgoing;
  SlotTable<PeerInput, PeerId> inputs_;  // by PeerId
  SlotTable<Session, PeerId> sessions;   // by PeerId
  std::vector<PeerId> expired;           // sessions past their grace, in one check
  std::size_t heldBack = 0;              // inputs with heldBack set
  std::size_t paused = 0;                // inputs with paused set
  std::size_t waiting = 0;               // sessions with lostAt set: with none, the grace checks walk nothing
  std::uint64_t slowDropped = 0;
};

}  // namespace ostavin
