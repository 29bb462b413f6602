#include "ostavin/Client.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "ostavin/Decoder.h"
#include "ostavin/Frame.h"
#include "ostavin/Wire.h"
#include "Socket.h"

namespace ostavin::client {

namespace {

// Enough for the first queued requests; the queue grows only while the server lags.
constexpr std::size_t initialQueue = std::size_t{64} << 10;
// Room for a poll's worth of TCP and UDP events, a MasterChanged behind each TCP one at most, and
// the few the client adds itself (an end, Reconnecting, SessionLost or Resumed, and the ChannelLeft
// of each channel gone meanwhile).
constexpr std::size_t eventCapacity = 3 * Client::maxEventsPerPoll + 8;
// Channels a session is restated in, reserved once; a peer may be in more (the vector grows).
constexpr std::size_t usualChannels = 32;

ByteView bytesOf(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// An end without a word from the server.
Disconnected ended(DisconnectReason reason, int systemError) { return Disconnected{reason, systemError, {}, {}}; }

// What a reason the server gave means for the session behind the connection.
enum class AfterClose { Resume, StartAgain, Stop };

AfterClose afterClose(ServerReason reason) {
  switch (reason) {
  case ServerReason::TakenOver:        // another connection holds the key
  case ServerReason::MessageTooLarge:  // this client's own fault, which it would repeat
  case ServerReason::ProtocolError:
    return AfterClose::Stop;
  case ServerReason::SlowReceiver:  // kicks are not graced: the session is gone
  case ServerReason::ShuttingDown:
  case ServerReason::NoSuchSession:
    return AfterClose::StartAgain;
  default:  // none given, timed out (graced), or a reason a later server added
    return AfterClose::Resume;
  }
}

// Ends the game did not ask for, which reconnection may repair.
bool linkLost(DisconnectReason reason) {
  return reason == DisconnectReason::ClosedByServer || reason == DisconnectReason::ServerSilent ||
         reason == DisconnectReason::SocketError;
}

}  // namespace

Client::Client(ClientSettings settings)
    : settings_(settings), revision_(settings.revision), stream_(receiveCapacity, initialQueue, settings.maxQueuedBytes), datagrams_(datagramArena) {
  events_.reserve(eventCapacity);
  pendingEnds_.reserve(2);
  closingText_.reserve(longestServerText);
  name_.reserve(wire::longestName);  // Resumed hands out a view of it
  unrestated_.reserve(usualChannels);
}

Client::~Client() = default;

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
  case Result::Reconnecting:
    return "reconnecting";
  case Result::NotInChannel:
    return "not in channel";
  }
  return "unknown";
}

Result Client::connect(std::string_view host, std::uint16_t port) {
  if (state_ != ClientState::Idle || reconnecting())
    return Result::AlreadyConnected;
  sockaddr_in address{};
  if (!socket::resolve(host, port, address))
    return Result::UnknownHost;
  // What a server taught about its revision holds for that server only.
  if (address.sin_addr.s_addr != serverAddress_ || address.sin_port != serverPort_)
    serverLimit_ = ServerLimit::None;
  serverAddress_ = address.sin_addr.s_addr;
  serverPort_ = address.sin_port;
  forgetSession();
  const bool four = settings_.revision == Revision::Four && serverLimit_ != ServerLimit::Revision3Only;
  if (settings_.maxQueuedBytes < (four ? wire::handshakeSize + wire::acknowledgedConnectRequestSize : wire::handshakeSize))
    return Result::QueueFull;
  if (const std::optional<Disconnected> failed = openConnection(now())) {
    if (failed->reason == DisconnectReason::SocketError)
      return Result::SystemError;  // no socket
    pendingEnds_.push_back(*failed);
  }
  return Result::Ok;
}

