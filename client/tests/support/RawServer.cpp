/*
 * A test server with one TCP listener and a UDP socket on the same loopback port number. Each wait
 * (accept, receive, clientClosed, receiveDatagram) polls with a timeout, so a test does not block
 * forever. connection_ holds the one accepted connection, which send, receive, clientClosed and
 * the close calls all use, so accept comes first. answerDatagram replies to the sender recorded by
 * the latest receiveDatagram.
 */
#include "support/RawServer.h"

#include <algorithm>
#include <stdexcept>

#include "support/Sockets.h"

namespace ostavin::client::test {

namespace {
// Clamped at zero because poll treats a negative timeout as waiting forever.
int millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}
}  // namespace

RawServer::RawServer() {
  listener_ = sockets::open(SOCK_STREAM);
  sockaddr_in address = sockets::loopback(0);
  // Port 0 lets the system pick a free port, and localAddress reads back which one it chose.
  if (!sockets::bind(listener_, address) || !sockets::listen(listener_, 4) || !sockets::localAddress(listener_, address))
    throw std::runtime_error("cannot listen on loopback");
  port_ = ntohs(address.sin_port);
  udp_ = sockets::open(SOCK_DGRAM);
  // `address` now carries the chosen port, so UDP binds to the same number.
  if (!sockets::bind(udp_, address)) {
    sockets::close(udp_);  // the tests that need UDP fail on their first datagram
    udp_ = -1;
  }
}

RawServer::~RawServer() {
  closeConnection();
  sockets::close(listener_);
  sockets::close(udp_);
}

std::string RawServer::receiveDatagram(std::chrono::milliseconds timeout) {
  pollfd watch = sockets::watch(udp_, POLLIN);
  if (udp_ < 0 || sockets::poll(&watch, 1, static_cast<int>(timeout.count())) <= 0)
    return {};
  char datagram[65536];
  sockaddr_in from{};
  const std::ptrdiff_t n = sockets::receiveFrom(udp_, datagram, sizeof datagram, from);
  if (n <= 0)
    return {};
  // Kept in network byte order and used as is by answerDatagram.
  lastSenderAddress_ = from.sin_addr.s_addr;
  lastSenderPort_ = from.sin_port;
  return std::string(datagram, static_cast<std::size_t>(n));
}

void RawServer::answerDatagram(const std::string& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = lastSenderAddress_;
  to.sin_port = lastSenderPort_;
  sockets::sendTo(udp_, bytes.data(), bytes.size(), to);
}

bool RawServer::accept(std::chrono::milliseconds timeout) {
  pollfd watch = sockets::watch(listener_, POLLIN);
  if (sockets::poll(&watch, 1, static_cast<int>(timeout.count())) <= 0)
    return false;
  connection_ = sockets::accept(listener_);
  return connection_ >= 0;
}

bool RawServer::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // A send may write only part of the buffer, so the loop goes on from the offset reached.
    const std::ptrdiff_t n = sockets::send(connection_, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0)
      return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string RawServer::receive(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string bytes;
  char chunk[4096];
  while (bytes.size() < count) {
    pollfd watch = sockets::watch(connection_, POLLIN);
    if (sockets::poll(&watch, 1, millisecondsLeft(deadline)) <= 0)
      break;
    // Asks for no more than the bytes still wanted, so anything past `count` stays queued for the
    // next receive. With count 10 and 6 already read, at most 4 are read.
    const std::ptrdiff_t n = sockets::receive(connection_, chunk, std::min(sizeof chunk, count - bytes.size()));
    if (n <= 0)
      break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

bool RawServer::clientClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[4096];
  for (;;) {
    pollfd watch = sockets::watch(connection_, POLLIN);
    if (sockets::poll(&watch, 1, millisecondsLeft(deadline)) <= 0)
      return false;
    // Any data read is thrown away. Only end of stream counts as closed, and an error gives false.
    const std::ptrdiff_t n = sockets::receive(connection_, chunk, sizeof chunk);
    if (n == 0)
      return true;
    if (n < 0)
      return false;
  }
}

void RawServer::resetConnection() {
  sockets::resetOnClose(connection_);
  closeConnection();
}

void RawServer::closeConnection() {
  sockets::close(connection_);
  // -1 marks that there is no connection.
  connection_ = -1;
}

}  // namespace ostavin::client::test
