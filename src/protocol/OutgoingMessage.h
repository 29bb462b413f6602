#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "Limits.h"

namespace ostavin {

// The one buffer in which the server composes every message of its own, one at a time. The payload
// starts at offset 6 so that the header can be written in front of it without moving anything,
// and the whole message goes out in one send.
class OutgoingMessage {
public:
  OutgoingMessage();

  void start(std::uint8_t messageType);
  void appendByte(std::uint8_t value);
  void appendUint16(std::uint16_t value);
  void appendBytes(std::string_view bytes);

  // Writes the header in front of the payload; returns the position of the message's first byte.
  std::uint32_t writeHeader();
  // Payload length plus the header length (2, 4 or 6).
  std::uint32_t framedLength() const;
  // The framed message: writeHeader, then the bytes from there.
  std::span<const std::uint8_t> frame();

  std::uint32_t capacity() const { return capacity_; }
  std::uint32_t length() const { return length_; }

private:
  void reserve(std::uint32_t extra);

  std::uint32_t capacity_ = outgoingInitialCapacity;  // size of storage; only ever doubles
  std::uint32_t length_ = 0;                          // payload bytes appended so far
  std::uint8_t type_ = 0;                             // type byte of the message being composed
  std::unique_ptr<std::uint8_t[]> storage_;           // bytes 0-5 reserved for the header
};

}  // namespace ostavin