// Opens a connection to the server connect() resolved and queues its opening in front of what
// waits. A failure that comes at once is returned: the callers report it in their own ways.
std::optional<Disconnected> Client::openConnection(Clock::time_point now) {
  revision_ = settings_.revision == Revision::Four && serverLimit_ != ServerLimit::Revision3Only ? Revision::Four
                                                                                              : Revision::Three;
  acknowledged_ = revision_ == Revision::Four && settings_.acknowledged && serverLimit_ == ServerLimit::None;
  refused_ = false;
  // The text stays: a Reconnecting of this poll may still show it.
  closingReason_ = ServerReason::None;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = serverAddress_;
  address.sin_port = serverPort_;
  const Stream::Opened opened = stream_.connect(address);
  if (opened.kind == Stream::Opened::NoSocket)
    return ended(DisconnectReason::SocketError, opened.error);
  if (opened.kind == Stream::Opened::Failed) {
    closeSockets();
    return ended(opened.error == ECONNREFUSED ? DisconnectReason::ConnectionRefused : DisconnectReason::ConnectFailed,
                 opened.error);
  }
  if (!queueOpening()) {  // requests kept for a fall-back fill the queue
    closeSockets();
    return ended(DisconnectReason::ConnectFailed, ENOBUFS);
  }
  keepAliveDue_ = now + settings_.keepAliveInterval;
  lastReceived_ = now;
  if (opened.kind == Stream::Opened::Connected) {
    state_ = ClientState::Handshaking;
    stageDeadline_ = now + settings_.handshakeTimeout;
  } else {
    state_ = ClientState::Connecting;
    stageDeadline_ = now + settings_.connectTimeout;
  }
  return std::nullopt;
}

// Revision 3: the handshake, and the requests go right behind it. Revision 4: the handshake and
// the Connect request with the key to take back (zeros for a new session), in one segment; the
// requests wait until the answer, so that a fall-back to revision 3 can send them again.
bool Client::queueOpening() {
  if (revision_ == Revision::Three) {
    return stream_.putOpening(wire::handshake);
  }
  // [00][17 or 25][Connect][key], and in the acknowledged form [received u64]: where the replay
  // of what the server sent is to start.
  std::array<std::uint8_t, wire::handshakeSize + wire::acknowledgedConnectRequestSize> opening{};
  std::copy(wire::handshakeRevision4.begin(), wire::handshakeRevision4.end(), opening.begin());
  std::uint8_t* request = opening.data() + wire::handshakeSize;
  const std::size_t requestSize = acknowledged_ ? wire::acknowledgedConnectRequestSize : wire::connectRequestSize;
  wire::writeHeader(request, wire::type::request, static_cast<std::uint32_t>(requestSize - 2));
  request[2] = static_cast<std::uint8_t>(RequestCode::Connect);
  const bool resuming = session_ == SessionState::Resuming;
  if (resuming)
    std::copy(sessionKey_.begin(), sessionKey_.end(), request + 3);
  if (acknowledged_) {
    const std::uint64_t received = resuming ? acknowledgements_.received() : 0;
    wire::writeU32(request + wire::connectRequestSize, static_cast<std::uint32_t>(received));
    wire::writeU32(request + wire::connectRequestSize + 4, static_cast<std::uint32_t>(received >> 32));
  }
  return stream_.putOpening(ByteView(opening).first(wire::handshakeSize + requestSize));
}

void Client::disconnect() {
  if (state_ == ClientState::Idle && !reconnecting())
    return;
  if (revision_ == Revision::Four && state_ == ClientState::Connected && stream_.error() == 0 &&
      !stream_.closedByServer())
    depart(now());
  closeSockets();
  forgetSession();
  pendingEnds_.push_back(ended(DisconnectReason::Disconnected, 0));
}

Result Client::finish() {
  if (reconnecting()) {  // nothing waits to go out: the end is at once
    closeSockets();
    forgetSession();
    pendingEnds_.push_back(ended(DisconnectReason::Finished, 0));
    return Result::Ok;
  }
  const Result result = sendable();
  if (result != Result::Ok)
    return result;
  if (revision_ == Revision::Four) {  // the session ends with the connection, not after its grace
    const std::uint8_t goodbye = static_cast<std::uint8_t>(RequestCode::Goodbye);
    push(wire::type::request, {ByteView(&goodbye, 1)});
  }
  ending_ = Ending::Finishing;
  flush();  // shuts the sending side at once when nothing is queued
  return Result::Ok;
}

// Ends the connection; what the session holds (ID, name, rosters, key) stays for an attempt to
// take back. `keepQueue` keeps the requests for the connection that replaces this one.
void Client::closeSockets(bool keepQueue) {
  stream_.close(keepQueue);
  udp_.close();
  state_ = ClientState::Idle;
  ending_ = Ending::None;
}

void Client::forgetSession() {
  peerId_ = PeerId{};
  name_.clear();
  rooms_.clear();
  session_ = SessionState::None;
  udpWanted_ = false;
  unrestated_.clear();
  reopenAt_.reset();
  attempt_ = 0;
  acknowledgements_.clear();
  channelStateSeen_ = false;
}

