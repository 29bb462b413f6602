#pragma once
// What the client reports from `Client::poll`. Text and data fields are views into the
// client's own buffers: they stay valid until the next call of `poll`, `connect` or
// `disconnect`; copy what must live longer.

#include <cstdint>
#include <string_view>
#include <variant>

#include "ostavin/EntryList.h"
#include "ostavin/Protocol.h"

namespace ostavin::client {

enum class Transport : std::uint8_t { Tcp, Udp };

// The server admitted the client.
struct Connected {
  PeerId peerId{};          // this client's ID, named in every datagram it sends
  std::string_view banner;  // the server's banner, e.g. "Ostavin server build 7 (Linux/ARMv6)"
  ByteView sessionKey;      // revision 4: the 16 bytes that take this session back; empty under 3
};

// The server answered the handshake with a refusal ("Server is full"); Disconnected follows.
struct ConnectRefused {
  std::string_view reason;
};

// SetName succeeded.
struct NameSet {
  std::string_view name;  // the name now in force
};

// JoinChannel succeeded.
struct ChannelJoined {
  ChannelId channelId{};
  std::string_view channelName;
  bool created = false;  // true: the client created it and is its master and only member
  MemberList members;    // members before the client, in join order (empty when created)
};

// The client is no longer in a channel: it asked to leave it.
struct ChannelLeft {
  ChannelId channelId{};
  std::string_view channelName;  // as the client knew it; empty when it never knew the channel
};

// The channel was destroyed under the client: it was created closed-on-leave and its master left
// (the server says so with a LeaveChannel response the client did not ask for), or it was gone
// when the session was taken back.
struct ChannelClosed {
  ChannelId channelId{};
  std::string_view channelName;  // as the client knew it
};

// Answer to a channel list request: the visible channels in creation order.
struct ChannelList {
  ChannelSummaryList channels;
};

// SetName or JoinChannel was refused.
struct RequestRefused {
  RequestCode request = RequestCode::SetName;
  std::string_view subject;  // the name or channel name asked for (cut to 255 bytes)
  std::string_view error;    // the server's text, e.g. "Name already taken"
};

// A member of one of the client's channels joined it or changed its name. Client::channel()
// already shows the change when the event is handed out.
struct MemberUpdate {
  ChannelId channelId{};
  PeerId peerId{};
  bool master = false;
  std::string_view name;
  bool joined = true;  // new in the channel; false: a member the client knew took a new name
};

// A member left one of the client's channels (the channel lives on). When it was the master,
// the longest-standing member is master now: MasterChanged follows.
struct MemberLeft {
  ChannelId channelId{};
  PeerId peerId{};
  std::string_view name;  // as the client knew it; empty for a member it never knew
};

// Another member is the channel's master now: the master left and, by the server's rule, the
// member that joined earliest took over; or a restated channel names another master.
struct MasterChanged {
  ChannelId channelId{};
  PeerId peerId{};        // the new master
  std::string_view name;  // its name, as the client knows it
};

// A message relayed by the server, sent to a whole channel.
struct ChannelMessage {
  Transport transport = Transport::Tcp;
  std::uint8_t lowBits = 0;  // low four bits of the type byte, as the sender chose them
  Tag tag{};
  ChannelId channelId{};
  PeerId senderId{};
  ByteView data;

  std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

// A message relayed by the server, sent to this client alone.
struct PeerMessage {
  Transport transport = Transport::Tcp;
  std::uint8_t lowBits = 0;
  Tag tag{};
  ChannelId channelId{};  // the channel the sender named, which both share
  PeerId senderId{};
  ByteView data;

