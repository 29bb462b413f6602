#pragma once
// A client of the Ostavin server for a game loop: call `poll` once per frame. Nothing blocks
// (apart from resolving a host name that is not a numeric address), no thread is started,
// and in the steady state nothing is allocated per message.
//
// Timing: keep-alives go out only inside poll(), flush() and keepAlive(). The server drops a
// peer that has sent none for 6 seconds, so a loading screen or a debugger stop longer than
// that ends the session: call keepAlive() from long loading loops. Messages sent over TCP are
// queued and leave at the next poll() or flush(); datagrams leave at once.
//
// Rooms: channels() is the room model: for each channel the client is in, its members (ID and
// name, in join order, this client included) and its master, followed from what the server sends.
// poll() reports each change: MemberUpdate (joined, or renamed), MemberLeft, MasterChanged (the
// master left, and the member that joined earliest took over, as the server does), ChannelLeft
// (a leave the client asked for) and ChannelClosed (a closed-on-leave channel whose master left).
// Leaving, messages and datagrams for a channel not in channels() are refused (NotInChannel).
//
// Ending on purpose: under revision 4 disconnect() and finish() say Goodbye, so that the server
// ends the session at once instead of keeping it for its grace period.
//
// Revisions: the client speaks revision 4 of the protocol (sessions) unless
// ClientSettings::revision says Three. A server that speaks only revision 3 never answers the
// revision-4 handshake and closes the connection once the Connect request behind it arrives; the
// client then connects again at once with revision 3, without an event, and keeps to revision 3
// for that address and port for the rest of this Client's life, so the extra connection is paid
// once. Under revision 4 the requests made before the answer wait in the queue until the server
// has answered (one round trip), so that after a fall-back they go out on the new connection.
//
// Reconnection (ClientSettings::reconnect, off by default). When a connection the server had
// admitted is lost without the game asking (the server closed or reset it, a socket error, or the
// server fell silent for serverSilenceTimeout), the client connects again by itself instead of
// reporting Disconnected:
//  - Reconnecting announces each attempt: the first at once, each next one reconnectDelay after
//    the previous one failed, reconnectAttempts in all. The defaults (10, 1 s) keep trying for
//    about 9 s against a server that refuses at once: a revision-4 server keeps a dropped session
//    for 10 s. An attempt that gets no answer ends after connectTimeout or handshakeTimeout.
//  - Under revision 4 an attempt presents the session key. When the server takes the session
//    back, ChannelState restates each channel still joined (channels() follows it), ChannelClosed
//    reports each channel destroyed meanwhile, then Resumed: the same peer ID, name and channels
//    (in the acknowledged form Resumed comes at once, and the replay and restatement follow it).
//    A UDP registration the lost connection had is made again on its own (UdpRegistered follows).
//    With ClientSettings::acknowledged (the default) nothing is lost on the way: the client
//    says what it has read (in its Connect request and its keep-alives), the server what it has
//    taken (in its answer and its heartbeats); on a resume the server first sends again what the
//    client missed, the client what the server did not take, in order, before anything new.
//    Each side keeps 256 KiB at most; past that the oldest messages are dropped, and Resumed
//    says mayHaveMissed (so it does when the server reports that it dropped some, and always
//    under the 17-byte form, which has no replay).
//  - When the session is gone (the server no longer knows the key; it said it was shutting down or
//    that this client read too slowly; it speaks only revision 3), the client connects as new:
//    SessionLost, then Connected with a new peer ID. The name and the channels are gone: set the
//    name and join the channels again. UDP is registered again on its own, as above. A server
//    that restarts, or a game that stalled, is usually fine again a moment later, and a game
//    wants back in rather than out.
//  - When the last attempt fails, Disconnected says why that attempt failed.
//  - Reasons that rule out trying again end the session at once with Disconnected: "taken over"
//    (another connection holds the session's key; trying again would take it back and forth),
//    "message too large" and "protocol error" (this client sent what the server refuses, and would
//    again), and a protocol error of the server's.
//  - While reconnecting, state() is Reconnecting and requests, messages, datagrams and
//    registerUdp() are refused with Result::Reconnecting: nothing is queued for later, since a
//    message queued for a channel ID would reach whatever channel has that ID once a session is
//    lost. disconnect() and finish() stop reconnecting; each reports its Disconnected.
//  - A link that dies without a close is noticed after serverSilenceTimeout (10 s); the server
//    notices after 6 to 9 s and keeps the session 10 s more. A game that wants the attempts well
//    inside that window can lower serverSilenceTimeout (the heartbeat comes every 3 s).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostavin/AcknowledgedStream.h"
#include "ostavin/Event.h"
#include "ostavin/Protocol.h"
#include "ostavin/Rooms.h"
#include "ostavin/Stream.h"
#include "ostavin/UdpRegistration.h"

