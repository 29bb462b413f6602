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

// The session key of revision 4: 16 random bytes the server hands out with the peer ID. The rest
// of revision 4's wire format (the handshake, the Connect request in both forms, Closing, Missed,
// the statuses of ChannelState and of a session taken back) is Wire.h's.
inline constexpr std::size_t sessionKeySize = wire::sessionKeySize;
using wire::SessionKey;

}  // namespace ostavin::client
