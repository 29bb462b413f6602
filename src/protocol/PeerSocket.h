#pragma once

#include <cstddef>

#include <SFML/Network/TcpSocket.hpp>
#include <sys/uio.h>

namespace ostavin {

// A TCP socket whose native descriptor is reachable: sends go out as one gather call that never
// waits (sendmsg with MSG_DONTWAIT), and receives never block even on a stale readiness report.
class PeerSocket : public sf::TcpSocket {
public:
  using sf::TcpSocket::getHandle;
};

// One receive that never blocks; a receive of 0 bytes reports the connection closed, which is how
// a peer with a full buffer is dropped. Statuses as SFML reports them.
sf::Socket::Status receiveNow(PeerSocket& socket, void* data, std::size_t size, std::size_t& received);

// One gather send that never blocks. Returns the bytes the kernel took (0 when it took none),
// or -1 when the connection is broken.
long sendNow(PeerSocket& socket, const iovec* parts, int partCount);

} // namespace ostavin