namespace ostavin::client {

struct ClientSettings {
  // The server drops a peer after 6 s without a keep-alive; 2 s leaves room for a slow frame.
  std::chrono::milliseconds keepAliveInterval{2000};
  // A port whose SYNs are dropped would otherwise leave the client Connecting for ever.
  std::chrono::milliseconds connectTimeout{5000};
  // A listener that never answers (or a server that ignores this handshake revision) would
  // otherwise leave the client Handshaking for ever.
  std::chrono::milliseconds handshakeTimeout{5000};
  // The server sends a heartbeat every 3 s: this long without a byte means it is gone, or the
  // path to it is. Zero turns this time-out (and each of the two above) off.
  std::chrono::milliseconds serverSilenceTimeout{10000};
  // UDP registration datagrams may be lost: resend this often, this many times in all.
  std::chrono::milliseconds udpRetryInterval{250};
  int udpAttempts = 20;
  // Bytes that may wait for a server that has stopped reading; sends fail past this.
  std::size_t maxQueuedBytes = std::size_t{1} << 20;
  // Four: sessions, falling back to revision 3 against a server that speaks only that (see the
  // top of this file). Three: never tries revision 4, so no extra connection against old servers
  // and no sessions.
  Revision revision = Revision::Four;
  // Revision 4's acknowledged stream: the 25-byte Connect request, acknowledgements both ways,
  // and on a resume each side sends again what the other has not taken (nothing lost, nothing
  // twice; see the top of this file). A server that refuses that request as a protocol error
  // (one that predates it) is asked again at once with the 17-byte form, which this client then
  // keeps to for that server. Off: always the 17-byte form (no replay).
  bool acknowledged = true;
  // Connect again by itself after a lost connection and take the session back (see the top of
  // this file). Off: every end is reported as Disconnected, as a game without it expects.
  bool reconnect = false;
  // Attempts after a loss (at least one), and the pause after a failed one: together about the
  // server's 10-second grace period, after which a session cannot be taken back.
  int reconnectAttempts = 10;
  std::chrono::milliseconds reconnectDelay{1000};
  // The clock every time-out, keep-alive and attempt is measured on; empty: steady_clock. Tests
  // pass a clock they move by hand, so that no test waits for the time to pass.
  std::chrono::steady_clock::time_point (*clock)() = nullptr;
};

enum class ClientState : std::uint8_t {
  Idle,          // no connection
  Connecting,    // TCP connection being opened
  Handshaking,   // handshake sent, waiting for the server's answer
  Connected,     // admitted: peerId() is valid
  Finishing,     // finish() called: queued bytes drain, then the connection closes
  Reconnecting,  // ClientSettings::reconnect: a lost connection is being made again
};

// What a call did. Everything but Ok means nothing was queued or sent.
enum class Result : std::uint8_t {
  Ok,
  NotConnected,      // no connection (never connected, or it has ended)
  AlreadyConnected,  // connect() while a connection is open: disconnect() or finish() first
  Finishing,         // finish() was called: no more sends on this connection
  TooLarge,          // the server could never receive it whole (or a datagram past 65507 bytes)
  QueueFull,         // maxQueuedBytes are waiting for a server that does not read
  UdpNotRegistered,  // datagrams need registerUdp() and its UdpRegistered first
  UnknownHost,       // the host name could not be resolved to an IPv4 address
  SystemError,       // the operating system refused (no socket, a datagram not taken...)
  Reconnecting,      // a lost connection is being made again: wait for Resumed or SessionLost
  NotInChannel,      // the client is not in that channel (as far as channels() knows): nothing sent
};

const char* toString(Result result);

class Client {
public:
  // Twice the largest message this server relays (65538 bytes framed), so a whole message
  // always fits behind what is already buffered once that has been read.
  static constexpr std::size_t receiveCapacity = std::size_t{1} << 17;
  // Room for at least two datagrams of the largest size per poll.
  static constexpr std::size_t datagramArena = std::size_t{1} << 17;
  // Messages decoded per poll at most; the rest wait in the buffer for the next poll.
  static constexpr std::size_t maxEventsPerPoll = 1024;

