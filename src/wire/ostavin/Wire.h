#pragma once
// The wire format of the Ostavin protocol, revision 3: message header, type bytes, request codes,
// little-endian integers and the handshake. Header-only and free of dependencies, so that the
// server, the client library and the bench tool all speak from this one definition.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ostavin::wire {

// --- Integers: every multi-byte integer on both wires is little-endian. ---

constexpr std::uint16_t readU16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }

constexpr std::uint32_t readU32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

constexpr void writeU16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

constexpr void writeU32(std::uint8_t* at, std::uint32_t value) {
  writeU16(at, static_cast<std::uint16_t>(value));
  writeU16(at + 2, static_cast<std::uint16_t>(value >> 16));
}

// The port the server listens on, TCP and UDP.
inline constexpr std::uint16_t port = 6123;

// --- Identifiers: distinct types, so that a peer and a channel cannot be passed in each other's
// place: PeerId{3}, ChannelId{0}; number() gives the integer back. ---

enum class PeerId : std::uint16_t {};     // lowest free number below the server's peer limit (128)
enum class ChannelId : std::uint16_t {};  // lowest free number below the server's channel limit (32)

constexpr std::uint16_t number(PeerId id) { return static_cast<std::uint16_t>(id); }
constexpr std::uint16_t number(ChannelId id) { return static_cast<std::uint16_t>(id); }

constexpr PeerId readPeerId(const std::uint8_t* at) { return PeerId{readU16(at)}; }
constexpr ChannelId readChannelId(const std::uint8_t* at) { return ChannelId{readU16(at)}; }
constexpr void writeId(std::uint8_t* at, PeerId id) { writeU16(at, number(id)); }
constexpr void writeId(std::uint8_t* at, ChannelId id) { writeU16(at, number(id)); }

// --- The handshake: the first 14 bytes of every connection, before framing starts. ---

inline constexpr std::size_t handshakeSize = 14;
inline constexpr std::array<std::uint8_t, handshakeSize> handshake{0x00, 0x00, 0x0B, 0x00, 'r', 'e', 'v',
                                                                   'i',  's',  'i',  'o',  'n', ' ', '3'};
// Revision 4 (sessions) is opted into with the same shape: a client that sends it follows it with a
// Connect request carrying a session key, or zeros for a new session.
inline constexpr std::array<std::uint8_t, handshakeSize> handshakeRevision4{0x00, 0x00, 0x0B, 0x00, 'r', 'e', 'v',
                                                                            'i',  's',  'i',  'o',  'n', ' ', '4'};

// --- Revision 4: sessions. ---

// A session's key: 16 random bytes, the bearer secret that takes a session back and binds its UDP.
inline constexpr std::size_t sessionKeySize = 16;
using SessionKey = std::array<std::uint8_t, sessionKeySize>;
// The Connect request behind a revision-4 handshake: [00][17][00][key], 19 bytes framed.
inline constexpr std::size_t connectRequestSize = 2 + 1 + sessionKeySize;
// A position in one direction of a session's acknowledged stream: framed bytes counted since the
// session began, over all its connections. 64 bits, so a long session never wraps.
inline constexpr std::size_t streamPositionSize = 8;
// The acknowledged Connect request: [00][25][00][key][received u64], 27 bytes framed. It opts into
// acknowledgements (Connect answer and heartbeat say what the server took, keep-alives what the
// client received) and into the replay of what the other side missed when a session is taken back.
inline constexpr std::size_t acknowledgedConnectRequestSize = connectRequestSize + streamPositionSize;

// --- Type bytes. The high four bits are the category, which selects the handler; the low four
// bits of channel and peer messages belong to the sender and reach the receivers unchanged. ---

enum class Category : std::uint8_t {
  Request = 0x0,          // client to server over TCP; payload byte 0 is the RequestCode
  ChannelMessage = 0x2,   // both directions, TCP and UDP
  PeerMessage = 0x3,      // both directions, TCP and UDP
  UdpRegistration = 0x7,  // client to server over UDP
  KeepAlive = 0x9,        // client to server over TCP, any payload
};

constexpr Category categoryOf(std::uint8_t type) { return static_cast<Category>(type >> 4); }

// Exact type bytes of what the server sends, and the usual ones a client sends.
namespace type {
inline constexpr std::uint8_t request = 0x00;
inline constexpr std::uint8_t response = 0x00;  // Connect answer and request responses
inline constexpr std::uint8_t channelMessage = 0x20;
inline constexpr std::uint8_t peerMessage = 0x30;
inline constexpr std::uint8_t udpRegistration = 0x70;
inline constexpr std::uint8_t keepAlive = 0x90;
inline constexpr std::uint8_t notification = 0x90;  // MemberUpdate (5 bytes or more), MemberLeft (4 bytes)
inline constexpr std::uint8_t udpRegistrationReply = 0xA0;
inline constexpr std::uint8_t heartbeat = 0xB0;
inline constexpr std::uint8_t closing = 0xC0;  // revision 4: [reason][text], then the close
// Revision 4, acknowledged stream: [messages u32][bytes u64] the server no longer held for a
// session it took back, sent right after the Connect answer.
inline constexpr std::uint8_t missed = 0xD0;
}  // namespace type

