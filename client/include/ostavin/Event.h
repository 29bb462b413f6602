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

// The client is no longer in a channel: it left, or the channel was destroyed under it.
struct ChannelLeft {
  ChannelId channelId{};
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
// the longest-standing member is master now: see Client::channel().
struct MemberLeft {
  ChannelId channelId{};
  PeerId peerId{};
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
// connect() started ends with exactly one.
struct Disconnected {
  DisconnectReason reason = DisconnectReason::ClosedByServer;
  int systemError = 0;  // errno value when the system reported one (ECONNRESET for a reset), else 0

  const char* text() const { return toString(reason); }
};

using Event = std::variant<Connected, ConnectRefused, NameSet, ChannelJoined, ChannelLeft, ChannelList, RequestRefused,
                           MemberUpdate, MemberLeft, ChannelMessage, PeerMessage, Heartbeat, UdpRegistered,
                           UdpUnavailable, UnknownMessage, Disconnected>;

}  // namespace ostavin::client
