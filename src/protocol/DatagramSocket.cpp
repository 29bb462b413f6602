/*
 * Raw POSIX calls on the server's UDP descriptor: a receive that returns at once, with the
 * sender's address and port turned from network to host order, and a request for a larger kernel
 * receive queue.
 */
#include "protocol/DatagramSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ostavin {

bool receiveDatagramNow(DatagramSocket& socket, void* data, std::size_t size, std::size_t& received,
                        sf::IpAddress& source, unsigned short& sourcePort) {
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  ssize_t count = ::recvfrom(socket.getHandle(), data, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                             &fromLength);
  // Any failure, including no datagram waiting, returns false and leaves the outputs untouched.
  if (count < 0)
    return false;
  received = static_cast<std::size_t>(count);
  source = sf::IpAddress(ntohl(from.sin_addr.s_addr));
  sourcePort = ntohs(from.sin_port);
  return true;
}

void enlargeReceiveQueue(DatagramSocket& socket, int bytes) {
  ::setsockopt(socket.getHandle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

} // namespace ostavin
