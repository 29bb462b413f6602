#pragma once
// The client's bounded TCP receive buffer and the cutting of messages out of it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ostavin/Frame.h"

namespace ostavin::client {

class IncomingStream {
public:
  // Allocates `capacity` bytes once; the largest message accepted is `capacity` bytes framed.
  explicit IncomingStream(std::size_t capacity);

  // Free space behind the received bytes, for the socket to receive into; then `commit`.
  std::span<std::uint8_t> room();
  void commit(std::size_t received);

  // Copies as much of `bytes` as fits and returns how much that was (tests and fuzzing).
  std::size_t append(ByteView bytes);

  // Cuts the next complete message. Frames stay valid until `compact`.
  CutResult next(Frame& frame);

  // Forgets the messages cut so far and moves the partial rest to the start of the buffer.
  void compact();

  // Received bytes that have not been cut into messages yet.
  std::size_t pending() const { return end_ - start_; }
  void clear() { start_ = end_ = 0; }

private:
  std::vector<std::uint8_t> storage_;  // fixed size: allocated once, never grows
  std::size_t start_ = 0;              // first byte not yet cut
  std::size_t end_ = 0;                // one past the last received byte
};

}  // namespace ostavin::client
