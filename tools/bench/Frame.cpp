/*
 * Encodes and decodes the server's message header: headerLength and writeHeader pick the shortest
 * of the three size classes, and cutFrame parses any class from the front of a byte stream and
 * reports whether the whole message is present yet.
 */
#include "Frame.h"

#include "LittleEndian.h"

namespace bench {

namespace {
constexpr std::uint8_t mediumMarker = 254;
constexpr std::uint8_t largeMarker = 255;
}  // namespace

std::size_t headerLength(std::uint32_t payloadSize) {
  if (payloadSize <= largestShortSize) return 2;
  if (payloadSize <= largestMediumSize) return 4;
  return 6;
}

std::size_t writeHeader(std::uint8_t* at, std::uint8_t type, std::uint32_t payloadSize) {
  at[0] = type;
  if (payloadSize <= largestShortSize) {
    at[1] = static_cast<std::uint8_t>(payloadSize);
    return 2;
  }
  if (payloadSize <= largestMediumSize) {
    at[1] = mediumMarker;
    storeUint16(at + 2, static_cast<std::uint16_t>(payloadSize));
    return 4;
  }
  at[1] = largeMarker;
  storeUint32(at + 2, payloadSize);
  return 6;
}

FrameCut cutFrame(const std::uint8_t* data, std::size_t count) {
  FrameCut cut;
  // With fewer than two bytes, complete stays false and framedLength stays 0, so the caller just
  // waits for more.
  if (count < 2) return cut;
  std::size_t header = 2;
  std::uint32_t size = data[1];
  if (data[1] == mediumMarker) {
    header = 4;
    if (count < header) return cut;
    size = loadUint16(data + 2);
  } else if (data[1] == largeMarker) {
    header = 6;
    if (count < header) return cut;
    size = loadUint32(data + 2);
  }
  // Summed in 64 bits. A header [7][5] gives 2 + 5 = 7, and framedLength is set even when the
  // message is still incomplete.
  cut.framedLength = header + static_cast<std::uint64_t>(size);
  if (cut.framedLength > count) return cut;
  cut.complete = true;
  cut.frame = Frame{data[0], data + header, size};
  return cut;
}

}  // namespace bench
