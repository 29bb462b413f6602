#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "Clock.h"
#include "Settings.h"
#include "SlotTable.h"
#include "log/Log.h"
#include "net/Connection.h"
#include "net/EventLoop.h"
#include "net/Listener.h"
#include "output/PeerOutput.h"
#include "peers/Peers.h"
#include "protocol/OutgoingMessage.h"
#include "server/PendingConnection.h"

namespace ostavin {

// From an accepted connection to a peer: the pending slots, the 14-byte handshake, its time-out,
// and the Connect answer. A new connection takes the lowest free slot. With every slot taken the
// listener is not watched and new connections wait in the kernel's accept queue, handshake and
// all; the oldest pending connection past its grace gives its slot up to one of them. So a client
// that sent its handshake promptly is never dropped to make room.
class Admission {
public:
  Admission(const Settings& settings, const Clock& clock, EventLoop& loop, Listener& listener, Peers& peers,
            PeerOutput& output, Log& log, OutgoingMessage& outgoing, std::string_view banner);

  // The listener reported a connection waiting: one is taken into a slot, if there is one to take.
  void acceptConnection();
  // A new connection into a pending slot; returns the slot. An in-process driver may adopt into a
  // full table: the connection that has waited longest makes room.
  std::uint16_t adopt(Connection connection);
  // The ready pending connections of a pass, each read once, in the order they were accepted.
  void readHandshakes(std::vector<std::uint16_t>& ready);
  // Handshake bytes for a pending connection, as a receive would bring them: never more than the
  // handshake (and, for revision 4, the Connect request behind it) is taken; a complete but wrong
  // handshake has no room left, so anything more reads as a closed connection.
  void takeHandshakeBytes(std::uint16_t slot, std::span<const std::uint8_t> bytes);
  // Connections past their handshake time-out are closed.
  void expire();
  // Shutting down: every pending connection is ended with a FIN.
  void closeAll();
  // The next time-out, or, while new connections wait unwatched, the next end of a grace.
  std::optional<Clock::Duration> nextDue() const;

private:
  void readHandshake(std::uint16_t slot);
  void openingComplete(std::uint16_t slot);
  void admit(std::uint16_t slot, std::uint8_t revision, bool acknowledged);
  void resume(std::uint16_t slot, PeerId id, bool acknowledged, std::uint64_t received);
  void protocolError(std::uint16_t slot);
  void refuse(std::uint16_t slot, std::string_view text, std::optional<wire::CloseReason> reason);
  void remove(std::uint16_t slot);
  std::optional<std::uint16_t> oldestPastGrace() const;
  void pauseAccepting();
  void resumeAccepting();

  const Settings& settings;
  const Clock& clock;
  EventLoop& loop;
  Listener& listener;
  Peers& peers;
  PeerOutput& output;
  Log& log;
  OutgoingMessage& outgoing;
  std::string_view banner;
  SlotTable<PendingConnection> pending;   // by pending slot number
  std::vector<std::uint16_t> expired;     // slots past their time-out, in one check
  std::uint32_t acceptedConnections = 0;  // orders pending connections by creation
  bool accepting = true;                  // the listener is watched: a slot is free, or one may be given up
};

}  // namespace ostavin