// Counted sends go to the socket's queue and, on an acknowledged connection, into what the client
// keeps until the server has taken them.
bool Client::push(std::uint8_t typeByte, std::initializer_list<ByteView> parts) {
  OutgoingQueue& queue = stream_.queue();
  const std::size_t before = queue.size();
  if (!queue.push(typeByte, parts))
    return false;
  if (acknowledged_)
    acknowledgements_.keep(queue.pending().subspan(before));
  return true;
}

bool Client::pushRaw(ByteView bytes) {
  if (!stream_.queue().pushRaw(bytes))
    return false;
  if (acknowledged_)
    acknowledgements_.keep(bytes);
  return true;
}

// Keep-alives say how much of the server's stream the client has read, on an acknowledged connection.
void Client::queueKeepAlive() {
  if (!acknowledged_) {
    push(wire::type::keepAlive, {});
    return;
  }
  std::uint8_t received[wire::streamPositionSize];
  const std::uint64_t position = acknowledgements_.received();
  wire::writeU32(received, static_cast<std::uint32_t>(position));
  wire::writeU32(received + 4, static_cast<std::uint32_t>(position >> 32));
  if (push(wire::type::keepAlive, {ByteView(received)}))
    acknowledgements_.acknowledging();
}

// After a resume: what the server has not taken goes out again, in order, before anything new.
void Client::sendAgain(ByteView kept) {
  stream_.queue().clear();
  if (!stream_.queue().pushRaw(kept))
    acknowledgements_.ownLost();
}

// The connection the game ends on purpose says Goodbye behind what is queued, shuts its sending
// side, and is read to the server's close by later polls.
void Client::depart(Clock::time_point now) {
  const std::uint8_t goodbye = static_cast<std::uint8_t>(RequestCode::Goodbye);
  if (!finishing())  // finish() has queued its own
    push(wire::type::request, {ByteView(&goodbye, 1)});
  flush();
  stream_.depart(now + departureBound);
}


void Client::report(const Disconnected& cause) {
  closeSockets();
  forgetSession();
  events_.push_back(cause);
}

ClientState Client::state() const {
  if (reconnecting())
    return ClientState::Reconnecting;
  if (finishing() && state_ != ClientState::Idle)
    return ClientState::Finishing;
  return state_;
}

std::span<const Event> Client::poll() {
  events_.clear();
  rooms_.startPoll();
  stream_.compact();
  datagramsUsed_ = 0;
  stream_.readDeparting(now());
  for (const Disconnected& end : pendingEnds_)
    events_.push_back(end);
  pendingEnds_.clear();
  const Clock::time_point now = this->now();
  openDueConnection(now);
  if (state_ == ClientState::Connecting)
    finishConnecting(now);
  if (state_ == ClientState::Idle || state_ == ClientState::Connecting) {
    openDueConnection(now);  // an attempt after one that failed at once
    return events_;
  }

  flush();
  receiveStream();
  const bool capped = cutMessages(now);
  if (state_ == ClientState::Idle) {
    openDueConnection(now);
    return events_;
  }
  receiveDatagrams();
  runTimers(now);
  flush();

  // Messages that arrived before the close or the error are reported first; when the
  // event limit left some in the buffer, the end waits for the next poll.
  if (!capped) {
    if (stream_.error() != 0) {
      connectionEnded(closedCause(stream_.error()), now);
    } else if (stream_.closedByServer()) {
      connectionEnded(finishing() ? ended(DisconnectReason::Finished, 0) : closedCause(0), now);
    } else {
      checkTimeOuts(now);
    }
  }
  openDueConnection(now);
  return events_;
}

// A close or an error of the connection: the server's doing when it closed or reset it.
Disconnected Client::closedCause(int systemError) const {
  // A server that closes with our bytes unread resets the connection: still its close.
  if (systemError != 0 && systemError != ECONNRESET && systemError != EPIPE)
    return ended(DisconnectReason::SocketError, systemError);
  return serverCause(refused_ ? DisconnectReason::Refused : DisconnectReason::ClosedByServer, systemError);
}

Disconnected Client::serverCause(DisconnectReason reason, int systemError) const {
  if (closingReason_ == ServerReason::None)
    return ended(reason, systemError);
  return Disconnected{reason, systemError, closingReason_, closingText_};
}

