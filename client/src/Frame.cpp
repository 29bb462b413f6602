#include "ostavin/Frame.h"

namespace ostavin::client {

std::size_t writeHeader(std::uint8_t* out, std::uint8_t typeByte, std::size_t payloadSize) {
  out[0] = typeByte;
  if (payloadSize <= largestShortSize) {
    out[1] = static_cast<std::uint8_t>(payloadSize);
    return 2;
  }
  if (payloadSize < 65535) {
    out[1] = sizeMarker16;
    writeU16(out + 2, static_cast<std::uint16_t>(payloadSize));
    return 4;
  }
  out[1] = sizeMarker32;
  const auto size32 = static_cast<std::uint32_t>(payloadSize);
  writeU16(out + 2, static_cast<std::uint16_t>(size32));
  writeU16(out + 4, static_cast<std::uint16_t>(size32 >> 16));
  return 6;
}

CutResult cutFrame(ByteView bytes, std::size_t largestFramed, Frame& frame) {
  if (bytes.size() < 2) return CutResult::Incomplete;
  const std::uint8_t sizeByte = bytes[1];
  std::size_t header = 2;
  std::uint64_t payloadSize = sizeByte;
  if (sizeByte == sizeMarker16) {
    header = 4;
    if (bytes.size() < header) return CutResult::Incomplete;
    payloadSize = readU16(bytes.data() + 2);
  } else if (sizeByte == sizeMarker32) {
    header = 6;
    if (bytes.size() < header) return CutResult::Incomplete;
    payloadSize = readU32(bytes.data() + 2);
  }
  // 64-bit sum: a u32 size near 4 GiB cannot wrap around.
  const std::uint64_t framed = header + payloadSize;
  if (framed > largestFramed) return CutResult::TooLarge;
  if (framed > bytes.size()) return CutResult::Incomplete;
  frame.type = bytes[0];
  frame.payload = bytes.subspan(header, static_cast<std::size_t>(payloadSize));
  frame.framedLength = static_cast<std::size_t>(framed);
  return CutResult::Complete;
}

}  // namespace ostavin::client
