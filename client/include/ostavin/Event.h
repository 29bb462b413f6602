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
  PeerId peerId = 0;        // this client's ID, named in every datagram it sends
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
  ChannelId channelId = 0;
  std::string_view channelName;
  bool created = false;  // true: the client created it and is its master and only member
  MemberList members;    // members before the client, in join order (empty when created)
};

// The client is no longer in a channel: it left, or the channel was destroyed under it.
struct ChannelLeft {
  ChannelId channelId = 0;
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

// A member of one of the client's channels joined it or changed its name.
struct MemberUpdate {
  ChannelId channelId = 0;
  PeerId peerId = 0;
  bool master = false;
  std::string_view name;
};

// A member left one of the client's channels (the channel lives on).
struct MemberLeft {
  ChannelId channelId = 0;
  PeerId peerId = 0;
};

// A message relayed by the server, sent to a whole channel.
struct ChannelMessage {
  Transport transport = Transport::Tcp;
  std::uint8_t lowBits = 0;  // low four bits of the type byte, as the sender chose them
  std::uint8_t tag = 0;
  ChannelId channelId = 0;
  PeerId senderId = 0;
  ByteView data;

  std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

// A message relayed by the server, sent to this client alone.
struct PeerMessage {
  Transport transport = Transport::Tcp;
  std::uint8_t lowBits = 0;
  std::uint8_t tag = 0;
  ChannelId channelId = 0;  // the channel the sender named, which both share
  PeerId senderId = 0;
  ByteView data;

  std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

// The server's periodic sign of life (every 3 seconds by default).
struct Heartbeat {};

// The server confirmed the UDP registration: datagrams can now be sent and received.
struct UdpRegistered {
  PeerId peerId = 0;  // as echoed by the server
  ByteView token;     // the client's token, as echoed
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
  ConnectFailed,   // the TCP connection could not be opened
  Refused,         // the server refused the handshake
  ClosedByServer,  // the server closed or reset the connection (time-out, bad input, overload...)
  Finished,        // `Client::finish` completed: every queued byte went out
  ProtocolError,   // the server sent something no server of this protocol sends
  SocketError,     // the operating system reported an error on the connection
};

// The connection has ended; it is the last event of a connection.
struct Disconnected {
  DisconnectReason reason = DisconnectReason::ClosedByServer;
  int systemError = 0;  // errno value when the system reported one (ECONNRESET for a reset), else 0
};

using Event = std::variant<Connected, ConnectRefused, NameSet, ChannelJoined, ChannelLeft, ChannelList,
                           RequestRefused, MemberUpdate, MemberLeft, ChannelMessage, PeerMessage,
                           Heartbeat, UdpRegistered, UdpUnavailable, UnknownMessage, Disconnected>;

const char* toString(DisconnectReason reason);

}  // namespace ostavin::client
