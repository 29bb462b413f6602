#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "Limits.h"
#include "net/Connection.h"

namespace ostavin {

// An accepted connection that has not yet sent its 14-byte handshake.
struct PendingConnection {
  PendingConnection(Connection connection, std::uint32_t accepted, std::chrono::milliseconds acceptedAt)
      : connection(std::move(connection)), accepted(accepted), acceptedAt(acceptedAt) {}

  Connection connection;                                // owned until admission hands it to the new peer
  std::uint32_t received = 0;                           // handshake bytes read so far, 0 to 14
  std::array<std::uint8_t, handshakeSize> handshake{};  // only the first `received` bytes count
  std::uint32_t accepted;                // counts accepted connections: orders pending ones as `entries` does
  std::chrono::milliseconds acceptedAt;  // uptime at the accept: the handshake time-out counts from here
};

}  // namespace ostavin
