#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <ostavin/Wire.h>

#include "Limits.h"

namespace ostavin {

// A peer's TCP receive buffer: bytes received and not yet consumed as messages. The whole 64 KiB
// lives in the record, allocated once at admission, so no buffer is allocated per message.
// Between receives the unconsumed bytes start at offset 0: they are the beginning of a message that
// has not arrived whole, or messages whose handling was put off (a peer that spent its budget).
struct ReceiveBuffer {
  ReceiveBuffer() { reset(); }
  void reset() {
    bytes.fill(0);
    bufferedCount = 0;
    bufferedOffset = 0;
  }

  // Where the next receive goes, and how much it may take: 0 when the buffer is full, which reads
  // as a closed connection, so a message that can never fit ends its peer.
  std::uint8_t* end() { return bytes.data() + bufferedOffset + bufferedCount; }
  std::uint32_t room() const { return receiveBufferSize - bufferedOffset - bufferedCount; }

  // Hands every complete message to `handle(type, payload, size)` in arrival order, consuming it,
  // until `handle` returns false: that message and the ones after it stay for a later call. The
  // payload is a view into the buffer, valid until compact().
  template <typename Handle>
  void cutMessages(Handle&& handle) {
    while (auto header = wire::readHeader(bytes.data() + bufferedOffset, bufferedCount)) {
      if (header->framedLength() > bufferedCount)
        return;  // sizes near 4 GiB simply never complete
      const std::uint32_t length = header->length + header->payloadSize;
      const std::uint8_t* payload = bytes.data() + bufferedOffset + header->length;
      if constexpr (std::is_void_v<std::invoke_result_t<Handle, std::uint8_t, const std::uint8_t*, std::uint32_t>>)
        handle(header->type, payload, header->payloadSize);
      else if (!handle(header->type, payload, header->payloadSize))
        return;
      bufferedOffset += length;
      bufferedCount -= length;
    }
  }

  // Moves the leftover partial message to the front, once nothing points into the buffer any more.
  void compact() {
    if (bufferedCount > 0 && bufferedOffset > 0)
      std::memmove(bytes.data(), bytes.data() + bufferedOffset, bufferedCount);
    bufferedOffset = 0;
  }

  std::array<std::uint8_t, receiveBufferSize> bytes;
  std::uint32_t bufferedCount;   // unconsumed bytes
  std::uint32_t bufferedOffset;  // position of the first unconsumed byte; 0 between receives
};

}  // namespace ostavin
