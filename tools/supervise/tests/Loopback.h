#pragma once
// Plain loopback sockets for the tests of the supervisor's HTTP ends, with bounded waits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace ostavin::supervise::test {

// A listening socket on a free loopback port; closed with the object.
struct LoopbackListener {
  int socket = -1;
  std::uint16_t port = 0;

  LoopbackListener() {
    socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(socket, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(socket, 8);
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~LoopbackListener() { ::close(socket); }

  // The next connection, or -1 when none comes within the wait.
  int accept(int waitMs = 2000) const {
    pollfd ready{socket, POLLIN, 0};
    if (::poll(&ready, 1, waitMs) != 1)
      return -1;
    return ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

inline int connectTo(std::uint16_t port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return socket;
}

inline void sendText(int socket, const std::string& text) { ::send(socket, text.data(), text.size(), MSG_NOSIGNAL); }

// What arrives until the peer closes, or until `until` has arrived; at most two seconds of waiting.
inline std::string receiveText(int socket, const std::string& until = "") {
  std::string text;
  for (int waits = 0; waits < 20; ++waits) {
    if (!until.empty() && text.find(until) != std::string::npos)
      return text;
    pollfd ready{socket, POLLIN, 0};
    if (::poll(&ready, 1, 100) != 1)
      continue;
    char buffer[4096];
    const ssize_t count = ::recv(socket, buffer, sizeof buffer, 0);
    if (count <= 0)
      return text;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

}  // namespace ostavin::supervise::test
