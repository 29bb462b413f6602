#include "support/RawServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace ostavin::client::test {

namespace {
int millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}
}  // namespace

RawServer::RawServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (::bind(udp_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(udp_);  // the tests that need UDP fail on their first datagram
    udp_ = -1;
  }
}

RawServer::~RawServer() {
  closeConnection();
  ::close(listener_);
  if (udp_ >= 0)
    ::close(udp_);
}

std::string RawServer::receiveDatagram(std::chrono::milliseconds timeout) {
  pollfd watch{udp_, POLLIN, 0};
  if (udp_ < 0 || ::poll(&watch, 1, static_cast<int>(timeout.count())) <= 0)
    return {};
  char datagram[65536];
  sockaddr_in from{};
  socklen_t length = sizeof from;
  const ssize_t n = ::recvfrom(udp_, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &length);
  if (n <= 0)
    return {};
  lastSenderAddress_ = from.sin_addr.s_addr;
  lastSenderPort_ = from.sin_port;
  return std::string(datagram, static_cast<std::size_t>(n));
}

void RawServer::answerDatagram(const std::string& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = lastSenderAddress_;
  to.sin_port = lastSenderPort_;
  ::sendto(udp_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

bool RawServer::accept(std::chrono::milliseconds timeout) {
  pollfd watch{listener_, POLLIN, 0};
  if (::poll(&watch, 1, static_cast<int>(timeout.count())) <= 0)
    return false;
  connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  return connection_ >= 0;
}

bool RawServer::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(connection_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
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
    pollfd watch{connection_, POLLIN, 0};
    if (::poll(&watch, 1, millisecondsLeft(deadline)) <= 0)
      break;
    const ssize_t n = ::recv(connection_, chunk, std::min(sizeof chunk, count - bytes.size()), 0);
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
    pollfd watch{connection_, POLLIN, 0};
    if (::poll(&watch, 1, millisecondsLeft(deadline)) <= 0)
      return false;
    const ssize_t n = ::recv(connection_, chunk, sizeof chunk, 0);
    if (n == 0)
      return true;
    if (n < 0)
      return false;
  }
}

void RawServer::resetConnection() {
  const linger abort{1, 0};  // a zero linger time: the close sends a reset
  ::setsockopt(connection_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  closeConnection();
}

void RawServer::closeConnection() {
  if (connection_ >= 0)
    ::close(connection_);
  connection_ = -1;
}

}  // namespace ostavin::client::test
