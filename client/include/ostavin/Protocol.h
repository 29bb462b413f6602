#pragma once
// Wire constants of the Ostavin protocol, revision 3, as a client sees them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ostavin::client {

using PeerId = std::uint16_t;     // lowest free number below the server's peer limit (128)
using ChannelId = std::uint16_t;  // lowest free number below the server's channel limit (32)
using ByteView = std::span<const std::uint8_t>;

// Default TCP port; the server receives UDP on the same port number.
inline constexpr std::uint16_t defaultPort = 6123;

// The first 14 bytes of every connection, before framing starts.
inline constexpr std::array<std::uint8_t, 14> handshake{
    0x00, 0x00, 0x0B, 0x00, 'r', 'e', 'v', 'i', 's', 'i', 'o', 'n', ' ', '3'};

// Type bytes. The high four bits are the category; the low four bits of channel and
// peer messages are the sender's to use and reach the receivers unchanged.
namespace type {
inline constexpr std::uint8_t request = 0x00;          // client to server, payload byte 0 = RequestCode
inline constexpr std::uint8_t response = 0x00;         // server to client, payload byte 0 = RequestCode
inline constexpr std::uint8_t channelMessage = 0x20;   // both directions, TCP and UDP
inline constexpr std::uint8_t peerMessage = 0x30;      // both directions, TCP and UDP
inline constexpr std::uint8_t udpRegistration = 0x70;  // client to server, UDP
inline constexpr std::uint8_t keepAlive = 0x90;        // client to server, TCP
inline constexpr std::uint8_t memberNotice = 0x90;     // server to client: MemberUpdate or MemberLeft
inline constexpr std::uint8_t udpRegistrationReply = 0xA0;  // server to client, UDP
inline constexpr std::uint8_t heartbeat = 0xB0;        // server to client, TCP
}  // namespace type

inline constexpr std::uint8_t categoryOf(std::uint8_t typeByte) { return typeByte >> 4; }
inline constexpr std::uint8_t category(std::uint8_t typeByte) { return typeByte & 0xF0; }

// First payload byte of requests and of the responses that answer them.
enum class RequestCode : std::uint8_t {
  Connect = 0,  // only in the server's answer to the handshake
  SetName = 1,
  JoinChannel = 2,
  LeaveChannel = 3,
  ChannelList = 4,
};

// Flags of a JoinChannel request; they matter only when the request creates the channel.
struct ChannelFlags {
  bool hidden = false;         // bit 0: left out of the channel list
  bool closedOnLeave = false;  // bit 1: destroyed when its master leaves

  constexpr std::uint8_t bits() const {
    return static_cast<std::uint8_t>((hidden ? 1 : 0) | (closedOnLeave ? 2 : 0));
  }
};

// Framing: [type][S] with S <= 253 the payload size; S = 254 adds a u16 size, S = 255 a u32 size.
inline constexpr std::size_t largestShortSize = 253;
inline constexpr std::uint8_t sizeMarker16 = 254;
inline constexpr std::uint8_t sizeMarker32 = 255;
inline constexpr std::size_t largestHeader = 6;

// The server cuts messages out of a 65536-byte buffer per peer: a longer framed message can
// never complete there and ends with the sender being disconnected, so the client refuses it.
inline constexpr std::size_t largestOutgoingFramed = 65536;

// Largest UDP payload over IPv4 (65535 minus the IP and UDP headers).
inline constexpr std::size_t largestDatagram = 65507;

// Fixed parts of the relayed layout (tag u8, channel u16, sender u16, then data).
inline constexpr std::size_t relayedPrefix = 5;

// Protocol integers are little-endian.
inline constexpr std::uint16_t readU16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}
inline constexpr std::uint32_t readU32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}
inline constexpr void writeU16(std::uint8_t* bytes, std::uint16_t value) {
  bytes[0] = static_cast<std::uint8_t>(value);
  bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace ostavin::client
