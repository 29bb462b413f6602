#pragma once

#include <cstddef>

#include <SFML/Network/IpAddress.hpp>
#include <SFML/Network/UdpSocket.hpp>

namespace ostavin {

// The server's UDP socket, with its native descriptor reachable: datagrams are taken without
// waiting, several per pass, and its receive queue is enlarged for bursts.
class DatagramSocket : public sf::UdpSocket {
public:
  using sf::UdpSocket::getHandle;
};

// One datagram if one is waiting; false when none is.
bool receiveDatagramNow(DatagramSocket& socket, void* data, std::size_t size, std::size_t& received,
                        sf::IpAddress& source, unsigned short& sourcePort);

// Asks the kernel for a receive queue of `bytes` (it may grant less).
void enlargeReceiveQueue(DatagramSocket& socket, int bytes);

} // namespace ostavin
