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
  // An accepted TCP connection; its remote address is read from it once.
  explicit Connection(std::unique_ptr<PeerSocket> socket);
  // A connected stream socket made elsewhere (one end of a socket pair, for a driver in the same
  // process), owned from now on, with the remote address it stands for.
  static Connection adopt(int descriptor, const sf::IpAddress& remote);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // One receive. 0 bytes asked for, or the peer gone, reports Disconnected, which is how a peer
  // with a full buffer is dropped; NotReady when nothing is waiting. Statuses as SFML reports them.
  sf::Socket::Status receive(std::uint8_t* data, std::size_t size, std::size_t& received);
  // After a receive that reported Disconnected, or a send that failed: whether the connection broke
  // (reset, or timed out in the kernel) rather than being closed by the peer.
  bool broke() const { return broken; }

  // One gather send. Returns the bytes the kernel took (0 when it took none), or -1 when the
  // connection is broken (its own receive will report that).
  long send(const iovec* parts, int partCount);
  long send(std::span<const std::uint8_t> bytes);

  sf::IpAddress remoteAddress() const;

  // Ends the connection with a FIN, not a reset: what was sent goes out, then the end; bytes the
  // peer sent that wait unread are read and dropped first (a close with unread bytes resets the
  // connection, and a reset can cost the peer what it was last sent). The socket closes when the
  // Connection goes.
  void finish();
  // After finish(): reads and drops what arrived; true once the peer has closed its side too (or
  // the connection broke).
  bool drainUntilClosed();
  // Lets the kernel take `bytes` more than its send queue holds now, whatever the peer reads: the
  // rest of a message cut short when the server stops. Needs CAP_NET_ADMIN beyond
  // net.core.wmem_max; without it, as much as that allows.
  void makeRoomFor(std::size_t bytes);

  // Bytes the peer sent that wait in the socket unread.
  std::size_t unreadBytes() const;
  // Bytes handed to the kernel for the peer that it has not acknowledged yet (sent or not): when
  // this shrinks, the peer is taking what it is sent.
  std::size_t unacknowledgedBytes() const;

private:
  friend class EventLoop;
  int handle() const;

  std::unique_ptr<PeerSocket> socket;
  sf::IpAddress remote = sf::IpAddress::None;
  bool broken = false;
};

}  // namespace ostavin
