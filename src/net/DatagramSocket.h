#pragma once

#include <cstddef>
#include <cstdint>

#include <SFML/Network/IpAddress.hpp>
#include <SFML/Network/UdpSocket.hpp>

namespace ostavin {

// The server's UDP socket, on the same port number as the listener. Datagrams are taken without
// waiting, several per wake-up, and sent without waiting: a full send queue drops the datagram, as
// the network may.
class DatagramSocket {
public:
  bool bind(std::uint16_t port);
  void close();
  // Asks the kernel for a receive queue of `bytes` (it may grant less).
  void enlargeReceiveQueue(int bytes);
  // One datagram if one is waiting; false when none is.
  bool receive(std::uint8_t* data, std::size_t size, std::size_t& received, sf::IpAddress& source,
               std::uint16_t& sourcePort);
  void send(const std::uint8_t* data, std::size_t size, const sf::IpAddress& address, std::uint16_t port);

private:
  friend class EventLoop;
  struct Socket : sf::UdpSocket {
    using sf::UdpSocket::getHandle;
  };
  int handle() const { return socket.getHandle(); }

  Socket socket;
};

}  // namespace ostavin
