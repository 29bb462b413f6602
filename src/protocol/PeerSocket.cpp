/*
 * Non-blocking receive and gather send on a peer's TCP descriptor, turning errno values into SFML
 * statuses or into a -1 broken-connection result.
 */
#include "protocol/PeerSocket.h"

#include <cerrno>
#include <sys/socket.h>

namespace ostavin {

sf::Socket::Status receiveNow(PeerSocket& socket, void* data, std::size_t size, std::size_t& received) {
  received = 0;
  ssize_t count = ::recv(socket.getHandle(), data, size, MSG_DONTWAIT);
  if (count > 0) {
    received = static_cast<std::size_t>(count);
    return sf::Socket::Done;
  }
  // recv gives 0 when the other side closed, and also when size is 0 because the buffer is full.
  if (count == 0)
    return sf::Socket::Disconnected;
  switch (errno) {
  case EAGAIN:
  case EINTR:
    return sf::Socket::NotReady;
  case ECONNRESET:
  case ECONNABORTED:
  case ETIMEDOUT:
  case ENETRESET:
  case ENOTCONN:
  case EPIPE:
    return sf::Socket::Disconnected;
  default:
    return sf::Socket::Error;
  }
}

long sendNow(PeerSocket& socket, const iovec* parts, int partCount) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<std::size_t>(partCount);
  ssize_t sent = ::sendmsg(socket.getHandle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent >= 0)
    return sent;
  // Would-block or interrupted counts as 0 bytes taken; MSG_NOSIGNAL keeps a closed peer from
  // raising SIGPIPE.
  return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
}

} // namespace ostavin