bool Client::checkTimeOuts(Clock::time_point now) {
  using std::chrono::milliseconds;
  if (state_ == ClientState::Handshaking && settings_.handshakeTimeout > milliseconds(0) && now >= stageDeadline_) {
    connectionEnded(ended(DisconnectReason::HandshakeTimedOut, 0), now);
    return true;
  }
  if (state_ == ClientState::Connected && settings_.serverSilenceTimeout > milliseconds(0) &&
      now >= lastReceived_ + settings_.serverSilenceTimeout) {
    connectionEnded(ended(DisconnectReason::ServerSilent, 0), now);
    return true;
  }
  return false;
}

// Every end of a connection comes here: it is reported, or another connection follows.
void Client::connectionEnded(Disconnected cause, Clock::time_point now) {
  const bool admitted = state_ == ClientState::Connected;
  const Ending ending = ending_;
  const bool hadUdp = udp_.wanted();
  // A revision-3 server closes a revision-4 handshake without a word (sometimes with a reset).
  // While reconnecting, the server spoke revision 4 a moment ago: such a close is a failed
  // attempt (a server that is stopping, say), not a sign of its revision.
  const bool onlyRevision3 = revision_ == Revision::Four && state_ == ClientState::Handshaking && !stream_.receivedAny() &&
                             cause.reason == DisconnectReason::ClosedByServer && !reconnecting();
  if (onlyRevision3) {
    closeSockets(true);  // the game's first requests go out on the next connection
    ending_ = ending;
    serverLimit_ = ServerLimit::Revision3Only;
    reopenAt_ = now;
    reopenCounts_ = false;
    return;
  }
  // A revision-4 server from before the acknowledged stream reads the longer Connect request as a
  // protocol error: ask again at once with the 17-byte form.
  if (acknowledged_ && state_ == ClientState::Handshaking && cause.serverReason == ServerReason::ProtocolError) {
    closeSockets(true);
    ending_ = ending;
    serverLimit_ = ServerLimit::ShortConnectOnly;
    acknowledgements_.clear();
    reopenAt_ = now;
    reopenCounts_ = false;
    return;
  }
  if (reconnecting()) {
    if (session_ == SessionState::Restoring || session_ == SessionState::Answered)  // lost again meanwhile
      session_ = SessionState::Resuming;
    closeSockets();
    attemptFailed(cause, now);
    return;
  }
  const AfterClose after = afterClose(cause.serverReason);
  if (!admitted || ending != Ending::None || !settings_.reconnect || !linkLost(cause.reason) || after == AfterClose::Stop) {
    report(cause);
    return;
  }
  closeSockets();
  attempt_ = 0;
  lastCause_ = cause;
  udpWanted_ = hadUdp;
  const bool held = session_ == SessionState::Held || session_ == SessionState::Replaying;
  session_ = held && after == AfterClose::Resume ? SessionState::Resuming : SessionState::StartingAgain;
  lostBecause_ = cause.serverReason;
  reopenAt_ = now;
  reopenCounts_ = true;
}

void Client::attemptFailed(const Disconnected& cause, Clock::time_point now) {
  lastCause_ = cause;
  // Refused with the key, for another reason than a full server: the session is gone.
  const bool keyRefused = cause.reason == DisconnectReason::Refused && cause.serverReason != ServerReason::ServerFull;
  const AfterClose after = afterClose(cause.serverReason);
  if (after == AfterClose::Stop) {
    report(cause);
    return;
  }
  if (session_ == SessionState::Resuming && (keyRefused || after == AfterClose::StartAgain)) {
    session_ = SessionState::StartingAgain;
    lostBecause_ = keyRefused ? ServerReason::NoSuchSession : cause.serverReason;
    if (keyRefused) {  // the server is there and answering: connect as new at once
      reopenAt_ = now;
      reopenCounts_ = false;
      return;
    }
  }
  if (attempt_ >= std::max(settings_.reconnectAttempts, 1)) {
    report(cause);
    return;
  }
  reopenAt_ = now + settings_.reconnectDelay;
  reopenCounts_ = true;
}

void Client::openDueConnection(Clock::time_point now) {
  if (!reopenAt_ || now < *reopenAt_ || stream_.open())
    return;
  reopenAt_.reset();
  if (reopenCounts_) {
    ++attempt_;
    events_.push_back(Reconnecting{attempt_, lastCause_});
  }
  if (const std::optional<Disconnected> failed = openConnection(now))
    connectionEnded(*failed, now);
}