  std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

// The server's periodic sign of life (every 3 seconds by default).
struct Heartbeat {};

// The server confirmed the UDP registration: datagrams can now be sent and received.
struct UdpRegistered {
  PeerId peerId{};  // as echoed by the server
  ByteView token;   // the client's token, as echoed
};

// No registration reply came after every attempt; UDP stays unavailable on this connection.
struct UdpUnavailable {};

// Something the client cannot read: an unknown type byte, a payload too short or malformed
// for its kind, or a datagram that is not for this client. Reported, never fatal.
struct UnknownMessage {
  Transport transport = Transport::Tcp;
  std::uint8_t type = 0;
  ByteView payload;  // for TCP the payload; for UDP the whole datagram
};

// The reason a revision-4 server gives in its last message (Closing) before it closes a
// connection. A later server may send numbers not listed here; they are kept as they come.
enum class ServerReason : std::uint8_t {
  None = 0,             // no reason given: a revision-3 server, a reset, or the client's own end
  TimedOut = 1,         // no keep-alive for the server's time-out (the session waits to be taken back)
  ServerFull = 2,       // with a refused Connect
  SlowReceiver = 3,     // the client did not read what the server sent it
  MessageTooLarge = 4,  // the client sent a message the server cannot receive whole
  ProtocolError = 5,    // the client broke the protocol (no Connect request after the handshake...)
  TakenOver = 6,        // another connection took this session back with its key
  ShuttingDown = 7,     // the server is stopping
  NoSuchSession = 8,    // with a refused Connect: the key matches no session the server keeps
  Goodbye = 9,          // the answer to the client's own Goodbye (disconnect() or finish())
};

// A short English text for the reason, e.g. "slow receiver"; "unknown" for a number not listed.
const char* toString(ServerReason reason);

enum class DisconnectReason : std::uint8_t {
  ConnectionRefused,  // nothing accepts connections on that port (or a firewall rejects them)
  ConnectFailed,      // the TCP connection could not be opened for another reason (no route...)
  ConnectTimedOut,    // the TCP connection was not established within connectTimeout
  HandshakeTimedOut,  // connected, but no answer to the handshake within handshakeTimeout
  Refused,            // the server refused the handshake (ConnectRefused says why)
  ServerSilent,       // nothing from the server (not even a heartbeat) for serverSilenceTimeout
  ClosedByServer,     // the server closed or reset the connection (time-out, bad input, overload...)
  ProtocolError,      // the server sent something no server of this protocol sends
  SocketError,        // the operating system reported another error on the connection
  Disconnected,       // the client's own Client::disconnect()
  Finished,           // the client's own Client::finish() completed: every queued byte went out
};

// A short English text for the reason, e.g. "handshake timed out".
const char* toString(DisconnectReason reason);

// The connection has ended; it is the last event of a connection, and every connection that
// connect() started ends with exactly one. With ClientSettings::reconnect a lost connection that
// is made again reports Reconnecting instead, and Disconnected comes when the session ends.
struct Disconnected {
  DisconnectReason reason = DisconnectReason::ClosedByServer;
  int systemError = 0;  // errno value when the system reported one (ECONNRESET for a reset), else 0
  // What a revision-4 server said before it closed (ClosedByServer, Refused); None otherwise.
  ServerReason serverReason = ServerReason::None;
  std::string_view serverText;  // the server's own words, e.g. "Slow receiver"; empty with None

  const char* text() const { return toString(reason); }
};

// ClientSettings::reconnect: the connection was lost and the client is connecting again by
// itself; Resumed, SessionLost and Connected, or Disconnected after the last attempt, follow.
struct Reconnecting {
  int attempt = 1;     // 1 for the first attempt after the loss
  Disconnected cause;  // why the lost connection, or the attempt before this one, ended
};

// ClientSettings::reconnect: the server took the session back. The peer ID, the name and the
// channels are what they were. In the 17-byte form Client::channels() already holds what the
// server restated (ChannelState for each channel still joined, ChannelClosed for each destroyed
// meanwhile, both before this), and what the server would have sent meanwhile was dropped, as
// may have been what this client sent just before the loss. In the acknowledged form Resumed
// comes first: the replay of what the client missed follows, as the events they would have been,
// then the channels' restatement.
struct Resumed {
  PeerId peerId{};
  std::string_view name;  // the name the session kept; empty when it had none
  // Something may be lost: the server said it dropped messages for this client (its Missed
  // report), the client dropped sends of its own that the server had not acknowledged (past its
  // 256 KiB), or the connection does not acknowledge at all (the 17-byte Connect form).
  bool mayHaveMissed = false;
};

// ClientSettings::reconnect: the session could not be taken back, so the client connected as
// new: Connected follows with the new peer ID. The name and the channels are gone; set the name
// and join the channels again.
struct SessionLost {
  // Why: NoSuchSession (the server no longer knew the key: it restarted, or the grace period
  // ran out), ShuttingDown or SlowReceiver (the server said so as it closed); None when the
  // server speaks only revision 3, which keeps no sessions.
  ServerReason reason = ServerReason::None;
};

// After a session was taken back, the server restates each channel the session is in; the
// client's roster of that channel is replaced by it.
struct ChannelState {
  ChannelId channelId{};
  std::string_view channelName;
  MemberList members;  // every member in join order, this client included
};

// New kinds are added at the end.
using Event =
    std::variant<Connected, ConnectRefused, NameSet, ChannelJoined, ChannelLeft, ChannelList, RequestRefused,
                 MemberUpdate, MemberLeft, ChannelMessage, PeerMessage, Heartbeat, UdpRegistered, UdpUnavailable,
                 UnknownMessage, Disconnected, Reconnecting, Resumed, SessionLost, ChannelState, MasterChanged,
                 ChannelClosed>;

}  // namespace ostavin::client