  explicit Client(ClientSettings settings = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Moving keeps the connection and the views of events already handed out. A moved-from
  // client is fit only to be destroyed or assigned to.
  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;

  // Starts connecting (IPv4); the handshake is queued at once. A connection still open is not
  // replaced: that returns AlreadyConnected, so that every connection ends with its own
  // Disconnected. A refused, failed or timed-out connection is reported by poll() as
  // Disconnected with its reason.
  Result connect(std::string_view host, std::uint16_t port = defaultPort);

  // Ends the connection at once; the next poll() reports Disconnected{Disconnected}. Also stops
  // reconnecting. Under revision 4, once admitted, it says Goodbye so that the server ends the
  // session now rather than keep it for its grace period: what is queued and the Goodbye go out
  // as far as the socket takes them at once, the sending side is shut, and later calls of poll()
  // read and drop what still comes until the server's close, for about a second at most, so that
  // no unread byte turns the close into a reset. Under revision 3 queued bytes are dropped.
  void disconnect();

  // Stops accepting sends, lets queued bytes go out (under revision 4 followed by a Goodbye, which
  // ends the session at once) and then closes the sending side; poll() reports
  // Disconnected{Finished} once the server has closed its side. While reconnecting there
  // is nothing to let out: it stops at once, and the next poll() reports Disconnected{Finished}.
  Result finish();

  // Sends what is queued, receives, runs the keep-alive, time-out and UDP timers, and returns
  // what happened since the last call. Never blocks.
  std::span<const Event> poll();

  // Sends what is queued without waiting; errors are reported by the next poll().
  void flush();

  // For loops that cannot poll for a while (loading a level): sends a keep-alive when one is
  // due and flushes. Receives nothing and reports nothing, so it costs a clock read when no
  // keep-alive is due. Call it at least every few seconds.
  void keepAlive();

  ClientState state() const;
  PeerId peerId() const { return peerId_; }
  // The revision the current connection speaks (or the last one spoke, or the next one will).
  Revision revision() const { return revision_; }

  // The channels the client is in, with their members and master, kept up to date by poll()
  // from join responses, MemberUpdate, MemberLeft and ChannelState. Cleared when the connection
  // ends, and when a session is lost; kept while reconnecting.
  std::span<const ChannelRoster> channels() const { return rooms_.channels(); }
  const ChannelRoster* channel(ChannelId id) const { return rooms_.channel(id); }
  // The name the server last confirmed (NameSet); empty before that.
  std::string_view name() const { return name_; }

  // Requests. Each may be called before the handshake is answered: it goes out behind it.
  // Leaving, and every message and datagram, names a channel of channels(): any other is refused
  // with NotInChannel, since the server would drop it without a word (or, once the ID is reused,
  // deliver it to another channel).
  Result setName(std::string_view name);
  Result joinChannel(std::string_view channelName, ChannelFlags flags = {});
  Result leaveChannel(ChannelId channel);
  Result requestChannelList();
  // At most 65529 data bytes for a channel message and 65527 for a peer message: the server
  // cuts messages out of a 65536-byte buffer.
  Result sendChannelMessage(ChannelId channel, Tag tag, ByteView data, std::uint8_t lowBits = 0);
  Result sendChannelMessage(ChannelId channel, Tag tag, std::string_view text, std::uint8_t lowBits = 0);
  Result sendPeerMessage(ChannelId channel, PeerId target, Tag tag, ByteView data, std::uint8_t lowBits = 0);
  Result sendPeerMessage(ChannelId channel, PeerId target, Tag tag, std::string_view text, std::uint8_t lowBits = 0);
  // Keep-alives go out by themselves; this queues one more.
  Result sendKeepAlive();
  // Any message, framed with the shortest header: for tools and tests of the server.
  Result sendMessage(std::uint8_t typeByte, ByteView payload);
  // Bytes as they are, unframed: for probing a server with headers no writer would choose.
  // Bytes that do not frame whole messages break the stream.
  Result sendRaw(ByteView bytes);

  // UDP. registerUdp() needs a Connected client; poll() reports UdpRegistered, or
  // UdpUnavailable after the last attempt. Datagrams are sent at once, and only once
  // registered.
  Result registerUdp();
  bool udpRegistered() const { return udp_.registered(); }
  Result sendChannelDatagram(ChannelId channel, Tag tag, ByteView data, std::uint8_t lowBits = 0);
  Result sendPeerDatagram(ChannelId channel, PeerId target, Tag tag, ByteView data, std::uint8_t lowBits = 0);

  // For a program that waits on its own descriptors (poll/select/epoll) between frames.
  int tcpDescriptor() const { return stream_.descriptor(); }
  int udpDescriptor() const { return udp_.descriptor(); }
  bool wantsToWrite() const;
  // Time until a keep-alive, a time-out or a UDP retry is due; milliseconds::max() when idle.
  std::chrono::milliseconds timeUntilDue() const;
  std::size_t queuedBytes() const { return stream_.queue().size(); }

private:
  using Clock = std::chrono::steady_clock;
  // How long a connection the client closes on purpose is read to its end.
  static constexpr std::chrono::milliseconds departureBound{1000};
  // The longest Closing text kept; the server's are a few words.
  static constexpr std::size_t longestServerText = 255;

  Clock::time_point now() const { return settings_.clock != nullptr ? settings_.clock() : Clock::now(); }
  Result sendable() const;
  bool push(std::uint8_t typeByte, std::initializer_list<ByteView> parts);
  bool pushRaw(ByteView bytes);
  void queueKeepAlive();
  void sendAgain(ByteView kept);
  void depart(Clock::time_point now);
  Result queue(std::uint8_t typeByte, std::initializer_list<ByteView> parts);
  std::optional<Disconnected> openConnection(Clock::time_point now);
  bool queueOpening();
  void finishConnecting(Clock::time_point now);
  void receiveStream();
  bool cutMessages(Clock::time_point now);  // true when it stopped at the event limit
  void handleMessage(const Frame& frame, Clock::time_point now);
  void handleAnswer(Event& event, ByteView payload, Clock::time_point now);
  void admitted(PeerId peer);
  void restate(const ChannelState& state);
  void finishRestoring();
  void reportResumed();
  void endRestatement();
  Result inChannel(ChannelId id) const;
  void receiveDatagrams();
  void handleDatagram(ByteView datagram);
  void runTimers(Clock::time_point now);
  bool checkTimeOuts(Clock::time_point now);
  Result startUdp();
  Result sendDatagramParts(ByteView head, ByteView data);
  Disconnected closedCause(int systemError) const;
  Disconnected serverCause(DisconnectReason reason, int systemError) const;
  void connectionEnded(Disconnected cause, Clock::time_point now);
  void attemptFailed(const Disconnected& cause, Clock::time_point now);
  void openDueConnection(Clock::time_point now);
  void report(const Disconnected& cause);
  void closeSockets(bool keepQueue = false);
  void forgetSession();

  ClientSettings settings_;
  ClientState state_ = ClientState::Idle;
  // The end the game asked for with finish().
  enum class Ending : std::uint8_t {
    None,
    Finishing,    // no more sends; what is queued goes out
    SendingShut,  // all of it went out and the sending side is shut: the server's close is next
  };
  Ending ending_ = Ending::None;
  bool finishing() const { return ending_ != Ending::None; }
  PeerId peerId_{};              // from the Connect answer
  Revision revision_;            // of the current connection
  bool refused_ = false;         // revision 4: Connect refused, the Closing and the close follow
  // Revision 4: only the opening goes out until the answer.
  bool holding() const {
    return revision_ == Revision::Four && (state_ == ClientState::Connecting || state_ == ClientState::Handshaking);
  }
  bool acknowledged_ = false;    // revision 4: this connection opened with the acknowledged form
  ServerReason closingReason_ = ServerReason::None;  // from this connection's Closing
  std::string closingText_;                          // its text; capacity reserved once

  // The server, resolved once by connect(): attempts made again never block on a name lookup.
  std::uint32_t serverAddress_ = 0;  // network byte order
  std::uint16_t serverPort_ = 0;
  // What that server showed it does not speak.
  enum class ServerLimit : std::uint8_t {
    None,
    ShortConnectOnly,  // it refused the acknowledged Connect request as a protocol error
    Revision3Only,     // it closed a revision-4 handshake unanswered
  };
  ServerLimit serverLimit_ = ServerLimit::None;

  // The acknowledged stream, counted over every connection of the session (framed bytes).
  AcknowledgedStream acknowledgements_;
  bool channelStateSeen_ = false;  // this resume's restatement has begun

  // The session (revision 4) and automatic reconnection.
  SessionKey sessionKey_{};
  enum class SessionState : std::uint8_t {
    None,           // no session to take back: none yet, revision 3, or it has ended
    Held,           // admitted under revision 4: sessionKey_ takes it back
    Resuming,       // the link was lost; the attempts present the key
    StartingAgain,  // the link was lost and the session with it; the attempts connect as new
    Restoring,      // taken back (17-byte form): the ChannelState messages are coming, then Resumed
    Answered,       // taken back (acknowledged form): Resumed goes out once a Missed report could have come
    Replaying,      // acknowledged form, Resumed reported: the replay and the ChannelStates are coming
  };
  // From a loss until Resumed, SessionLost or the last failure.
  bool reconnecting() const {
    return session_ == SessionState::Resuming || session_ == SessionState::StartingAgain ||
           session_ == SessionState::Restoring || session_ == SessionState::Answered;
  }
  SessionState session_ = SessionState::None;
  int attempt_ = 0;                                // attempts made since the loss
  std::optional<Clock::time_point> reopenAt_;      // when the next connection opens
  bool reopenCounts_ = false;                      // it is a new attempt (with its Reconnecting)
  Disconnected lastCause_;                         // why the last connection or attempt ended
  ServerReason lostBecause_ = ServerReason::None;  // for SessionLost
  bool udpWanted_ = false;                         // the lost connection had UDP: register it again
  std::vector<ChannelId> unrestated_;              // channels, in join order, no ChannelState has named yet

  Stream stream_;                          // the TCP connection and what waits for it
  std::vector<Event> events_;              // reused every poll; capacity reserved once
  std::vector<Disconnected> pendingEnds_;  // ends found outside poll(), reported by the next one
  Clock::time_point keepAliveDue_;
  Clock::time_point stageDeadline_;  // end of connecting or handshaking
  Clock::time_point lastReceived_;   // for the server's silence

  std::string name_;                    // as the server last confirmed it
  Rooms rooms_;                         // the channels the client is in

  UdpRegistration udp_;
  std::vector<std::uint8_t> datagrams_;  // this poll's datagrams, back to back
  std::size_t datagramsUsed_ = 0;
};

}  // namespace ostavin::client
