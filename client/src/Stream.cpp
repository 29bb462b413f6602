/*
 * Drives one non-blocking TCP connection between an incoming buffer and an OutgoingQueue.
 * connect() starts it, and connected() reports when it ends. putOpening() places the handshake
 * ahead of requests already queued, and flush(holding) can restrict sending to those opening bytes
 * until the answer comes. Errors other than would-block are kept in error_, which stops further
 * receives. depart() hands the socket to departing_, which readDeparting() drains until the server
 * closes it or the deadline passes.
 */
#include "ostavin/Stream.h"

#include <algorithm>
#include <cerrno>

#include "Socket.h"

namespace ostavin::client {

Stream::Stream(std::size_t receiveCapacity, std::size_t initialQueue, std::size_t queueLimit)
    : incoming_(receiveCapacity), outgoing_(initialQueue, queueLimit) {}

Stream::Opened Stream::connect(const sockaddr_in& address) {
  // Clears what an earlier connection left behind, since the same object is reused for reconnects.
  error_ = 0;
  serverClosed_ = receivedAny_ = false;
  socket_.reset(socket::openStream());  // sends without delay
  if (socket_.fd < 0)
    return {Opened::NoSocket, socket::lastError()};
  const int error = socket::connect(socket_.fd, address);
  if (error == 0)
    return {Opened::Connected, 0};
  if (error == EINPROGRESS)
    return {Opened::UnderWay, 0};
  socket_.reset();
  return {Opened::Failed, error};
}

// Returns EINPROGRESS while the connect is still going on, then 0 or the failure's errno value.
int Stream::connected() const {
  int error = 0;
  return socket::connectEnded(socket_.fd, error) ? error : EINPROGRESS;
}

// openingLeft_ counts the opening bytes at the queue's front not yet sent.
bool Stream::putOpening(ByteView opening) {
  openingLeft_ = opening.size();
  return outgoing_.pushFront(opening);
}

std::size_t Stream::sendable(bool holding) const {
  // Example: 50 bytes queued with 41 of opening left: holding sends 41, otherwise 50.
  return holding ? std::min(outgoing_.size(), openingLeft_) : outgoing_.size();
}

void Stream::flush(bool holding) {
  while (sendable(holding) > 0) {
    const ByteView bytes = outgoing_.pending().first(sendable(holding));
    const std::ptrdiff_t sent = socket::send(socket_.fd, bytes.data(), bytes.size());
    const int error = sent < 0 ? socket::lastError() : 0;
    if (sent > 0) {
      outgoing_.consume(static_cast<std::size_t>(sent));
      openingLeft_ -= std::min(openingLeft_, static_cast<std::size_t>(sent));
    } else if (sent < 0 && error == EINTR) {
      continue;
    } else {
      // Would-block just waits for the next flush; a send returning 0 also stops the loop.
      if (sent < 0 && error != EAGAIN && error != EWOULDBLOCK)
        error_ = error;
      return;
    }
  }
}

void Stream::shutSending() { socket::shutdownSending(socket_.fd); }

bool Stream::receive() {
  bool any = false;
  while (!serverClosed_ && error_ == 0) {
    const std::span<std::uint8_t> room = incoming_.room();
    // The buffer is full; reading stops rather than growing it.
    if (room.empty())
      return any;  // read the rest once the buffered messages are consumed
    const std::ptrdiff_t received = socket::receive(socket_.fd, room.data(), room.size());
    const int error = received < 0 ? socket::lastError() : 0;
    if (received > 0) {
      incoming_.commit(static_cast<std::size_t>(received));
      any = receivedAny_ = true;
    } else if (received == 0) {
      // End of stream: the loop stops and serverClosed_ tells callers.
      serverClosed_ = true;
    } else if (error == EINTR) {
      continue;
    } else {
      if (error != EAGAIN && error != EWOULDBLOCK)
        error_ = error;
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
    // The unsent part of the opening still sits at the front and is dropped, so only requests wait
    // for the next connection's new opening.
    outgoing_.consume(openingLeft_);  // what is left of the old opening
  } else {
    outgoing_.clear();
  }
  openingLeft_ = 0;
}

void Stream::depart(Clock::time_point deadline) {
  shutSending();
  // The sending side is shut first, so the server sees our end while the socket is still read.
  departing_ = std::move(socket_);
  departureDeadline_ = deadline;
}

void Stream::readDeparting(Clock::time_point now) {
  if (departing_.fd < 0)
    return;
  std::uint8_t discarded[4096];
  for (;;) {
    const std::ptrdiff_t received = socket::receive(departing_.fd, discarded, sizeof discarded);
    const int error = received < 0 ? socket::lastError() : 0;
    if (received > 0)
      continue;
    if (received < 0 && error == EINTR)
      continue;
    if (received < 0 && (error == EAGAIN || error == EWOULDBLOCK) && now < departureDeadline_)
      return;
    // Reached on end of stream, on an error, or on would-block once the deadline has passed.
    departing_.reset();  // the server's close, an error, or the bound
    return;
  }
}

}  // namespace ostavin::client
