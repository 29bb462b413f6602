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
#include "ostavin/Wire.h"

namespace ostavin::client {

namespace {

// Enough for the first queued requests; the queue grows only while the server lags.
constexpr std::size_t initialQueue = std::size_t{64} << 10;
// Room for a poll's worth of TCP and UDP events and the few the client adds itself.
constexpr std::size_t eventCapacity = 2 * Client::maxEventsPerPoll + 4;

ByteView bytesOf(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

bool resolve(std::string_view host, std::uint16_t port, sockaddr_in& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;  // the server listens on IPv4
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(std::string(host).c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    return false;
  address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  address.sin_port = htons(port);
  freeaddrinfo(found);
  return true;
}

}  // namespace

Client::Client(ClientSettings settings)
    : settings_(settings), incoming_(receiveCapacity), outgoing_(initialQueue, settings.maxQueuedBytes),
      datagrams_(datagramArena) {
  events_.reserve(eventCapacity);
  pendingEnds_.reserve(2);
}

Client::~Client() = default;

Client::Descriptor& Client::Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other)
    reset(std::exchange(other.fd, -1));
  return *this;
}

void Client::Descriptor::reset(int next) {
  if (fd >= 0)
    ::close(fd);
  fd = next;
}

const char* toString(Result result) {
  switch (result) {
  case Result::Ok:
    return "ok";
  case Result::NotConnected:
    return "not connected";
  case Result::AlreadyConnected:
    return "already connected";
  case Result::Finishing:
    return "finishing";
  case Result::TooLarge:
    return "too large";
  case Result::QueueFull:
    return "queue full";
  case Result::UdpNotRegistered:
    return "UDP not registered";
  case Result::UnknownHost:
    return "unknown host";
  case Result::SystemError:
    return "system error";
  }
  return "unknown";
}

const RosterMember* ChannelRoster::member(PeerId peer) const {
  const auto found =
      std::find_if(members.begin(), members.end(), [&](const RosterMember& m) { return m.peerId == peer; });
  return found == members.end() ? nullptr : &*found;
}

const RosterMember* ChannelRoster::member(std::string_view memberName) const {
  const auto found =
      std::find_if(members.begin(), members.end(), [&](const RosterMember& m) { return m.name == memberName; });
  return found == members.end() ? nullptr : &*found;
}

Result Client::connect(std::string_view host, std::uint16_t port) {
  if (state_ != ClientState::Idle)
    return Result::AlreadyConnected;
  sockaddr_in address{};
  if (!resolve(host, port, address))
    return Result::UnknownHost;
  tcp_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (tcp_.fd < 0)
    return Result::SystemError;
  // Game messages are small and should leave at once rather than wait to be coalesced.
  const int on = 1;
  ::setsockopt(tcp_.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  if (!outgoing_.pushRaw(wire::handshake)) {  // a queue limit below 14 bytes
    closeSockets();
    return Result::QueueFull;
  }
  const Clock::time_point now = Clock::now();
  keepAliveDue_ = now + settings_.keepAliveInterval;
  lastReceived_ = now;
  if (::connect(tcp_.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    state_ = ClientState::Handshaking;
    stageDeadline_ = now + settings_.handshakeTimeout;
  } else if (errno == EINPROGRESS) {
    state_ = ClientState::Connecting;
    stageDeadline_ = now + settings_.connectTimeout;
  } else {
    const int error = errno;
    closeSockets();
    pendingEnds_.push_back(Disconnected{
        error == ECONNREFUSED ? DisconnectReason::ConnectionRefused : DisconnectReason::ConnectFailed, error});
  }
  return Result::Ok;
}

void Client::disconnect() {
  if (state_ == ClientState::Idle)
    return;
  closeSockets();
  pendingEnds_.push_back(Disconnected{DisconnectReason::Disconnected, 0});
}

Result Client::finish() {
  const Result result = sendable();
  if (result != Result::Ok)
    return result;
  finishing_ = true;
  flush();  // shuts the sending side at once when nothing is queued
  return Result::Ok;
}

void Client::closeSockets() {
  tcp_.reset();
  udpSocket_.reset();
  state_ = ClientState::Idle;
  udp_ = UdpState::Off;
  finishing_ = sendingShut_ = serverClosed_ = false;
  socketError_ = 0;
  peerId_ = PeerId{};
  name_.clear();
  rosters_.clear();
  // Only the indices: the bytes stay intact for the events already handed out.
  incoming_.clear();
  outgoing_.clear();
}

void Client::end(DisconnectReason reason, int systemError) {
  closeSockets();
  events_.push_back(Disconnected{reason, systemError});
}

ClientState Client::state() const {
  if (finishing_ && state_ != ClientState::Idle)
    return ClientState::Finishing;
  return state_;
}

std::span<const Event> Client::poll() {
  events_.clear();
  incoming_.compact();
  datagramsUsed_ = 0;
  for (const Disconnected& end : pendingEnds_)
    events_.push_back(end);
  pendingEnds_.clear();
  const Clock::time_point now = Clock::now();
  if (state_ == ClientState::Connecting)
    finishConnecting(now);
  if (state_ == ClientState::Idle || state_ == ClientState::Connecting)
    return events_;

  flush();
  receiveStream();
  const bool capped = cutMessages();
  if (state_ == ClientState::Idle)
    return events_;
  receiveDatagrams();
  runTimers(now);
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
    } else {
      checkTimeOuts(now);
    }
  }
  return events_;
}

bool Client::checkTimeOuts(Clock::time_point now) {
  using std::chrono::milliseconds;
  if (state_ == ClientState::Handshaking && settings_.handshakeTimeout > milliseconds(0) && now >= stageDeadline_) {
    end(DisconnectReason::HandshakeTimedOut);
    return true;
  }
  if (state_ == ClientState::Connected && settings_.serverSilenceTimeout > milliseconds(0) &&
      now >= lastReceived_ + settings_.serverSilenceTimeout) {
    end(DisconnectReason::ServerSilent);
    return true;
  }
  return false;
}

void Client::finishConnecting(Clock::time_point now) {
  pollfd watch{tcp_.fd, POLLOUT, 0};
  if (::poll(&watch, 1, 0) <= 0) {
    if (settings_.connectTimeout > std::chrono::milliseconds(0) && now >= stageDeadline_) {
      end(DisconnectReason::ConnectTimedOut, ETIMEDOUT);
    }
    return;
  }
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(tcp_.fd, SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) {
    end(error == ECONNREFUSED ? DisconnectReason::ConnectionRefused : DisconnectReason::ConnectFailed, error);
    return;
  }
  state_ = ClientState::Handshaking;
  stageDeadline_ = now + settings_.handshakeTimeout;
  lastReceived_ = now;
}

void Client::flush() {
  if (tcp_.fd < 0 || state_ == ClientState::Connecting)
    return;
  while (outgoing_.size() > 0) {
    const ByteView bytes = outgoing_.pending();
    const ssize_t sent = ::send(tcp_.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      outgoing_.consume(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else {
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        socketError_ = errno;
      return;
    }
  }
  if (finishing_ && !sendingShut_) {
    ::shutdown(tcp_.fd, SHUT_WR);
    sendingShut_ = true;
  }
}

void Client::keepAlive() {
  if (state_ != ClientState::Handshaking && state_ != ClientState::Connected)
    return;
  const Clock::time_point now = Clock::now();
  if (!finishing_ && now >= keepAliveDue_) {
    outgoing_.push(wire::type::keepAlive, {});
    keepAliveDue_ = now + settings_.keepAliveInterval;
  }
  flush();
}

void Client::receiveStream() {
  while (!serverClosed_ && socketError_ == 0) {
    const std::span<std::uint8_t> room = incoming_.room();
    if (room.empty())
      return;  // read the rest once the buffered messages are consumed
    const ssize_t received = ::recv(tcp_.fd, room.data(), room.size(), 0);
    if (received > 0) {
      incoming_.commit(static_cast<std::size_t>(received));
      lastReceived_ = Clock::now();
    } else if (received == 0) {
      serverClosed_ = true;
    } else if (errno == EINTR) {
      continue;
    } else {
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        socketError_ = errno;
      return;
    }
  }
}

bool Client::cutMessages() {
  Frame frame;
  while (state_ != ClientState::Idle) {
    if (events_.size() >= maxEventsPerPoll)
      return true;
    const CutResult result = incoming_.next(frame);
    if (result == CutResult::Incomplete)
      return false;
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
  followRoster(event);
  events_.push_back(event);
}

ChannelRoster* Client::rosterOf(ChannelId id) {
  const auto found = std::find_if(rosters_.begin(), rosters_.end(), [&](const ChannelRoster& r) { return r.id == id; });
  return found == rosters_.end() ? nullptr : &*found;
}

const ChannelRoster* Client::channel(ChannelId id) const { return const_cast<Client*>(this)->rosterOf(id); }

// Follows the server's own bookkeeping: members in join order, the master byte of join
// responses and MemberUpdates, and on a master's leave the longest-standing member takes over.
void Client::followRoster(Event& event) {
  if (const auto* set = std::get_if<NameSet>(&event)) {
    name_ = set->name;
    for (ChannelRoster& roster : rosters_) {
      for (RosterMember& member : roster.members) {
        if (member.peerId == peerId_)
          member.name = name_;
      }
    }
  } else if (const auto* joined = std::get_if<ChannelJoined>(&event)) {
    std::erase_if(rosters_, [&](const ChannelRoster& r) { return r.id == joined->channelId; });
    ChannelRoster& roster = rosters_.emplace_back();
    roster.id = joined->channelId;
    roster.name = joined->channelName;
    if (joined->created)
      roster.master = peerId_;
    for (const Member& member : joined->members) {
      roster.members.push_back({member.peerId, std::string(member.name)});
      if (member.master)
        roster.master = member.peerId;
    }
    roster.members.push_back({peerId_, name_});
  } else if (const auto* left = std::get_if<ChannelLeft>(&event)) {
    std::erase_if(rosters_, [&](const ChannelRoster& r) { return r.id == left->channelId; });
  } else if (auto* update = std::get_if<MemberUpdate>(&event)) {
    ChannelRoster* roster = rosterOf(update->channelId);
    if (roster == nullptr)
      return;
    const auto found = std::find_if(roster->members.begin(), roster->members.end(),
                                    [&](const RosterMember& m) { return m.peerId == update->peerId; });
    update->joined = found == roster->members.end();
    if (update->joined) {
      roster->members.push_back({update->peerId, std::string(update->name)});
    } else {
      found->name = update->name;
    }
    if (update->master)
      roster->master = update->peerId;
  } else if (const auto* gone = std::get_if<MemberLeft>(&event)) {
    ChannelRoster* roster = rosterOf(gone->channelId);
    if (roster == nullptr)
      return;
    std::erase_if(roster->members, [&](const RosterMember& m) { return m.peerId == gone->peerId; });
    if (roster->master == gone->peerId && !roster->members.empty())
      roster->master = roster->members.front().peerId;
  }
}

void Client::receiveDatagrams() {
  if (udpSocket_.fd < 0)
    return;
  const std::size_t limit = events_.size() + maxEventsPerPoll;
  // Receive only while a datagram of any size fits, so none is ever cut short.
  while (events_.size() < limit && datagrams_.size() - datagramsUsed_ > largestDatagram) {
    std::uint8_t* place = datagrams_.data() + datagramsUsed_;
    const ssize_t received = ::recv(udpSocket_.fd, place, datagrams_.size() - datagramsUsed_, 0);
    if (received < 0) {
      if (errno == EINTR || errno == ECONNREFUSED)
        continue;  // refusals echo earlier sends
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
    outgoing_.push(wire::type::keepAlive, {});
    keepAliveDue_ = now + settings_.keepAliveInterval;
  }
  if (udp_ == UdpState::Registering && now >= udpRetryDue_) {
    if (udpAttemptsLeft_ > 0) {
      sendRegistration();
    } else {
      udp_ = UdpState::Unavailable;
      udpSocket_.reset();
      events_.push_back(UdpUnavailable{});
    }
  }
}

bool Client::wantsToWrite() const {
  return state_ == ClientState::Connecting || (tcp_.fd >= 0 && outgoing_.size() > 0);
}

std::chrono::milliseconds Client::timeUntilDue() const {
  using std::chrono::milliseconds;
  if (state_ == ClientState::Idle)
    return milliseconds::max();
  std::optional<Clock::time_point> due;
  const auto consider = [&](Clock::time_point at) { due = due ? std::min(*due, at) : at; };
  if (state_ == ClientState::Connecting) {
    if (settings_.connectTimeout > milliseconds(0))
      consider(stageDeadline_);
  } else {
    // Keep-alives stop once finish() is called.
    if (!finishing_)
      consider(keepAliveDue_);
    if (state_ == ClientState::Handshaking && settings_.handshakeTimeout > milliseconds(0))
      consider(stageDeadline_);
    if (state_ == ClientState::Connected && settings_.serverSilenceTimeout > milliseconds(0)) {
      consider(lastReceived_ + settings_.serverSilenceTimeout);
    }
    if (udp_ == UdpState::Registering)
      consider(udpRetryDue_);
  }
  if (!due)
    return milliseconds::max();
  const auto left = std::chrono::ceil<milliseconds>(*due - Clock::now());
  return left.count() > 0 ? left : milliseconds(0);
}

Result Client::sendable() const {
  if (state_ == ClientState::Idle)
    return Result::NotConnected;
  if (finishing_)
    return Result::Finishing;
  return Result::Ok;
}

Result Client::queue(std::uint8_t typeByte, std::initializer_list<ByteView> parts) {
  const Result result = sendable();
  if (result != Result::Ok)
    return result;
  std::size_t payloadSize = 0;
  for (const ByteView part : parts)
    payloadSize += part.size();
  if (payloadSize > largestOutgoingFramed ||
      wire::headerLength(static_cast<std::uint32_t>(payloadSize)) + payloadSize > largestOutgoingFramed) {
    return Result::TooLarge;
  }
  return outgoing_.push(typeByte, parts) ? Result::Ok : Result::QueueFull;
}

Result Client::setName(std::string_view name) {
  const auto code = static_cast<std::uint8_t>(RequestCode::SetName);
  return queue(wire::type::request, {ByteView(&code, 1), bytesOf(name)});
}

Result Client::joinChannel(std::string_view channelName, ChannelFlags flags) {
  const std::uint8_t head[2] = {static_cast<std::uint8_t>(RequestCode::JoinChannel), flags.bits()};
  return queue(wire::type::request, {ByteView(head), bytesOf(channelName)});
}

Result Client::leaveChannel(ChannelId channel) {
  std::uint8_t payload[3] = {static_cast<std::uint8_t>(RequestCode::LeaveChannel)};
  wire::writeU16(payload + 1, number(channel));
  return queue(wire::type::request, {ByteView(payload)});
}

Result Client::requestChannelList() {
  const auto code = static_cast<std::uint8_t>(RequestCode::ChannelList);
  return queue(wire::type::request, {ByteView(&code, 1)});
}

Result Client::sendChannelMessage(ChannelId channel, Tag tag, ByteView data, std::uint8_t lowBits) {
  std::uint8_t head[3] = {number(tag)};
  wire::writeU16(head + 1, number(channel));
  return queue(static_cast<std::uint8_t>(wire::type::channelMessage | (lowBits & 0x0F)), {ByteView(head), data});
}

Result Client::sendChannelMessage(ChannelId channel, Tag tag, std::string_view text, std::uint8_t lowBits) {
  return sendChannelMessage(channel, tag, bytesOf(text), lowBits);
}

Result Client::sendPeerMessage(ChannelId channel, PeerId target, Tag tag, ByteView data, std::uint8_t lowBits) {
  std::uint8_t head[5] = {number(tag)};
  wire::writeU16(head + 1, number(channel));
  wire::writeU16(head + 3, number(target));
  return queue(static_cast<std::uint8_t>(wire::type::peerMessage | (lowBits & 0x0F)), {ByteView(head), data});
}

Result Client::sendPeerMessage(ChannelId channel, PeerId target, Tag tag, std::string_view text, std::uint8_t lowBits) {
  return sendPeerMessage(channel, target, tag, bytesOf(text), lowBits);
}

Result Client::sendKeepAlive() { return queue(wire::type::keepAlive, {}); }

Result Client::sendMessage(std::uint8_t typeByte, ByteView payload) { return queue(typeByte, {payload}); }

Result Client::sendRaw(ByteView bytes) {
  const Result result = sendable();
  if (result != Result::Ok)
    return result;
  return outgoing_.pushRaw(bytes) ? Result::Ok : Result::QueueFull;
}

Result Client::registerUdp() {
  if (state_ != ClientState::Connected)
    return Result::NotConnected;
  if (finishing_)
    return Result::Finishing;
  if (udp_ == UdpState::Registering || udp_ == UdpState::Registered)
    return Result::Ok;
  // The server accepts datagrams only from the address of the TCP connection: send from it.
  sockaddr_in local{};
  sockaddr_in server{};
  socklen_t length = sizeof local;
  if (::getsockname(tcp_.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return Result::SystemError;
  length = sizeof server;
  if (::getpeername(tcp_.fd, reinterpret_cast<sockaddr*>(&server), &length) != 0)
    return Result::SystemError;
  local.sin_port = 0;
  Descriptor udp;
  udp.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (udp.fd < 0)
    return Result::SystemError;
  // Connected: the kernel then delivers only the server's datagrams to this socket.
  if (::bind(udp.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(udp.fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    return Result::SystemError;
  }
  udpSocket_ = std::move(udp);
  udp_ = UdpState::Registering;
  udpAttemptsLeft_ = settings_.udpAttempts;
  // A token of our own after the ID tells our reply from anything else on the port.
  const auto token =
      static_cast<std::uint32_t>(Clock::now().time_since_epoch().count() ^ (udpSocket_.fd * 2654435761u));
  registration_ = {wire::type::udpRegistration,
                   0,
                   0,
                   static_cast<std::uint8_t>(token),
                   static_cast<std::uint8_t>(token >> 8),
                   static_cast<std::uint8_t>(token >> 16),
                   static_cast<std::uint8_t>(token >> 24)};
  wire::writeU16(registration_.data() + 1, number(peerId_));
  sendRegistration();
  return Result::Ok;
}

void Client::sendRegistration() {
  --udpAttemptsLeft_;
  udpRetryDue_ = Clock::now() + settings_.udpRetryInterval;
  ::send(udpSocket_.fd, registration_.data(), registration_.size(), 0);  // a loss is retried
}

Result Client::sendDatagramParts(ByteView head, ByteView data) {
  if (state_ == ClientState::Idle)
    return Result::NotConnected;
  if (udp_ != UdpState::Registered)
    return Result::UdpNotRegistered;
  if (head.size() + data.size() > largestDatagram)
    return Result::TooLarge;
  // Gathered from both parts: no copy into a datagram buffer.
  iovec parts[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                    {const_cast<std::uint8_t*>(data.data()), data.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = data.empty() ? 1 : 2;
  const ssize_t sent = ::sendmsg(udpSocket_.fd, &message, 0);
  return sent == static_cast<ssize_t>(head.size() + data.size()) ? Result::Ok : Result::SystemError;
}

Result Client::sendChannelDatagram(ChannelId channel, Tag tag, ByteView data, std::uint8_t lowBits) {
  std::uint8_t head[wire::channelDatagramMinimum] = {
      static_cast<std::uint8_t>(wire::type::channelMessage | (lowBits & 0x0F))};
  wire::writeU16(head + 1, number(peerId_));
  head[3] = number(tag);
  wire::writeU16(head + 4, number(channel));
  return sendDatagramParts(ByteView(head), data);
}

Result Client::sendPeerDatagram(ChannelId channel, PeerId target, Tag tag, ByteView data, std::uint8_t lowBits) {
  std::uint8_t head[wire::peerDatagramMinimum] = {
      static_cast<std::uint8_t>(wire::type::peerMessage | (lowBits & 0x0F))};
  wire::writeU16(head + 1, number(peerId_));
  head[3] = number(tag);
  wire::writeU16(head + 4, number(channel));
  wire::writeU16(head + 6, number(target));
  return sendDatagramParts(ByteView(head), data);
}

}  // namespace ostavin::client
