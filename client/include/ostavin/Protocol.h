#pragma once
// The client's view of the protocol: ID types, flags and the limits it enforces before sending.
// Header, type bytes, request codes and integers come from the one wire definition, Wire.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ostavin/Wire.h"

namespace ostavin::client {

// Distinct types, so that a channel, a peer and a tag cannot be passed in each other's place:
// PeerId{3}, ChannelId{0}, Tag{7}; number() gives the integer back, for printing. The IDs are the
// wire definition's, shared with the server.
using wire::ChannelId;
using wire::number;
using wire::PeerId;
enum class Tag : std::uint8_t {};  // the sender's byte in front of relayed data

constexpr std::uint8_t number(Tag tag) { return static_cast<std::uint8_t>(tag); }

using ByteView = std::span<const std::uint8_t>;
using wire::RequestCode;

// Default TCP port; the server receives UDP on the same port number.
inline constexpr std::uint16_t defaultPort = wire::port;

// Flags of a JoinChannel request; they matter only when the request creates the channel.
struct ChannelFlags {
  bool hidden = false;         // left out of the channel list
  bool closedOnLeave = false;  // destroyed when its master leaves

  constexpr std::uint8_t bits() const {
    return static_cast<std::uint8_t>((hidden ? wire::hiddenFlag : 0) | (closedOnLeave ? wire::closedOnLeaveFlag : 0));
  }
};

// The server cuts messages out of a 65536-byte buffer per peer: a longer framed message can
// never complete there and ends with the sender being disconnected, so the client refuses it.
// That leaves 65529 data bytes for a channel message and 65527 for a peer message.
inline constexpr std::size_t largestOutgoingFramed = wire::largestFramedToServer;

// Largest UDP payload over IPv4 (65535 minus the IP and UDP headers).
inline constexpr std::size_t largestDatagram = wire::largestDatagram;

// The revision of the protocol a connection speaks. Every server speaks 3; revision 4 adds
// sessions: a key that takes the session back after a lost connection, UDP registrations that
// carry that key, and the server's reason before it closes a connection.
enum class Revision : std::uint8_t { Three = 3, Four = 4 };

// The session key of revision 4: 16 random bytes the server hands out with the peer ID.
inline constexpr std::size_t sessionKeySize = 16;
using SessionKey = std::array<std::uint8_t, sessionKeySize>;

// What revision 4 adds to the wire format. The client keeps its own copy until the server's
// definition of revision 4 joins Wire.h.
namespace revision4 {
inline constexpr std::array<std::uint8_t, wire::handshakeSize> handshake{0x00, 0x00, 0x0B, 0x00, 'r', 'e', 'v',
                                                                         'i',  's',  'i',  'o',  'n', ' ', '4'};
// The Connect request that follows the handshake: [0][key], the key all zero for a new session.
inline constexpr std::size_t connectRequestSize = 1 + sessionKeySize;
inline constexpr std::size_t openingSize = wire::handshakeSize + 2 + connectRequestSize;  // 33 bytes
// Connect answer [0][status][peer u16][key 16][banner]: status 1 new session, 2 taken back.
inline constexpr std::uint8_t statusNew = 1;
inline constexpr std::uint8_t statusResumed = 2;
inline constexpr std::size_t connectAnswerFixedPart = 4 + sessionKeySize;
// ChannelState after a session was taken back: [2][3][L][name][channel u16][members...].
inline constexpr std::uint8_t channelStateCode = 2;
inline constexpr std::uint8_t channelStateStatus = 3;
// Closing, the server's last message on a connection: [reason u8][text].
inline constexpr std::uint8_t closingType = 0xC0;
// UDP registration: [0x70..0x7F][peer u16][key 16][token...].
inline constexpr std::size_t registrationHead = 3 + sessionKeySize;
}  // namespace revision4

}  // namespace ostavin::client
