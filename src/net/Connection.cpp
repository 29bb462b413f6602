#include "net/Connection.h"

#include <algorithm>
#include <cerrno>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <SFML/System/Err.hpp>

#include "net/PeerSocket.h"

namespace ostavin {

Connection::Connection() = default;
Connection::Connection(std::unique_ptr<PeerSocket> socket)
    : socket(std::move(socket)), remote(this->socket->getRemoteAddress()) {}

Connection Connection::adopt(int descriptor, const sf::IpAddress& remote) {
  auto socket = std::make_unique<PeerSocket>();
  // SFML sets TCP options on what it adopts, and says so on its error stream when the descriptor
  // is not TCP (a socket pair): that is no error here.
  std::streambuf* savedErrors = sf::err().rdbuf(nullptr);
  socket->create(descriptor);
  sf::err().rdbuf(savedErrors);
  Connection connection;
  connection.socket = std::move(socket);
  connection.remote = remote;
  return connection;
}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

int Connection::handle() const { return socket ? socket->getHandle() : -1; }

sf::Socket::Status Connection::receive(std::uint8_t* data, std::size_t size, std::size_t& received) {
  received = 0;
  if (!socket)
    return sf::Socket::NotReady;
  ssize_t count = ::recv(handle(), data, size, MSG_DONTWAIT);
  if (count > 0) {
    received = static_cast<std::size_t>(count);
    return sf::Socket::Done;
  }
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
    broken = true;
    return sf::Socket::Disconnected;
  default:
    return sf::Socket::Error;
  }
}

long Connection::send(const iovec* parts, int partCount) {
  if (!socket)
    return -1;
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<std::size_t>(partCount);
  ssize_t sent = ::sendmsg(handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent >= 0)
    return sent;
  if (errno == EAGAIN || errno == EINTR)
    return 0;
  // The send took the kernel's error (a reset): the receive that follows reads 0, which must not
  // pass for the peer's own close.
  broken = true;
  return -1;
}

long Connection::send(std::span<const std::uint8_t> bytes) {
  iovec part{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  return send(&part, 1);
}

void Connection::finish() {
  if (!socket)
    return;
  drainUntilClosed();
  ::shutdown(handle(), SHUT_WR);
}

bool Connection::drainUntilClosed() {
  if (!socket)
    return true;
  std::uint8_t chunk[4096];
  for (;;) {
    ssize_t count = ::recv(handle(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (count > 0)
      continue;
    if (count == 0)
      return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

void Connection::makeRoomFor(std::size_t bytes) {
  int current = 0;
  socklen_t length = sizeof current;
  if (!socket || ::getsockopt(handle(), SOL_SOCKET, SO_SNDBUF, &current, &length) != 0)
    return;
  // The kernel doubles what it is given, for its own bookkeeping; asking for the whole current size
  // again leaves room for `bytes` and that bookkeeping.
  const int wanted = static_cast<int>(std::min<std::size_t>(std::size_t{1} << 30, current + 2 * bytes));
  if (::setsockopt(handle(), SOL_SOCKET, SO_SNDBUFFORCE, &wanted, sizeof wanted) == 0)
    return;
  // Without the capability the kernel caps the size at net.core.wmem_max, which may be below what
  // the queue was given already: ask only when that makes it larger.
  ::setsockopt(handle(), SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
  int now = 0;
  length = sizeof now;
  if (::getsockopt(handle(), SOL_SOCKET, SO_SNDBUF, &now, &length) == 0 && now < current) {
    const int back = current / 2;
    ::setsockopt(handle(), SOL_SOCKET, SO_SNDBUF, &back, sizeof back);
  }
}

std::size_t Connection::unreadBytes() const {
  int count = 0;
  if (!socket || ::ioctl(handle(), FIONREAD, &count) != 0 || count < 0)
    return 0;
  return static_cast<std::size_t>(count);
}

std::size_t Connection::unacknowledgedBytes() const {
  int count = 0;
  if (!socket || ::ioctl(handle(), SIOCOUTQ, &count) != 0 || count < 0)
    return 0;
  return static_cast<std::size_t>(count);
}

sf::IpAddress Connection::remoteAddress() const { return remote; }

}  // namespace ostavin
