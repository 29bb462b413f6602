#include "ostavin/Stream.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace ostavin::client {

Stream::Stream(std::size_t receiveCapacity, std::size_t initialQueue, std::size_t queueLimit)
    : incoming_(receiveCapacity), outgoing_(initialQueue, queueLimit) {}

Stream::Opened Stream::connect(const sockaddr_in& address) {
  error_ = 0;
  serverClosed_ = receivedAny_ = false;
  socket_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket_.fd < 0)
    return {Opened::NoSocket, errno};
  // Game messages are small and should leave at once rather than wait to be coalesced.
  const int on = 1;
  ::setsockopt(socket_.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(socket_.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return {Opened::Connected, 0};
  const int error = errno;
  if (error == EINPROGRESS)
    return {Opened::UnderWay, 0};
  socket_.reset();
  return {Opened::Failed, error};
}

int Stream::connected() const {
  pollfd watch{socket_.fd, POLLOUT, 0};
  if (::poll(&watch, 1, 0) <= 0)
    return EINPROGRESS;
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(socket_.fd, SOL_SOCKET, SO_ERROR, &error, &length);
  return error;
}

bool Stream::putOpening(ByteView opening) {
  openingLeft_ = opening.size();
  return outgoing_.pushFront(opening);
}

std::size_t Stream::sendable(bool holding) const {
  return holding ? std::min(outgoing_.size(), openingLeft_) : outgoing_.size();
}

void Stream::flush(bool holding) {
  while (sendable(holding) > 0) {
    const ByteView bytes = outgoing_.pending().first(sendable(holding));
    const ssize_t sent = ::send(socket_.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      outgoing_.consume(static_cast<std::size_t>(sent));
      openingLeft_ -= std::min(openingLeft_, static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else {
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        error_ = errno;
      return;
    }
  }
}

void Stream::shutSending() { ::shutdown(socket_.fd, SHUT_WR); }

bool Stream::receive() {
  bool any = false;
  while (!serverClosed_ && error_ == 0) {
    const std::span<std::uint8_t> room = incoming_.room();
    if (room.empty())
      return any;  // read the rest once the buffered messages are consumed
    const ssize_t received = ::recv(socket_.fd, room.data(), room.size(), 0);
    if (received > 0) {
      incoming_.commit(static_cast<std::size_t>(received));
      any = receivedAny_ = true;
    } else if (received == 0) {
      serverClosed_ = true;
    } else if (errno == EINTR) {
      continue;
    } else {
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        error_ = errno;
      return any;
    }
  }
  return any;
}

void Stream::close(bool keepQueue) {
  socket_.reset();
  serverClosed_ = false;
  error_ = 0;
  // Only the indices: the bytes stay intact for the events already handed out.
  incoming_.clear();
  if (keepQueue) {
    outgoing_.consume(openingLeft_);  // what is left of the old opening
  } else {
    outgoing_.clear();
  }
  openingLeft_ = 0;
}

void Stream::depart(Clock::time_point deadline) {
  shutSending();
  departing_ = std::move(socket_);
  departureDeadline_ = deadline;
}

void Stream::readDeparting(Clock::time_point now) {
  if (departing_.fd < 0)
    return;
  std::uint8_t discarded[4096];
  for (;;) {
    const ssize_t received = ::recv(departing_.fd, discarded, sizeof discarded, 0);
    if (received > 0)
      continue;
    if (received < 0 && errno == EINTR)
      continue;
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && now < departureDeadline_)
      return;
    departing_.reset();  // the server's close, an error, or the bound
    return;
  }
}

}  // namespace ostavin::client
