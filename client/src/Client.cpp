#include "ostavin/Client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "ostavin/Decoder.h"
#include "ostavin/Frame.h"

namespace ostavin::client {

namespace {

// Enough for the first queued requests; the queue grows only while the server lags.
constexpr std::size_t initialQueue = std::size_t{64} << 10;
// Room for a poll's worth of TCP and UDP events and the few the client adds itself.
constexpr std::size_t eventCapacity = 2 * Client::maxEventsPerPoll + 4;

ByteView bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool resolve(std::string_view host, std::uint16_t port, sockaddr_in& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;  // the server listens on IPv4
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(std::string(host).c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  address.sin_port = htons(port);
  freeaddrinfo(found);
  return true;
}

}  // namespace

Client::Client(ClientSettings settings)
    : settings_(settings),
      incoming_(receiveCapacity),
      outgoing_(initialQueue, settings.maxQueuedBytes),
      datagrams_(datagramArena) {
  events_.reserve(eventCapacity);
}

Client::~Client() { closeSockets(); }

bool Client::connect(std::string_view host, std::uint16_t port) {
  disconnect();
  sockaddr_in address{};
  if (!resolve(host, port, address)) return false;
  tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (tcp_ < 0) return false;
  // Game messages are small and should leave at once rather than wait to be coalesced.
  const int on = 1;
  ::setsockopt(tcp_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  if (!outgoing_.pushRaw(handshake)) {  // a queue limit below 14 bytes
    closeSockets();
    return false;
  }
  keepAliveDue_ = Clock::now() + settings_.keepAliveInterval;
  if (::connect(tcp_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    state_ = ClientState::Handshaking;
  } else if (errno == EINPROGRESS) {
    state_ = ClientState::Connecting;
  } else {
    const int error = errno;
    closeSockets();
    pendingEnd_ = Disconnected{DisconnectReason::ConnectFailed, error};
  }
  return true;
}

void Client::disconnect() {
  closeSockets();
  pendingEnd_.reset();
}

bool Client::finish() {
  if (!canSend()) return false;
  finishing_ = true;
  flush();  // shuts the sending side at once when nothing is queued
  return true;
}

void Client::closeSockets() {
  if (tcp_ >= 0) ::close(tcp_);
  if (udpSocket_ >= 0) ::close(udpSocket_);
  tcp_ = udpSocket_ = -1;
  state_ = ClientState::Idle;
  udp_ = UdpState::Off;
  finishing_ = sendingShut_ = serverClosed_ = false;
  socketError_ = 0;
  peerId_ = 0;
  // Only the indices: the bytes stay intact for the events already handed out.
  incoming_.clear();
  outgoing_.clear();
}

void Client::end(DisconnectReason reason, int systemError) {
  closeSockets();
  events_.push_back(Disconnected{reason, systemError});
}

ClientState Client::state() const {
  if (finishing_ && state_ != ClientState::Idle) return ClientState::Finishing;
  return state_;
}

std::span<const Event> Client::poll() {
  events_.clear();
  incoming_.compact();
  datagramsUsed_ = 0;
  if (pendingEnd_) {
    events_.push_back(*pendingEnd_);
    pendingEnd_.reset();
  }
  if (state_ == ClientState::Connecting) finishConnecting();
  if (state_ == ClientState::Idle || state_ == ClientState::Connecting) return events_;

  flush();
  receiveStream();
  const bool capped = cutMessages();
  if (state_ == ClientState::Idle) return events_;
  receiveDatagrams();
  runTimers(Clock::now());
  flush();

  // Messages that arrived before the close or the error are reported first; when the
  // event limit left some in the buffer, the end waits for the next poll.
  if (!capped) {
    if (socketError_ == ECONNRESET || socketError_ == EPIPE) {
      // A server that closes with our bytes unread resets the connection: still its close.
      end(DisconnectReason::ClosedByServer, socketError_);
    } else if (socketError_ != 0) {
      end(DisconnectReason::SocketError, socketError_);
    } else if (serverClosed_) {
      end(finishing_ ? DisconnectReason::Finished : DisconnectReason::ClosedByServer);
    }
  }
  return events_;
}

void Client::finishConnecting() {
  pollfd watch{tcp_, POLLOUT, 0};
  if (::poll(&watch, 1, 0) <= 0) return;
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(tcp_, SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) {
    end(DisconnectReason::ConnectFailed, error);
    return;
  }
  state_ = ClientState::Handshaking;
}

void Client::flush() {
  if (tcp_ < 0 || state_ == ClientState::Connecting) return;
  while (outgoing_.size() > 0) {
    const ByteView bytes = outgoing_.pending();
    const ssize_t sent = ::send(tcp_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      outgoing_.consume(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else {
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) socketError_ = errno;
      return;
    }
  }
  if (finishing_ && !sendingShut_) {
    ::shutdown(tcp_, SHUT_WR);
    sendingShut_ = true;
  }
}

void Client::receiveStream() {
  while (!serverClosed_ && socketError_ == 0) {
    const std::span<std::uint8_t> room = incoming_.room();
    if (room.empty()) return;  // read the rest once the buffered messages are consumed
    const ssize_t received = ::recv(tcp_, room.data(), room.size(), 0);
    if (received > 0) {
      incoming_.commit(static_cast<std::size_t>(received));
    } else if (received == 0) {
      serverClosed_ = true;
    } else if (errno == EINTR) {
      continue;
    } else {
      if (errno != EAGAIN && errno != EWOULDBLOCK) socketError_ = errno;
      return;
    }
  }
}

bool Client::cutMessages() {
  Frame frame;
  while (state_ != ClientState::Idle) {
    if (events_.size() >= maxEventsPerPoll) return true;
    const CutResult result = incoming_.next(frame);
    if (result == CutResult::Incomplete) return false;
    if (result == CutResult::TooLarge) {
      end(DisconnectReason::ProtocolError);
      return false;
    }
    handleMessage(frame);
  }
  return false;
}

void Client::handleMessage(const Frame& frame) {
  Event event = decodeMessage(frame.type, frame.payload);
  if (state_ == ClientState::Handshaking) {
    // A server of this protocol answers the handshake before anything else.
    if (const auto* connected = std::get_if<Connected>(&event)) {
      peerId_ = connected->peerId;
      state_ = ClientState::Connected;
      events_.push_back(event);
    } else if (std::holds_alternative<ConnectRefused>(event)) {
      events_.push_back(event);
      end(DisconnectReason::Refused);
    } else {
      end(DisconnectReason::ProtocolError);
    }
    return;
  }
  if (std::holds_alternative<Connected>(event) || std::holds_alternative<ConnectRefused>(event)) {
    event = UnknownMessage{Transport::Tcp, frame.type, frame.payload};  // a second answer
  }
  events_.push_back(event);
}

void Client::receiveDatagrams() {
  if (udpSocket_ < 0) return;
  const std::size_t limit = events_.size() + maxEventsPerPoll;
  // Receive only while a datagram of any size fits, so none is ever cut short.
  while (events_.size() < limit && datagrams_.size() - datagramsUsed_ > largestDatagram) {
    std::uint8_t* place = datagrams_.data() + datagramsUsed_;
    const ssize_t received = ::recv(udpSocket_, place, datagrams_.size() - datagramsUsed_, 0);
    if (received < 0) {
      if (errno == EINTR || errno == ECONNREFUSED) continue;  // refusals echo earlier sends
      return;
    }
    datagramsUsed_ += static_cast<std::size_t>(received);
    handleDatagram(ByteView(place, static_cast<std::size_t>(received)));
  }
}

void Client::handleDatagram(ByteView datagram) {
  const Event event = decodeDatagram(datagram);
  if (std::holds_alternative<UdpRegistered>(event)) {
    // The reply echoes the registration with byte 0 changed; anything else is not ours.
    const bool ours = datagram.size() == registration_.size() &&
                      std::equal(datagram.begin() + 1, datagram.end(), registration_.begin() + 1);
    if (ours && udp_ == UdpState::Registering) {
      udp_ = UdpState::Registered;
      events_.push_back(event);
    } else if (!ours) {
      events_.push_back(UnknownMessage{Transport::Udp, datagram[0], datagram});
    }
    return;  // late echoes of earlier attempts are dropped
  }
  events_.push_back(event);
}

void Client::runTimers(Clock::time_point now) {
  if (!finishing_ && now >= keepAliveDue_) {
    outgoing_.push(type::keepAlive, {});
    keepAliveDue_ = now + settings_.keepAliveInterval;
  }
  if (udp_ == UdpState::Registering && now >= udpRetryDue_) {
    if (udpAttemptsLeft_ > 0) {
      sendRegistration();
    } else {
      udp_ = UdpState::Unavailable;
      ::close(udpSocket_);
      udpSocket_ = -1;
      events_.push_back(UdpUnavailable{});
    }
  }
}

bool Client::wantsToWrite() const {
  return state_ == ClientState::Connecting || (tcp_ >= 0 && outgoing_.size() > 0);
}

std::chrono::milliseconds Client::timeUntilDue() const {
  // Keep-alives stop once finish() is called; only a UDP retry may still be due then.
  const bool keepingAlive = !finishing_;
  const bool retrying = udp_ == UdpState::Registering;
  if (state_ == ClientState::Idle || (!keepingAlive && !retrying)) return std::chrono::milliseconds::max();
  Clock::time_point due = keepingAlive ? keepAliveDue_ : udpRetryDue_;
  if (retrying && udpRetryDue_ < due) due = udpRetryDue_;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

bool Client::canSend() const { return state_ != ClientState::Idle && !finishing_; }

bool Client::queueRequest(std::initializer_list<ByteView> parts) {
  if (!canSend()) return false;
  std::size_t payloadSize = 0;
  for (const ByteView part : parts) payloadSize += part.size();
  if (headerLength(payloadSize) + payloadSize > largestOutgoingFramed) return false;
  return outgoing_.push(type::request, parts);
}

bool Client::setName(std::string_view name) {
  const std::uint8_t code = static_cast<std::uint8_t>(RequestCode::SetName);
  return queueRequest({ByteView(&code, 1), bytesOf(name)});
}

bool Client::joinChannel(std::string_view channelName, ChannelFlags flags) {
  const std::uint8_t head[2] = {static_cast<std::uint8_t>(RequestCode::JoinChannel), flags.bits()};
  return queueRequest({ByteView(head), bytesOf(channelName)});
}

bool Client::leaveChannel(ChannelId channel) {
  std::uint8_t payload[3] = {static_cast<std::uint8_t>(RequestCode::LeaveChannel)};
  writeU16(payload + 1, channel);
  return queueRequest({ByteView(payload)});
}

bool Client::requestChannelList() {
  const std::uint8_t code = static_cast<std::uint8_t>(RequestCode::ChannelList);
  return queueRequest({ByteView(&code, 1)});
}

bool Client::sendChannelMessage(ChannelId channel, std::uint8_t tag, ByteView data, std::uint8_t lowBits) {
  std::uint8_t head[3] = {tag};
  writeU16(head + 1, channel);
  const std::size_t payloadSize = sizeof head + data.size();
  if (!canSend() || headerLength(payloadSize) + payloadSize > largestOutgoingFramed) return false;
  return outgoing_.push(static_cast<std::uint8_t>(type::channelMessage | (lowBits & 0x0F)), {ByteView(head), data});
}

bool Client::sendChannelMessage(ChannelId channel, std::uint8_t tag, std::string_view text, std::uint8_t lowBits) {
  return sendChannelMessage(channel, tag, bytesOf(text), lowBits);
}

bool Client::sendPeerMessage(ChannelId channel, PeerId target, std::uint8_t tag, ByteView data,
                             std::uint8_t lowBits) {
  std::uint8_t head[5] = {tag};
  writeU16(head + 1, channel);
  writeU16(head + 3, target);
  const std::size_t payloadSize = sizeof head + data.size();
  if (!canSend() || headerLength(payloadSize) + payloadSize > largestOutgoingFramed) return false;
  return outgoing_.push(static_cast<std::uint8_t>(type::peerMessage | (lowBits & 0x0F)), {ByteView(head), data});
}

bool Client::sendPeerMessage(ChannelId channel, PeerId target, std::uint8_t tag, std::string_view text,
                             std::uint8_t lowBits) {
  return sendPeerMessage(channel, target, tag, bytesOf(text), lowBits);
}

bool Client::sendKeepAlive() { return canSend() && outgoing_.push(type::keepAlive, {}); }

bool Client::sendMessage(std::uint8_t typeByte, ByteView payload) {
  if (!canSend() || headerLength(payload.size()) + payload.size() > largestOutgoingFramed) return false;
  return outgoing_.push(typeByte, {payload});
}

bool Client::sendRaw(ByteView bytes) { return canSend() && outgoing_.pushRaw(bytes); }

bool Client::registerUdp() {
  if (state_ != ClientState::Connected || finishing_) return false;
  if (udp_ == UdpState::Registering || udp_ == UdpState::Registered) return true;
  // The server accepts datagrams only from the address of the TCP connection: send from it.
  sockaddr_in local{};
  sockaddr_in server{};
  socklen_t length = sizeof local;
  if (::getsockname(tcp_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  length = sizeof server;
  if (::getpeername(tcp_, reinterpret_cast<sockaddr*>(&server), &length) != 0) return false;
  local.sin_port = 0;
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (udp < 0) return false;
  // Connected: the kernel then delivers only the server's datagrams to this socket.
  if (::bind(udp, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(udp, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    ::close(udp);
    return false;
  }
  udpSocket_ = udp;
  udp_ = UdpState::Registering;
  udpAttemptsLeft_ = settings_.udpAttempts;
  // A token of our own after the ID tells our reply from anything else on the port.
  const auto token = static_cast<std::uint32_t>(Clock::now().time_since_epoch().count() ^ (udp * 2654435761u));
  registration_ = {type::udpRegistration, 0, 0, static_cast<std::uint8_t>(token), static_cast<std::uint8_t>(token >> 8),
                   static_cast<std::uint8_t>(token >> 16), static_cast<std::uint8_t>(token >> 24)};
  writeU16(registration_.data() + 1, peerId_);
  sendRegistration();
  return true;
}

void Client::sendRegistration() {
  --udpAttemptsLeft_;
  udpRetryDue_ = Clock::now() + settings_.udpRetryInterval;
  ::send(udpSocket_, registration_.data(), registration_.size(), 0);  // a loss is retried
}

bool Client::sendDatagramParts(ByteView head, ByteView data) {
  if (udp_ != UdpState::Registered || head.size() + data.size() > largestDatagram) return false;
  // Gathered from both parts: no copy into a datagram buffer.
  iovec parts[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                    {const_cast<std::uint8_t*>(data.data()), data.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = data.empty() ? 1 : 2;
  const ssize_t sent = ::sendmsg(udpSocket_, &message, 0);
  return sent == static_cast<ssize_t>(head.size() + data.size());
}

bool Client::sendChannelDatagram(ChannelId channel, std::uint8_t tag, ByteView data, std::uint8_t lowBits) {
  std::uint8_t head[6] = {static_cast<std::uint8_t>(type::channelMessage | (lowBits & 0x0F))};
  writeU16(head + 1, peerId_);
  head[3] = tag;
  writeU16(head + 4, channel);
  return sendDatagramParts(ByteView(head), data);
}

bool Client::sendPeerDatagram(ChannelId channel, PeerId target, std::uint8_t tag, ByteView data,
                              std::uint8_t lowBits) {
  std::uint8_t head[8] = {static_cast<std::uint8_t>(type::peerMessage | (lowBits & 0x0F))};
  writeU16(head + 1, peerId_);
  head[3] = tag;
  writeU16(head + 4, channel);
  writeU16(head + 6, target);
  return sendDatagramParts(ByteView(head), data);
}

}  // namespace ostavin::client
