/*
 * Opens the bench's TCP and UDP sockets to an IPv4 server and moves bytes through them under
 * deadlines on the monotonic clock. Every socket is non-blocking, and waitFor is the one place
 * that blocks: connecting, sendAll and waitReadable all poll through it until the descriptor is
 * ready or the deadline passes.
 */
#include "Sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Clock.h"

namespace bench {

namespace {

constexpr int datagramReceiveBuffer = 1 << 20;  // room for bursts of relayed datagrams

bool toAddress(const std::string& host, int port, sockaddr_in& address, std::string& error) {
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // Only a dotted IPv4 literal is accepted; host names are not resolved.
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    error = "not an IPv4 address: " + host;
    return false;
  }
  return true;
}

bool waitFor(int fd, short events, std::uint64_t deadline) {
  for (;;) {
    const std::uint64_t now = monotonicNanoseconds();
    if (now >= deadline)
      return false;
    pollfd entry{fd, events, 0};
    // Rounds the remaining time up to whole milliseconds, so 1.5 ms left waits 2 ms, and under 1
    // ms still waits 1 ms instead of not waiting at all. A poll timeout or EINTR loops back and
    // checks the deadline again.
    const int waitMs = static_cast<int>((deadline - now + nanosecondsPerMillisecond - 1) / nanosecondsPerMillisecond);
    const int ready = poll(&entry, 1, waitMs);
    if (ready > 0)
      return true;
    if (ready < 0 && errno != EINTR)
      return false;
  }
}

}  // namespace

int openTcpConnection(const std::string& host, int port, std::uint64_t deadline, std::string& error) {
  sockaddr_in address{};
  if (!toAddress(host, port, address, error))
    return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // A non-blocking connect normally fails with EINPROGRESS; the wait for writability and then
  // SO_ERROR tell whether it succeeded.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    error = "connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  if (!waitFor(fd, POLLOUT, deadline)) {
    error = "connect to " + host + ":" + std::to_string(port) + ": timed out";
    close(fd);
    return -1;
  }
  int status = 0;
  socklen_t length = sizeof status;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &length);
  if (status != 0) {
    error = "connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(status);
    close(fd);
    return -1;
  }
  return fd;
}

int openUdpSocket(const std::string& host, int port, std::string& error) {
  sockaddr_in server{}, local{};
  // The local address is the same host with port 0, so the kernel picks the port. Connecting the
  // socket makes it send to and receive from the server only.
  if (!toAddress(host, port, server, error) || !toAddress(host, 0, local, error))
    return -1;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &datagramReceiveBuffer, sizeof datagramReceiveBuffer);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    error = std::string("UDP socket: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const void* data, std::size_t size, std::uint64_t deadline) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE. A partial send
    // advances the pointer and loops; a return of 0 or any other error gives false.
    const ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent > 0) {
      bytes += sent;
      size -= static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd, POLLOUT, deadline))
        return false;
      continue;
    }
    return false;
  }
  return true;
}

bool waitReadable(int fd, std::uint64_t deadline) { return waitFor(fd, POLLIN, deadline); }

}  // namespace bench