void Client::finishConnecting(Clock::time_point now) {
  const int error = stream_.connected();
  if (error == EINPROGRESS) {
    if (settings_.connectTimeout > std::chrono::milliseconds(0) && now >= stageDeadline_) {
      connectionEnded(ended(DisconnectReason::ConnectTimedOut, ETIMEDOUT), now);
    }
    return;
  }
  if (error != 0) {
    connectionEnded(
        ended(error == ECONNREFUSED ? DisconnectReason::ConnectionRefused : DisconnectReason::ConnectFailed, error),
        now);
    return;
  }
  state_ = ClientState::Handshaking;
  stageDeadline_ = now + settings_.handshakeTimeout;
  lastReceived_ = now;
}

void Client::flush() {
  if (!stream_.open() || state_ == ClientState::Connecting)
    return;
  stream_.flush(holding());
  if (ending_ == Ending::Finishing && stream_.queue().size() == 0) {
    stream_.shutSending();
    ending_ = Ending::SendingShut;
  }
}

void Client::keepAlive() {
  if (state_ != ClientState::Handshaking && state_ != ClientState::Connected)
    return;
  const Clock::time_point now = this->now();
  if (!finishing() && now >= keepAliveDue_) {
    queueKeepAlive();
    keepAliveDue_ = now + settings_.keepAliveInterval;
  }
  flush();
}

void Client::receiveStream() {
  if (stream_.receive())
    lastReceived_ = now();
}

bool Client::cutMessages(Clock::time_point now) {
  Frame frame;
  while (state_ != ClientState::Idle) {
    if (events_.size() >= maxEventsPerPoll)
      return true;
    const CutResult result = stream_.next(frame);
    if (result == CutResult::Incomplete) {
      if (session_ == SessionState::Answered)  // no Missed report came with the answer
        reportResumed();
      return false;
    }
    if (result == CutResult::TooLarge) {
      connectionEnded(ended(DisconnectReason::ProtocolError, 0), now);
      return false;
    }
    handleMessage(frame, now);
  }
  return false;
}

void Client::handleMessage(const Frame& frame, Clock::time_point now) {
  if (revision_ == Revision::Four) {
    if (const std::optional<Closing> closing = decodeClosing(frame.type, frame.payload)) {
      // The server's last word: the close it announces ends the connection now. After finish()
      // it is the answer to the Goodbye, or the server closing first: finished either way.
      closingReason_ = closing->reason;
      closingText_.assign(closing->text.substr(0, longestServerText));
      if (finishing() && state_ == ClientState::Connected) {
        closingReason_ = ServerReason::None;
        connectionEnded(ended(DisconnectReason::Finished, 0), now);
        return;
      }
      connectionEnded(serverCause(refused_ ? DisconnectReason::Refused : DisconnectReason::ClosedByServer, 0), now);
      return;
    }
  }
  if (acknowledged_ && state_ == ClientState::Connected) {
    // The server's Missed report comes right behind its answer, before the replay; it is not
    // counted. Resumed waits for it, and goes out with the first message after the answer.
    if (frame.type == wire::type::missed) {
      acknowledgements_.serverMissed();
      if (session_ == SessionState::Answered)
        reportResumed();
      return;
    }
    if (session_ == SessionState::Answered)
      reportResumed();
    acknowledgements_.read(frame.framedLength);
  }
  Event event = decodeMessage(frame.type, frame.payload, revision_, acknowledged_);
  if (state_ == ClientState::Handshaking) {
    handleAnswer(event, frame.payload, now);
    return;
  }
  bool liveHeartbeat = false;
  if (acknowledged_ && std::holds_alternative<Heartbeat>(event) && frame.payload.size() == wire::streamPositionSize) {
    const std::uint64_t taken =
        wire::readU32(frame.payload.data()) | (std::uint64_t{wire::readU32(frame.payload.data() + 4)} << 32);
    acknowledgements_.taken(taken);
    liveHeartbeat = acknowledgements_.live(taken);
  }
  if (session_ == SessionState::Restoring || session_ == SessionState::Replaying) {
    // Without acknowledgements the server restates the session's channels before anything else:
    // the first other message says it has done so. With them the replay of what the client
    // missed comes first (handled as it comes), then the channels: the first other message after
    // a ChannelState ends them, and so does a heartbeat that counts sends made since the resume
    // (it is live), when no channel was left to restate.
    if (const auto* restated = std::get_if<ChannelState>(&event)) {
      channelStateSeen_ = true;
      restate(*restated);
      return;
    }
    if (session_ == SessionState::Restoring)
      finishRestoring();
    else if (channelStateSeen_ || liveHeartbeat)
      endRestatement();
  }
  if (std::holds_alternative<Connected>(event) || std::holds_alternative<ConnectRefused>(event) ||
      std::holds_alternative<Resumed>(event)) {
    event = UnknownMessage{Transport::Tcp, frame.type, frame.payload};  // a second answer
  }
  if (const auto* restated = std::get_if<ChannelState>(&event)) {
    restate(*restated);  // late, or for a join whose answer the lost connection never brought
    return;
  }
  if (const auto* set = std::get_if<NameSet>(&event))
    name_ = set->name;
  rooms_.follow(event, peerId_, name_, events_);
}

