#pragma once
// A client of the Ostavin server for a game loop: call `poll` once per frame. Nothing blocks
// (apart from resolving a host name that is not a numeric address), no thread is started,
// and in the steady state nothing is allocated per message.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ostavin/Event.h"
#include "ostavin/IncomingStream.h"
#include "ostavin/OutgoingQueue.h"
#include "ostavin/Protocol.h"

namespace ostavin::client {

struct ClientSettings {
  // The server drops a peer after 6 s without a keep-alive; 2 s leaves room for a slow frame.
  std::chrono::milliseconds keepAliveInterval{2000};
  // UDP registration datagrams may be lost: resend this often, this many times in all.
  std::chrono::milliseconds udpRetryInterval{250};
  int udpAttempts = 20;
  // Bytes that may wait for a server that has stopped reading; sends fail past this.
  std::size_t maxQueuedBytes = std::size_t{1} << 20;
};

enum class ClientState : std::uint8_t {
  Idle,         // no connection
  Connecting,   // TCP connection being opened
  Handshaking,  // handshake sent, waiting for the server's answer
  Connected,    // admitted: peerId() is valid
  Finishing,    // finish() called: queued bytes drain, then the connection closes
};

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

  // Starts connecting (IPv4); the handshake is queued at once. Returns false when the host
  // cannot be resolved or no socket can be made; a refused or failed connection is reported
  // by poll() as Disconnected{ConnectFailed}.
  bool connect(std::string_view host, std::uint16_t port = defaultPort);

  // Closes at once, dropping queued bytes. Reports nothing: the caller knows.
  void disconnect();

  // Stops accepting sends, lets queued bytes go out and then closes the sending side; poll()
  // reports Disconnected{Finished} once the server has closed its side.
  bool finish();

  // Sends what is queued, receives, runs the keep-alive and UDP timers, and returns what
  // happened since the last call. Never blocks.
  std::span<const Event> poll();

  // Sends what is queued without waiting; errors are reported by the next poll().
  void flush();

  ClientState state() const;
  PeerId peerId() const { return peerId_; }

  // Requests. Each returns false, and sends nothing, when there is no connection, after
  // finish(), when the message could never be received whole by the server, or when the
  // queue is full. They may be called before the handshake is answered.
  bool setName(std::string_view name);
  bool joinChannel(std::string_view channelName, ChannelFlags flags = {});
  bool leaveChannel(ChannelId channel);
  bool requestChannelList();
  bool sendChannelMessage(ChannelId channel, std::uint8_t tag, ByteView data, std::uint8_t lowBits = 0);
  bool sendChannelMessage(ChannelId channel, std::uint8_t tag, std::string_view text, std::uint8_t lowBits = 0);
  bool sendPeerMessage(ChannelId channel, PeerId target, std::uint8_t tag, ByteView data,
                       std::uint8_t lowBits = 0);
  bool sendPeerMessage(ChannelId channel, PeerId target, std::uint8_t tag, std::string_view text,
                       std::uint8_t lowBits = 0);
  // Keep-alives go out by themselves; this sends one more.
  bool sendKeepAlive();
  // Any message, framed with the shortest header: for tools and tests of the server.
  bool sendMessage(std::uint8_t typeByte, ByteView payload);
  // Bytes as they are, unframed: for probing a server with headers no writer would choose.
  // Bytes that do not frame whole messages break the stream.
  bool sendRaw(ByteView bytes);

  // UDP. registerUdp() needs a Connected client; poll() reports UdpRegistered, or
  // UdpUnavailable after the last attempt. Datagrams are sent only once registered; they
  // return false when not registered, too large, or not taken by the operating system.
  bool registerUdp();
  bool udpRegistered() const { return udp_ == UdpState::Registered; }
  bool sendChannelDatagram(ChannelId channel, std::uint8_t tag, ByteView data, std::uint8_t lowBits = 0);
  bool sendPeerDatagram(ChannelId channel, PeerId target, std::uint8_t tag, ByteView data,
                        std::uint8_t lowBits = 0);

  // For a program that waits on its own descriptors (poll/select/epoll) between frames.
  int tcpDescriptor() const { return tcp_; }
  int udpDescriptor() const { return udpSocket_; }
  bool wantsToWrite() const;
  // Time until a keep-alive or a UDP retry is due; milliseconds::max() when idle.
  std::chrono::milliseconds timeUntilDue() const;
  std::size_t queuedBytes() const { return outgoing_.size(); }

 private:
  using Clock = std::chrono::steady_clock;
  enum class UdpState : std::uint8_t { Off, Registering, Registered, Unavailable };

  bool canSend() const;
  bool queueRequest(std::initializer_list<ByteView> parts);
  void finishConnecting();
  void receiveStream();
  bool cutMessages();  // true when it stopped at the event limit
  void handleMessage(const Frame& frame);
  void receiveDatagrams();
  void handleDatagram(ByteView datagram);
  void runTimers(Clock::time_point now);
  void sendRegistration();
  bool sendDatagramParts(ByteView head, ByteView data);
  void end(DisconnectReason reason, int systemError = 0);
  void closeSockets();

  ClientSettings settings_;
  ClientState state_ = ClientState::Idle;
  bool finishing_ = false;      // finish() was called
  bool sendingShut_ = false;    // the sending side has been shut down after finish()
  bool serverClosed_ = false;   // the server closed its side; report after the buffered messages
  int socketError_ = 0;         // errno of a failed send or receive, reported by poll()
  PeerId peerId_ = 0;           // from the Connect answer

  int tcp_ = -1;                   // the connection, non-blocking
  IncomingStream incoming_;        // bounded receive buffer; events view into it
  OutgoingQueue outgoing_;         // bytes the socket has not taken yet
  std::vector<Event> events_;      // reused every poll; capacity reserved once
  std::optional<Disconnected> pendingEnd_;  // a failure found outside poll()
  Clock::time_point keepAliveDue_;

  int udpSocket_ = -1;                     // connected to the server's UDP port
  UdpState udp_ = UdpState::Off;
  std::array<std::uint8_t, 7> registration_{};  // [0x70][peer u16][token 4 bytes]
  int udpAttemptsLeft_ = 0;
  Clock::time_point udpRetryDue_;
  std::vector<std::uint8_t> datagrams_;   // this poll's datagrams, back to back
  std::size_t datagramsUsed_ = 0;
};

}  // namespace ostavin::client
