/*
 * Batches UDP traffic through the Linux recvmmsg and sendmmsg calls on the descriptor of an SFML
 * socket. One Batches block, built once, holds the receive slots, whose iovecs all point into one
 * buffer, and the send headers, which point at bytes the caller owns. receiveWaiting flushes the
 * send queue before it reuses the slots, because queued sends may point into them. queue fills
 * send headers until udpSendsPerCall are waiting, then flushes them.
 */
#include "net/DatagramSocket.h"

#include <array>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ostavin {

namespace {

sockaddr_in socketAddress(const sf::IpAddress& address, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(address.toInteger());
  return to;
}

}  // namespace

struct DatagramSocket::Batches {
  // Each iovec is fixed here to its own udpBufferSize slice of slots, so slot i always lands in
  // the same bytes; only the source address fields need setting again on each receive.
  Batches() : slots(new std::uint8_t[udpDatagramsPerCall * udpBufferSize]) {
    for (std::size_t i = 0; i < udpDatagramsPerCall; ++i) {
      slotParts[i] = {slots.get() + i * udpBufferSize, udpBufferSize};
      received[i].msg_hdr.msg_iov = &slotParts[i];
      received[i].msg_hdr.msg_iovlen = 1;
    }
  }

  std::unique_ptr<std::uint8_t[]> slots;  // udpDatagramsPerCall datagrams of udpBufferSize
  std::array<iovec, udpDatagramsPerCall> slotParts{};
  std::array<sockaddr_in, udpDatagramsPerCall> sources{};
  std::array<mmsghdr, udpDatagramsPerCall> received{};
  std::array<ReceivedDatagram, udpDatagramsPerCall> taken{};

  std::array<iovec, udpSendsPerCall> sendParts{};
  std::array<sockaddr_in, udpSendsPerCall> destinations{};
  std::array<mmsghdr, udpSendsPerCall> sends{};
  std::size_t queued = 0;
};

DatagramSocket::DatagramSocket() : batches(std::make_unique<Batches>()) {}

DatagramSocket::~DatagramSocket() = default;

bool DatagramSocket::bind(std::uint16_t port) { return socket.bind(port, sf::IpAddress::Any) == sf::Socket::Done; }

void DatagramSocket::close() { socket.unbind(); }

void DatagramSocket::enlargeReceiveQueue(int bytes) {
  ::setsockopt(handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

std::span<const ReceivedDatagram> DatagramSocket::receiveWaiting() {
  sendQueued();
  Batches& b = *batches;
  for (std::size_t i = 0; i < udpDatagramsPerCall; ++i) {
    // msg_namelen is reset on every call because the kernel overwrites it with the length of the
    // address it stored.
    b.received[i].msg_hdr.msg_name = &b.sources[i];
    b.received[i].msg_hdr.msg_namelen = sizeof b.sources[i];
  }
  // With MSG_DONTWAIT the call returns -1 at once when nothing is waiting, so an empty span comes
  // back instead of a wait.
  const int count = ::recvmmsg(handle(), b.received.data(), udpDatagramsPerCall, MSG_DONTWAIT, nullptr);
  if (count <= 0)
    return {};
  // msg_len is the length the kernel wrote into slot i; the source address and port are turned
  // from network order to host order.
  for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i)
    b.taken[i] = {static_cast<std::uint8_t*>(b.slotParts[i].iov_base), b.received[i].msg_len,
                  sf::IpAddress(ntohl(b.sources[i].sin_addr.s_addr)), ntohs(b.sources[i].sin_port)};
  return {b.taken.data(), static_cast<std::size_t>(count)};
}

void DatagramSocket::queue(const std::uint8_t* data, std::size_t size, const sf::IpAddress& address,
                           std::uint16_t port) {
  Batches& b = *batches;
  // Flushing a full batch first keeps the index taken below under udpSendsPerCall.
  if (b.queued == udpSendsPerCall)
    sendQueued();
  const std::size_t i = b.queued++;
  // The const_cast is needed only because iovec holds a non-const pointer; sendmmsg only reads
  // these bytes.
  b.sendParts[i] = {const_cast<std::uint8_t*>(data), size};
  b.destinations[i] = socketAddress(address, port);
  msghdr& message = b.sends[i].msg_hdr;
  message.msg_name = &b.destinations[i];
  message.msg_namelen = sizeof b.destinations[i];
  message.msg_iov = &b.sendParts[i];
  message.msg_iovlen = 1;
}

// A datagram the kernel refuses is lost, as any datagram may be; the call goes on with the next.
void DatagramSocket::sendQueued() {
  Batches& b = *batches;
  for (std::size_t done = 0; done < b.queued;) {
    const int sent = ::sendmmsg(handle(), b.sends.data() + done, static_cast<unsigned>(b.queued - done),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    // When a call sends nothing, the one datagram at done is skipped, so the loop always ends. For
    // example, with 5 queued, sendmmsg takes 2, then fails once, so done goes 2, 3, and the last
    // two go out in one further call.
    done += sent > 0 ? static_cast<std::size_t>(sent) : 1;
  }
  b.queued = 0;
}

}  // namespace ostavin
