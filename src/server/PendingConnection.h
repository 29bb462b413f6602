#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "Limits.h"
#include "net/Connection.h"

namespace ostavin {

// An accepted connection that has not yet sent its 14-byte handshake (and, for revision 4, the
// Connect request behind it).
struct PendingConnection {
  PendingConnection(Connection connection, std::uint32_t accepted, std::chrono::milliseconds acceptedAt)
      : connection(std::move(connection)), accepted(accepted), acceptedAt(acceptedAt) {}

  // The handshake, then for revision 4 the Connect request (17-byte payload, or 25 in the
  // acknowledged form): everything read before framing starts.
  static constexpr std::size_t longestOpening = handshakeSize + wire::acknowledgedConnectRequestSize;
  // The handshake and the Connect request's header: its size byte says how much more to read.
  static constexpr std::size_t connectHeaderEnd = handshakeSize + 2;

  Connection connection;                   // owned until admission hands it to the new peer
  std::uint32_t received = 0;              // opening bytes read so far
  std::uint32_t expected = handshakeSize;  // opening bytes to read: 14, then 16, then 33 or 41 for revision 4
  std::array<std::uint8_t, longestOpening> opening{};  // only the first `received` bytes count
  std::uint32_t accepted;                // counts accepted connections: orders pending ones as `entries` does
  std::chrono::milliseconds acceptedAt;  // uptime at the accept: the handshake time-out counts from here
};

}  // namespace ostavin
