#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <SFML/Network/IpAddress.hpp>
#include <SFML/Network/Socket.hpp>
#include <sys/uio.h>

namespace ostavin {

class PeerSocket;

// One accepted TCP connection, owned: its socket closes when the Connection goes. Neither sends nor
// receives ever wait, so a stale readiness report or a full receiver cannot stall the loop.
class Connection {
public:
  Connection();
  explicit Connection(std::unique_ptr<PeerSocket> socket);
  // No socket, only a remote address: receives see nothing and sends fail. The peers of in-process
  // drivers (fuzzers, the tests' offline server), whose bytes are handed to the server directly.
  explicit Connection(const sf::IpAddress& unconnectedRemote);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // One receive. 0 bytes asked for, or the peer gone, reports Disconnected, which is how a peer
  // with a full buffer is dropped; NotReady when nothing is waiting. Statuses as SFML reports them.
  sf::Socket::Status receive(std::uint8_t* data, std::size_t size, std::size_t& received);

  // One gather send. Returns the bytes the kernel took (0 when it took none), or -1 when the
  // connection is broken (its own receive will report that).
  long send(const iovec* parts, int partCount);
  long send(std::span<const std::uint8_t> bytes);

  sf::IpAddress remoteAddress() const;

  // Bytes the peer sent that wait in the socket unread.
  std::size_t unreadBytes() const;
  // Bytes handed to the kernel for the peer that it has not acknowledged yet (sent or not): when
  // this shrinks, the peer is taking what it is sent.
  std::size_t unacknowledgedBytes() const;

private:
  friend class EventLoop;
  int handle() const;

  std::unique_ptr<PeerSocket> socket;
  sf::IpAddress unconnectedRemote = sf::IpAddress::None;
};

}  // namespace ostavin