// A server of this protocol answers the handshake before anything else.
void Client::handleAnswer(Event& event, ByteView payload, Clock::time_point now) {
  // The acknowledged answer: [0][status][peer][key][taken u64][banner].
  constexpr std::size_t takenAt = 4 + wire::sessionKeySize;
  const std::uint64_t taken = acknowledged_ && payload.size() >= takenAt + wire::streamPositionSize
                                  ? wire::readU32(payload.data() + takenAt) |
                                        (std::uint64_t{wire::readU32(payload.data() + takenAt + 4)} << 32)
                                  : 0;
  if (const auto* connected = std::get_if<Connected>(&event)) {
    if (reconnecting()) {  // a new session in place of the lost one
      const ServerReason why = session_ == SessionState::Resuming ? ServerReason::NoSuchSession : lostBecause_;
      const bool udp = udpWanted_;
      forgetSession();
      events_.push_back(SessionLost{why});
      udpWanted_ = udp;
    }
    // A new session's stream starts behind its Connect request: what waits behind the opening.
    const ByteView waiting = stream_.queue().pending().subspan(std::min(stream_.openingLeft(), stream_.queue().size()));
    if (acknowledged_)
      acknowledgements_.restart(waiting);
    else
      acknowledgements_.clear();
    admitted(connected->peerId);
    if (revision_ == Revision::Four) {
      std::copy(connected->sessionKey.begin(), connected->sessionKey.end(), sessionKey_.begin());
      session_ = SessionState::Held;
    }
    events_.push_back(event);
    if (udpWanted_) {
      udpWanted_ = false;
      startUdp();
    }
  } else if (const auto* resumed = std::get_if<Resumed>(&event)) {
    if (session_ != SessionState::Resuming) {
      connectionEnded(ended(DisconnectReason::ProtocolError, 0), now);
      return;
    }
    admitted(resumed->peerId);
    channelStateSeen_ = false;
    unrestated_.clear();
    for (const ChannelRoster& roster : rooms_.channels())
      unrestated_.push_back(roster.id);
    if (acknowledged_) {  // the session is back: the replay and the channels' state follow
      sendAgain(acknowledgements_.resume(taken));
      queueKeepAlive();  // says what the client read, and makes the next heartbeat tell replay from live
      session_ = SessionState::Answered;
      return;
    }
    session_ = SessionState::Restoring;
    if (unrestated_.empty())
      finishRestoring();
  } else if (std::holds_alternative<ConnectRefused>(event)) {
    if (!reconnecting())
      events_.push_back(event);
    refused_ = true;
    // Revision 4 names the reason in the Closing that follows; revision 3 closes at once.
    if (revision_ == Revision::Three)
      connectionEnded(ended(DisconnectReason::Refused, 0), now);
  } else {
    connectionEnded(ended(DisconnectReason::ProtocolError, 0), now);
  }
}

void Client::admitted(PeerId peer) {
  peerId_ = peer;
  state_ = ClientState::Connected;
  stream_.openingAnswered();
}

