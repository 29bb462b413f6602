#include "ostavin/UdpRegistration.h"

#include <algorithm>

#include "Socket.h"

namespace ostavin::client {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other)
    reset(std::exchange(other.fd, -1));
  return *this;
}

void Descriptor::reset(int next) {
  if (fd >= 0)
    socket::close(fd);
  fd = next;
}

std::optional<UdpRegistration::Clock::time_point> UdpRegistration::due() const {
  return state_ == State::Registering ? std::optional(retryDue_) : std::nullopt;
}

bool UdpRegistration::start(int tcp, PeerId peer, const SessionKey* key, int attempts,
                            std::chrono::milliseconds retryInterval, Clock::time_point now) {
  sockaddr_in local{};
  sockaddr_in server{};
  if (!socket::localAddress(tcp, local) || !socket::peerAddress(tcp, server))
    return false;
  local.sin_port = 0;
  Descriptor udp;
  udp.reset(socket::openDatagram());
  if (udp.fd < 0)
    return false;
  // Connected: the kernel then delivers only the server's datagrams to this socket.
  if (socket::bind(udp.fd, local) != 0 || socket::connect(udp.fd, server) != 0) {
    return false;
  }
  socket_ = std::move(udp);
  state_ = State::Registering;
  attemptsLeft_ = attempts;
  retryInterval_ = retryInterval;
  // The token tells this registration's reply from anything else on the port.
  registration_[0] = wire::type::udpRegistration;
  wire::writeU16(registration_.data() + 1, number(peer));
  std::size_t size = wire::registrationMinimum;
  if (key != nullptr) {
    std::copy(key->begin(), key->end(), registration_.begin() + static_cast<std::ptrdiff_t>(size));
    size += sessionKeySize;
  }
  const auto token = static_cast<std::uint32_t>(Clock::now().time_since_epoch().count() ^ (socket_.fd * 2654435761u));
  wire::writeU32(registration_.data() + size, token);
  size_ = size + tokenSize;
  sendRegistration(now);
  return true;
}

void UdpRegistration::sendRegistration(Clock::time_point now) {
  --attemptsLeft_;
  retryDue_ = now + retryInterval_;
  socket::send(socket_.fd, registration_.data(), size_);  // a loss is retried
}

bool UdpRegistration::retry(Clock::time_point now) {
  if (state_ != State::Registering || now < retryDue_)
    return false;
  if (attemptsLeft_ > 0) {
    sendRegistration(now);
    return false;
  }
  state_ = State::Unavailable;
  socket_.reset();
  return true;
}

// The reply echoes the registration with byte 0 changed; anything else is not ours.
UdpRegistration::Reply UdpRegistration::takeReply(ByteView datagram) {
  const bool ours =
      datagram.size() == size_ && std::equal(datagram.begin() + 1, datagram.end(), registration_.begin() + 1);
  if (!ours)
    return Reply::NotOurs;
  if (state_ != State::Registering)
    return Reply::Again;  // a late echo of an earlier attempt
  state_ = State::Registered;
  return Reply::First;
}

bool UdpRegistration::send(ByteView head, ByteView data) {
  // Gathered from both parts: no copy into a datagram buffer.
  const std::ptrdiff_t sent = socket::sendParts(socket_.fd, head.data(), head.size(), data.data(), data.size());
  return sent == static_cast<std::ptrdiff_t>(head.size() + data.size());
}

void UdpRegistration::close() {
  socket_.reset();
  state_ = State::Off;
}

}  // namespace ostavin::client
