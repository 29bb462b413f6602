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
  // reading from now on; nothing when the server is full (the connection stays with the caller).
  std::optional<PeerId> admit(Connection& connection);

  // The departure line, out of every channel in join order, the connection closed, every record
  // freed, the ID free again.
  void depart(PeerId id);
  // Receivers the output marked (too far behind, stalled, holding others back too long) depart,
  // one at a time; a departure can mark others in turn.
  void departOverflowed();
  std::uint64_t slowReceiversDropped() const { return slowDropped; }

  // Takes `peer` out of `channel`: the channel ends (its remaining members get the LeaveChannel
  // response) or lives on (they get MemberLeft, and a leaving master hands over).
  void removeFromChannel(ChannelId channel, PeerId peer);

  PeerInput& input(PeerId id) { return inputs_.get(id); }
  const SlotTable<PeerInput, PeerId>& inputs() const { return inputs_; }

  // The loop reads a peer unless it is held back or has spent its request budget.
  void setHeldBack(PeerId id, bool heldBack);
  void setPaused(PeerId id, bool paused);
  std::size_t heldBackCount() const { return heldBack; }
  std::size_t pausedCount() const { return paused; }

private:
  void destroyChannel(ChannelId channel);
  void updateReading(PeerId id);

  const Settings& settings;
  const Clock& clock;
  Registry& registry;
  PeerOutput& output;
  EventLoop& loop;
  Log& log;
  OutgoingMessage& outgoing;
  SlotTable<PeerInput, PeerId> inputs_;  // by PeerId
  std::size_t heldBack = 0;              // inputs with heldBack set
  std::size_t paused = 0;                // inputs with paused set
  std::uint64_t slowDropped = 0;
};

}  // namespace ostavin