// A ChannelState replaces what the client knew of that channel. The server restates channels in
// the order the session joined them, so the ones before it that it skipped are gone.
void Client::restate(const ChannelState& state) {
  const auto named = std::find(unrestated_.begin(), unrestated_.end(), state.channelId);
  if (named != unrestated_.end()) {
    for (auto gone = unrestated_.begin(); gone != named; ++gone)
      rooms_.drop(*gone, events_);
    unrestated_.erase(unrestated_.begin(), named + 1);
  }
  for (const Member& member : state.members) {
    if (member.peerId == peerId_)
      name_ = member.name;  // a rename the lost connection never confirmed shows here
  }
  rooms_.restate(state, events_);
  if (session_ == SessionState::Restoring && unrestated_.empty())
    finishRestoring();
  else if (session_ == SessionState::Replaying && unrestated_.empty())
    session_ = SessionState::Held;
}

// The channels not restated are gone: closed under the client while it was away.
void Client::endRestatement() {
  for (const ChannelId gone : unrestated_)
    rooms_.drop(gone, events_);
  unrestated_.clear();
  session_ = SessionState::Held;
}

void Client::finishRestoring() {
  endRestatement();
  reportResumed();
}

void Client::reportResumed() {
  session_ = unrestated_.empty() ? SessionState::Held : SessionState::Replaying;
  const bool mayHaveMissed = acknowledgements_.takeMayHaveMissed() || !acknowledged_;
  events_.push_back(Resumed{peerId_, name_, mayHaveMissed});
  if (udpWanted_) {
    udpWanted_ = false;
    startUdp();
  }
}

Result Client::inChannel(ChannelId id) const { return channel(id) != nullptr ? Result::Ok : Result::NotInChannel; }

