#include "support/CuttingProxy.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostavin::client::test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return where;
}

// A close that sends a reset instead of a FIN.
void reset(int descriptor) {
  linger abrupt{1, 0};
  ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
  ::close(descriptor);
}

}  // namespace

CuttingProxy::CuttingProxy(std::uint16_t serverPort) : serverPort(serverPort) {
  listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where = loopback(0);
  ::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where);
  ::listen(listener, 16);
  socklen_t length = sizeof where;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&where), &length);
  port_ = ntohs(where.sin_port);
  udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::bind(udp, reinterpret_cast<sockaddr*>(&where), sizeof where);  // the same port number, for UDP
  udpToServer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  thread = std::thread([this] { run(); });
}

CuttingProxy::~CuttingProxy() {
  stopping = true;
  thread.join();
  cut();
  ::close(listener);
  ::close(udp);
  ::close(udpToServer);
}

void CuttingProxy::cut() {
  std::lock_guard<std::mutex> lock(guard);
  for (const Pair& pair : pairs) {
    reset(pair.client);
    reset(pair.server);
  }
  pairs.clear();
}

void CuttingProxy::run() {
  std::uint8_t chunk[65536];
  while (!stopping) {
    std::vector<pollfd> watched = {{listener, POLLIN, 0}, {udp, POLLIN, 0}, {udpToServer, POLLIN, 0}};
    std::vector<Pair> current;
    {
      std::lock_guard<std::mutex> lock(guard);
      current = pairs;
    }
    for (const Pair& pair : current) {
      watched.push_back({pair.client, POLLIN, 0});
      watched.push_back({pair.server, POLLIN, 0});
    }
    if (::poll(watched.data(), watched.size(), 20) <= 0)
      continue;
    std::lock_guard<std::mutex> lock(guard);
    if (watched[0].revents & POLLIN) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in where = loopback(serverPort);
      if (client >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0)
        pairs.push_back({client, server});
    }
    if (watched[1].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t size = ::recvfrom(udp, chunk, sizeof chunk, 0, reinterpret_cast<sockaddr*>(&from), &length);
      udpClientAddress = from.sin_addr.s_addr;
      udpClientPort = from.sin_port;
      sockaddr_in to = loopback(serverPort);
      if (size > 0)
        ::sendto(udpToServer, chunk, static_cast<std::size_t>(size), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    if (watched[2].revents & POLLIN) {
      const ssize_t size = ::recv(udpToServer, chunk, sizeof chunk, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = udpClientAddress;
      to.sin_port = udpClientPort;
      if (size > 0)
        ::sendto(udp, chunk, static_cast<std::size_t>(size), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // Bytes both ways; a side that closes closes the other.
    for (std::size_t i = 3; i < watched.size(); ++i) {
      if (!(watched[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      const Pair& pair = current[(i - 3) / 2];
      const bool fromClient = (i - 3) % 2 == 0;
      const ssize_t size = ::recv(watched[i].fd, chunk, sizeof chunk, MSG_DONTWAIT);
      auto open = std::find_if(pairs.begin(), pairs.end(), [&](const Pair& p) { return p.client == pair.client; });
      if (open == pairs.end())
        continue;  // cut meanwhile
      if (size <= 0) {
        ::close(pair.client);
        ::close(pair.server);
        pairs.erase(open);
        continue;
      }
      ::send(fromClient ? pair.server : pair.client, chunk, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    }
  }
}

}  // namespace ostavin::client::test
