#pragma once

#include <cstddef>
#include <cstdint>

namespace bench {

// The server's message header: [type][S], S <= 253 is the payload size, 254 puts a u16 size
// behind it, 255 a u32 size. Writers use the shortest class; readers accept every class.
constexpr std::uint32_t largestShortSize = 253;
constexpr std::uint32_t largestMediumSize = 65534;
constexpr std::size_t largestHeaderLength = 6;

// The header length a writer uses for a payload of this size.
std::size_t headerLength(std::uint32_t payloadSize);

// Writes the shortest header for the payload size at `at` (room for 6 bytes); returns its length.
std::size_t writeHeader(std::uint8_t* at, std::uint8_t type, std::uint32_t payloadSize);

// One message cut from a received byte stream; the payload points into the caller's bytes.
struct Frame {
  std::uint8_t type = 0;
  const std::uint8_t* payload = nullptr;
  std::uint32_t size = 0;
};

struct FrameCut {
  bool complete = false;
  // Header plus payload once the header is known (also for an incomplete message), else 0: lets a
  // reader tell a message that can never fit its buffer from one that is still arriving.
  std::uint64_t framedLength = 0;
  Frame frame;
};

// Cuts the first message out of [data, data + count).
FrameCut cutFrame(const std::uint8_t* data, std::size_t count);

}  // namespace bench