// First payload byte of a request and of the response that answers it; 0 only in the server's
// answer to the handshake.
enum class RequestCode : std::uint8_t {
  Connect = 0,
  SetName = 1,
  JoinChannel = 2,
  LeaveChannel = 3,
  ChannelList = 4,
  Goodbye = 5,  // revision 4: the client leaves on purpose; the session ends at once
};

// Second payload byte of a response.
enum class Status : std::uint8_t {
  Refused = 0,
  Done = 1,
  Resumed = 2,  // revision 4: a Connect that took its session back
  State = 3,    // revision 4: a channel's state, after a session was taken back
};

// Revision 4: why the server closes a connection, the first byte of its Closing message.
enum class CloseReason : std::uint8_t {
  TimedOut = 1,
  ServerFull = 2,
  SlowReceiver = 3,
  MessageTooLarge = 4,
  ProtocolError = 5,
  TakenOver = 6,
  ShuttingDown = 7,
  NoSuchSession = 8,
  Goodbye = 9,  // the answer to the client's Goodbye
};

// Flags byte of a JoinChannel request; they count only when the request creates the channel.
inline constexpr std::uint8_t hiddenFlag = 0x01;         // left out of the channel list
inline constexpr std::uint8_t closedOnLeaveFlag = 0x02;  // destroyed as soon as its master leaves

// Third byte of a successful JoinChannel response.
inline constexpr std::uint8_t channelCreated = 1;
inline constexpr std::uint8_t channelJoined = 0;

// --- The header in front of every TCP message, both directions:
// [type][S] with S up to 253 the payload size; S = 254: a u16 size follows; S = 255: a u32 size. ---

inline constexpr std::uint32_t largestShortPayload = 253;
inline constexpr std::uint32_t largestMediumPayload = 65534;  // 65535 already takes the 6-byte header
inline constexpr std::uint8_t size16Marker = 254;
inline constexpr std::uint8_t size32Marker = 255;
inline constexpr std::size_t maxHeaderLength = 6;

// Writers always use the shortest class.
constexpr std::size_t headerLength(std::uint32_t payloadSize) {
  return payloadSize <= largestShortPayload ? 2 : payloadSize <= largestMediumPayload ? 4 : 6;
}

// Writes the shortest header for the payload size at `out` (room for 6 bytes); returns its length.
constexpr std::size_t writeHeader(std::uint8_t* out, std::uint8_t type, std::uint32_t payloadSize) {
  out[0] = type;
  if (payloadSize <= largestShortPayload) {
    out[1] = static_cast<std::uint8_t>(payloadSize);
    return 2;
  }
  if (payloadSize <= largestMediumPayload) {
    out[1] = size16Marker;
    writeU16(out + 2, static_cast<std::uint16_t>(payloadSize));
    return 4;
  }
  out[1] = size32Marker;
  writeU32(out + 2, payloadSize);
  return 6;
}

struct Header {
  std::uint8_t type = 0;
  std::uint32_t length = 0;       // 2, 4 or 6
  std::uint32_t payloadSize = 0;  // as announced: readers accept every class for every size
  // Header plus payload, 64-bit so that a size near 4 GiB cannot wrap around.
  constexpr std::uint64_t framedLength() const { return std::uint64_t{length} + payloadSize; }
};

// The header at the start of `available` bytes, once all of its bytes have arrived. The message is
// complete when framedLength() is at most `available`.
constexpr std::optional<Header> readHeader(const std::uint8_t* bytes, std::size_t available) {
  if (available < 2)
    return std::nullopt;
  const std::uint8_t size = bytes[1];
  if (size < size16Marker)
    return Header{bytes[0], 2, size};
  if (size == size16Marker)
    return available < 4 ? std::nullopt : std::optional<Header>(Header{bytes[0], 4, readU16(bytes + 2)});
  return available < 6 ? std::nullopt : std::optional<Header>(Header{bytes[0], 6, readU32(bytes + 2)});
}

// --- Payload layouts. ---

// Names and channel names travel behind a one-byte length, so none is longer than this.
inline constexpr std::size_t longestName = 255;

// A relayed channel or peer message reads [tag][channel u16][sender u16][data], over TCP and UDP.
inline constexpr std::size_t relayedFixedPart = 5;
// What a client sends: [tag][channel][data] and [tag][channel][target][data].
inline constexpr std::uint32_t channelMessageMinimum = 3;
inline constexpr std::uint32_t peerMessageMinimum = 5;

// Datagrams: [type][peer][token...], [type][sender][tag][channel][data] and
// [type][sender][tag][channel][target][data].
inline constexpr std::size_t registrationMinimum = 3;
// Revision 4: [type][peer][key][token...].
inline constexpr std::size_t keyedRegistrationMinimum = 3 + sessionKeySize;
inline constexpr std::size_t channelDatagramMinimum = 6;
inline constexpr std::size_t peerDatagramMinimum = 8;

}  // namespace ostavin::wire

namespace ostavin::wire {

// --- Limits of the transport that both ends must respect. ---

// The server cuts each client's messages out of a buffer of this size: a message whose header
// and payload together are longer can never complete, and its sender is disconnected.
inline constexpr std::size_t largestFramedToServer = 65536;

// Largest UDP payload over IPv4: 65535 minus the IP and UDP headers.
inline constexpr std::size_t largestDatagram = 65507;

}  // namespace ostavin::wire
