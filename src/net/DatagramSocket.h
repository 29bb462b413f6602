#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <SFML/Network/IpAddress.hpp>
#include <SFML/Network/UdpSocket.hpp>

#include "Limits.h"

struct mmsghdr;
struct iovec;
struct sockaddr_in;

namespace ostavin {

// A datagram taken from the socket: its bytes, in storage of its own that stays as it is until the
// next receive (so it can be rewritten in place and sent from there), and where it came from.
struct ReceivedDatagram {
  std::uint8_t* data;
  std::size_t size;
  sf::IpAddress source;
  std::uint16_t sourcePort;
};

// The server's UDP socket, on the same port number as the listener. Datagrams are taken without
// waiting, many per system call, and sent without waiting, many per system call: a full send
// queue drops the datagram, as the network may.
class DatagramSocket {
public:
  DatagramSocket();
  ~DatagramSocket();
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  bool bind(std::uint16_t port);
  void close();
  // Asks the kernel for a receive queue of `bytes` (it may grant less).
  void enlargeReceiveQueue(int bytes);
  // The datagrams waiting, up to udpDatagramsPerCall, in one call; none when none is waiting.
  // What was queued to send goes out first: it may lie in the storage this receive reuses.
  std::span<const ReceivedDatagram> receiveWaiting();
  // A datagram for `address`:`port`, sent with the others queued in one call at sendQueued() (or
  // when the queue is full); `data` must stay as it is until then.
  void queue(const std::uint8_t* data, std::size_t size, const sf::IpAddress& address, std::uint16_t port);
  void sendQueued();

private:
  friend class EventLoop;
  struct Socket : sf::UdpSocket {
    using sf::UdpSocket::getHandle;
  };
  int handle() const { return socket.getHandle(); }

  // Storage for one call each way, allocated once: the datagrams a receive takes (each in a slot
  // as large as any datagram; the kernel touches only the bytes it writes), and the sends queued.
  struct Batches;

  Socket socket;
  std::unique_ptr<Batches> batches;
};

}  // namespace ostavin
