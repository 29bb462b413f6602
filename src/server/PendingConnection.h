#pragma once

#include <array>
#include <cstdint>

#include "protocol/PeerSocket.h"
#include "server/Constants.h"

namespace ostavin {

// An accepted connection that has not yet sent its 14-byte handshake.
struct PendingConnection {
  PendingConnection() { reset(); }
  void reset() {
    socket = nullptr;
    received = 0;
  }

  PeerSocket* socket;  // owned until admission hands it to the new Peer
  std::uint32_t received;  // handshake bytes read so far, 0 to 14
  std::array<std::uint8_t, handshakeSize> handshake;  // only the first `received` bytes count
};

} // namespace ostavin
