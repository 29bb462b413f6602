#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <SFML/Network/IpAddress.hpp>

#include "protocol/Backlog.h"
#include "protocol/PeerSocket.h"
#include "server/Constants.h"

namespace ostavin {

// The socket of every empty Peer record; never connected.
extern PeerSocket placeholderSocket;

// One admitted client.
struct Peer {
  Peer() { reset(); }
  void reset();

  // Bytes received and not yet consumed; the whole 64 KiB lives inside the record, so no receive
  // buffer is allocated per message.
  std::array<std::uint8_t, receiveBufferSize> receiveBuffer;
  std::uint32_t bufferedCount;   // unconsumed bytes in receiveBuffer
  std::uint32_t bufferedOffset;  // position of the first unconsumed byte; 0 between receives
  PeerSocket* socket;            // the connection, owned by the record; placeholderSocket when empty
  sf::IpAddress address;         // remote address of `socket`, kept so that UDP checks need no system call
  std::uint16_t udpPort;         // registered UDP source port; 0 until the peer registers
  std::int64_t lastActivity;     // uptime in milliseconds at admission and at every keep-alive
  std::string name;              // empty until the first SetName; at most 255 bytes
  std::vector<ChannelId> joinedChannels;  // in join order, no duplicates
  std::array<iovec, outboxCapacity> outbox;  // relayed parts for it from the current receive
  std::uint16_t outboxCount;     // parts in outbox
  bool inOutboxList;             // listed in the server's outboxPeers
  Backlog backlog;               // bytes its socket did not take at once
  bool overflowed;               // backlog passed its limit: departs at the next safe point
  PeerId id;                     // the record's own ID, for queueing its departure
};

} // namespace ostavin
