#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <SFML/Network/IpAddress.hpp>

#include "Clock.h"
#include "Limits.h"
#include "net/DatagramSocket.h"
#include "peers/Peers.h"
#include "protocol/Decode.h"
#include "registry/Registry.h"
#include "relay/Traffic.h"

namespace ostavin {

// The UDP path: port registration, and channel and peer datagrams relayed to the receivers'
// registered ports. A datagram is accepted from its sender's TCP address and registered port
// only; anything that does not check out is dropped without a word (the registration reply is the
// only UDP answer). Each datagram is rewritten in place where the receive put it, and its copies
// are queued on the socket, which sends those of every datagram of the receive call together.
class Datagrams {
public:
  Datagrams(const Clock& clock, Registry& registry, Peers& peers, DatagramSocket& socket, Traffic& traffic)
      : clock(clock), registry(registry), peers(peers), socket(socket), traffic(traffic) {}

  // The datagrams waiting, up to udpCallsPerWake calls of udpDatagramsPerCall.
  void readWaiting();
  // One datagram from `source`:`sourcePort`, as a receive would bring it.
  void take(std::span<const std::uint8_t> datagram, const sf::IpAddress& source, std::uint16_t sourcePort);

private:
  void handle(std::uint8_t* bytes, std::size_t length, const sf::IpAddress& source, std::uint16_t sourcePort);
  void registerPort(const decode::UdpRegistration& registration, std::uint8_t* bytes, std::size_t length,
                    const sf::IpAddress& source, std::uint16_t sourcePort);
  std::size_t relayToChannel(const decode::ChannelDatagram& datagram, std::uint8_t* bytes, std::size_t length);
  std::size_t relayToPeer(const decode::PeerDatagram& datagram, std::uint8_t* bytes, std::size_t length);

  const Clock& clock;
  Registry& registry;
  Peers& peers;
  DatagramSocket& socket;
  Traffic& traffic;
  std::array<std::uint8_t, udpBufferSize> buffer{};  // a driver's datagram, rewritten in place
};

}  // namespace ostavin
