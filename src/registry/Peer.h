#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <SFML/Network/IpAddress.hpp>

#include "Limits.h"

namespace ostavin {

// One admitted client as the registry knows it: who it is and where it belongs. Its connection,
// receive buffer and output queues belong to other parts of the server. Changed only through
// Registry.
struct Peer {
  Peer(const sf::IpAddress& address, std::chrono::milliseconds admittedAt, std::uint32_t admission)
      : address(address), lastActivity(admittedAt), admission(admission) {}

  sf::IpAddress address;                   // remote address of its TCP connection: its address for UDP too
  std::uint16_t udpPort = 0;               // registered UDP source port; 0 until the peer registers
  std::chrono::milliseconds lastActivity;  // uptime at admission and at every keep-alive
  std::string name;                        // empty until the first SetName; at most 255 bytes
  std::vector<ChannelId> joinedChannels;   // in join order, no duplicates
  std::uint32_t admission;                 // counts admissions: orders peers as `entries` does, without a walk
};

}  // namespace ostavin
