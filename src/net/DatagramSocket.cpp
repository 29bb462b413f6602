#include "net/DatagramSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ostavin {

bool DatagramSocket::bind(std::uint16_t port) { return socket.bind(port, sf::IpAddress::Any) == sf::Socket::Done; }

void DatagramSocket::close() { socket.unbind(); }

void DatagramSocket::enlargeReceiveQueue(int bytes) {
  ::setsockopt(handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

bool DatagramSocket::receive(std::uint8_t* data, std::size_t size, std::size_t& received, sf::IpAddress& source,
                             std::uint16_t& sourcePort) {
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  ssize_t count = ::recvfrom(handle(), data, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (count < 0)
    return false;
  received = static_cast<std::size_t>(count);
  source = sf::IpAddress(ntohl(from.sin_addr.s_addr));
  sourcePort = ntohs(from.sin_port);
  return true;
}

void DatagramSocket::send(const std::uint8_t* data, std::size_t size, const sf::IpAddress& address,
                          std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(address.toInteger());
  ::sendto(handle(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

}  // namespace ostavin