void Client::receiveDatagrams() {
  if (udp_.descriptor() < 0)
    return;
  const std::size_t limit = events_.size() + maxEventsPerPoll;
  // Receive only while a datagram of any size fits, so none is ever cut short.
  while (events_.size() < limit && datagrams_.size() - datagramsUsed_ > largestDatagram) {
    std::uint8_t* place = datagrams_.data() + datagramsUsed_;
    const std::ptrdiff_t received = socket::receive(udp_.descriptor(), place, datagrams_.size() - datagramsUsed_);
    if (received < 0) {
      if (const int error = socket::lastError(); error == EINTR || error == ECONNREFUSED)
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
    const UdpRegistration::Reply reply = udp_.takeReply(datagram);
    if (reply == UdpRegistration::Reply::First) {
      UdpRegistered registered = std::get<UdpRegistered>(event);
      if (revision_ == Revision::Four)  // [A0][peer][key][token]: the token is what follows the key
        registered.token = registered.token.subspan(std::min(registered.token.size(), wire::sessionKeySize));
      events_.push_back(registered);
    } else if (reply == UdpRegistration::Reply::NotOurs) {
      events_.push_back(UnknownMessage{Transport::Udp, datagram[0], datagram});
    }
    return;  // late echoes of earlier attempts are dropped
  }
  events_.push_back(event);
}

void Client::runTimers(Clock::time_point now) {
  if (!finishing() && (now >= keepAliveDue_ || (acknowledged_ && state_ == ClientState::Connected &&
                                                acknowledgements_.acknowledgementDue()))) {
    queueKeepAlive();
    keepAliveDue_ = now + settings_.keepAliveInterval;
  }
  if (udp_.retry(now))
    events_.push_back(UdpUnavailable{});
}

bool Client::wantsToWrite() const {
  return state_ == ClientState::Connecting || (stream_.open() && stream_.sendable(holding()) > 0);
}

std::chrono::milliseconds Client::timeUntilDue() const {
  using std::chrono::milliseconds;
  std::optional<Clock::time_point> due;
  const auto consider = [&](Clock::time_point at) { due = due ? std::min(*due, at) : at; };
  if (reopenAt_)
    consider(*reopenAt_);
  if (state_ == ClientState::Connecting) {
    if (settings_.connectTimeout > milliseconds(0))
      consider(stageDeadline_);
  } else if (state_ != ClientState::Idle) {
    // Keep-alives stop once finish() is called.
    if (!finishing())
      consider(keepAliveDue_);
    if (state_ == ClientState::Handshaking && settings_.handshakeTimeout > milliseconds(0))
      consider(stageDeadline_);
    if (state_ == ClientState::Connected && settings_.serverSilenceTimeout > milliseconds(0)) {
      consider(lastReceived_ + settings_.serverSilenceTimeout);
    }
    if (const std::optional<Clock::time_point> retry = udp_.due())
      consider(*retry);
  }
  if (!due)
    return milliseconds::max();
  const auto left = std::chrono::ceil<milliseconds>(*due - now());
  return left.count() > 0 ? left : milliseconds(0);
}

Result Client::sendable() const {
  if (reconnecting())
    return Result::Reconnecting;
  if (state_ == ClientState::Idle)
    return Result::NotConnected;
  if (finishing())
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
  return push(typeByte, parts) ? Result::Ok : Result::QueueFull;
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
  if (const Result refused = sendable(); refused != Result::Ok)
    return refused;
  if (const Result refused = inChannel(channel); refused != Result::Ok)
    return refused;
  std::uint8_t payload[3] = {static_cast<std::uint8_t>(RequestCode::LeaveChannel)};
  wire::writeU16(payload + 1, number(channel));
  const Result result = queue(wire::type::request, {ByteView(payload)});
  if (result == Result::Ok)
    rooms_.leaving(channel);
  return result;
}

Result Client::requestChannelList() {
  const auto code = static_cast<std::uint8_t>(RequestCode::ChannelList);
  return queue(wire::type::request, {ByteView(&code, 1)});
}

Result Client::sendChannelMessage(ChannelId channel, Tag tag, ByteView data, std::uint8_t lowBits) {
  if (const Result refused = sendable(); refused != Result::Ok)
    return refused;
  if (const Result refused = inChannel(channel); refused != Result::Ok)
    return refused;
  std::uint8_t head[3] = {number(tag)};
  wire::writeU16(head + 1, number(channel));
  return queue(static_cast<std::uint8_t>(wire::type::channelMessage | (lowBits & 0x0F)), {ByteView(head), data});
}

Result Client::sendChannelMessage(ChannelId channel, Tag tag, std::string_view text, std::uint8_t lowBits) {
  return sendChannelMessage(channel, tag, bytesOf(text), lowBits);
}

Result Client::sendPeerMessage(ChannelId channel, PeerId target, Tag tag, ByteView data, std::uint8_t lowBits) {
  if (const Result refused = sendable(); refused != Result::Ok)
    return refused;
  if (const Result refused = inChannel(channel); refused != Result::Ok)
    return refused;
  std::uint8_t head[5] = {number(tag)};
  wire::writeU16(head + 1, number(channel));
  wire::writeU16(head + 3, number(target));
  return queue(static_cast<std::uint8_t>(wire::type::peerMessage | (lowBits & 0x0F)), {ByteView(head), data});
}

Result Client::sendPeerMessage(ChannelId channel, PeerId target, Tag tag, std::string_view text, std::uint8_t lowBits) {
  return sendPeerMessage(channel, target, tag, bytesOf(text), lowBits);
}

Result Client::sendKeepAlive() {
  const Result result = sendable();
  if (result != Result::Ok)
    return result;
  const std::size_t before = stream_.queue().size();
  queueKeepAlive();
  return stream_.queue().size() > before ? Result::Ok : Result::QueueFull;
}

Result Client::sendMessage(std::uint8_t typeByte, ByteView payload) { return queue(typeByte, {payload}); }

Result Client::sendRaw(ByteView bytes) {
  const Result result = sendable();
  if (result != Result::Ok)
    return result;
  return pushRaw(bytes) ? Result::Ok : Result::QueueFull;
}

Result Client::registerUdp() {
  if (reconnecting())
    return Result::Reconnecting;
  if (state_ != ClientState::Connected)
    return Result::NotConnected;
  if (finishing())
    return Result::Finishing;
  if (udp_.wanted())
    return Result::Ok;
  return startUdp();
}

Result Client::startUdp() {
  const SessionKey* key = revision_ == Revision::Four ? &sessionKey_ : nullptr;
  return udp_.start(stream_.descriptor(), peerId_, key, settings_.udpAttempts, settings_.udpRetryInterval, now()) ? Result::Ok
                                                                                                       : Result::SystemError;
}

Result Client::sendDatagramParts(ByteView head, ByteView data) {
  if (reconnecting())
    return Result::Reconnecting;
  if (state_ == ClientState::Idle)
    return Result::NotConnected;
  if (!udp_.registered())
    return Result::UdpNotRegistered;
  if (const Result refused = inChannel(wire::readChannelId(head.data() + 4)); refused != Result::Ok)
    return refused;
  if (head.size() + data.size() > largestDatagram)
    return Result::TooLarge;
  return udp_.send(head, data) ? Result::Ok : Result::SystemError;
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
