/*
 * Relays TCP connections and UDP datagrams between loopback clients and a server on serverPort, on
 * a thread that the constructor starts. Each accepted client connection is paired with a new
 * connection to the server. The list of pairs is shared by that thread and cut(), under `guard`.
 * cut resets both sides of every pair and forgets them while the listener keeps accepting. UDP
 * goes through two sockets: client datagrams go out from udpToServer, and its replies go to the
 * last client address seen.
 */
#include "support/CuttingProxy.h"

#include <algorithm>

#include "support/Sockets.h"

namespace ostavin::client::test {

namespace {

using sockets::loopback;

// A close that sends a reset instead of a FIN.
void reset(int descriptor) {
  sockets::resetOnClose(descriptor);
  sockets::close(descriptor);
}

}  // namespace

CuttingProxy::CuttingProxy(std::uint16_t serverPort) : serverPort(serverPort) {
  listener = sockets::open(SOCK_STREAM);
  sockaddr_in where = loopback(0);
  sockets::bind(listener, where);
  sockets::listen(listener, 16);
  sockets::localAddress(listener, where);
  port_ = ntohs(where.sin_port);
  udp = sockets::open(SOCK_DGRAM);
  // `where` now holds the port the system chose for the listener, so UDP gets the same number.
  sockets::bind(udp, where);  // the same port number, for UDP
  udpToServer = sockets::open(SOCK_DGRAM);
  // The thread starts last, once every descriptor it polls is open.
  thread = std::thread([this] { run(); });
}

CuttingProxy::~CuttingProxy() {
  stopping = true;
  // Joining first means run no longer touches pairs, so cut then resets whatever is still open.
  // run sees `stopping` within one 20 ms poll.
  thread.join();
  cut();
  sockets::close(listener);
  sockets::close(udp);
  sockets::close(udpToServer);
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
    std::vector<pollfd> watched = {sockets::watch(listener, POLLIN), sockets::watch(udp, POLLIN),
                                   sockets::watch(udpToServer, POLLIN)};
    std::vector<Pair> current;
    {
      std::lock_guard<std::mutex> lock(guard);
      // A copy taken under the lock lets poll wait without holding `guard`, so cut can run
      // meanwhile.
      current = pairs;
    }
    for (const Pair& pair : current) {
      watched.push_back(sockets::watch(pair.client, POLLIN));
      watched.push_back(sockets::watch(pair.server, POLLIN));
    }
    if (sockets::poll(watched.data(), watched.size(), 20) <= 0)
      continue;
    // The lock is held for the rest of the pass, and a cut waits until it ends.
    std::lock_guard<std::mutex> lock(guard);
    if (watched[0].revents & POLLIN) {
      const int client = sockets::accept(listener);
      const int server = sockets::open(SOCK_STREAM);
      if (client >= 0 && sockets::connect(server, loopback(serverPort)))
        pairs.push_back({client, server});
    }
    if (watched[1].revents & POLLIN) {
      sockaddr_in from{};
      const std::ptrdiff_t size = sockets::receiveFrom(udp, chunk, sizeof chunk, from);
      // Replies go to the most recent UDP sender only, so with several clients on UDP all answers
      // reach whichever sent last.
      udpClientAddress = from.sin_addr.s_addr;
      udpClientPort = from.sin_port;
      if (size > 0)
        sockets::sendTo(udpToServer, chunk, static_cast<std::size_t>(size), loopback(serverPort));
    }
    if (watched[2].revents & POLLIN) {
      const std::ptrdiff_t size = sockets::receive(udpToServer, chunk, sizeof chunk);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = udpClientAddress;
      to.sin_port = udpClientPort;
      if (size > 0)
        sockets::sendTo(udp, chunk, static_cast<std::size_t>(size), to);
    }
    // Bytes both ways; a side that closes closes the other.
    for (std::size_t i = 3; i < watched.size(); ++i) {
      if (!(watched[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      // From index 3 the watched entries alternate client, server for each pair in `current`. For
      // example, i = 6 gives pair 1 and odd offset 3, the server side.
      const Pair& pair = current[(i - 3) / 2];
      const bool fromClient = (i - 3) % 2 == 0;
      // The pair is looked up in the live list by its client descriptor. A pair that was cut after
      // the copy is missing and is skipped.
      auto open = std::find_if(pairs.begin(), pairs.end(), [&](const Pair& p) { return p.client == pair.client; });
      if (open == pairs.end())
        continue;  // cut meanwhile
      // Still open (the lock is held) and readable: this receive does not wait.
      const std::ptrdiff_t size = sockets::receive(fromClient ? pair.client : pair.server, chunk, sizeof chunk);
      // End of stream or an error on either side closes both sides with a normal close and drops
      // the pair.
      if (size <= 0) {
        sockets::close(pair.client);
        sockets::close(pair.server);
        pairs.erase(open);
        continue;
      }
      sockets::send(fromClient ? pair.server : pair.client, chunk, static_cast<std::size_t>(size));
    }
  }
}

}  // namespace ostavin::client::test
