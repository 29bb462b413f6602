#pragma once

#include <cstdint>

namespace ostavin {

// High four bits of a type byte: which handler a message goes to.
enum MessageCategory : std::uint8_t {
  RequestCategory = 0,
  ChannelMessageCategory = 2,
  PeerMessageCategory = 3,
  UdpRegistrationCategory = 7,
  KeepAliveCategory = 9,
};

// Exact type bytes of the messages the server composes itself.
enum MessageType : std::uint8_t {
  ResponseType = 0x00,       // Connect response and request responses
  NotificationType = 0x90,   // MemberUpdate (5 bytes or more), MemberLeft (4 bytes)
  UdpRegistrationReplyType = 0xA0,
  HeartbeatType = 0xB0,
};

// [type][S]: S up to 253 is the size; 254: a 16-bit size follows; 255: a 32-bit size follows.
inline constexpr std::uint32_t maxHeaderLength = 6;
inline constexpr std::uint8_t size16Marker = 254;
inline constexpr std::uint8_t size32Marker = 255;

inline std::uint16_t readUint16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline void writeUint16(std::uint8_t* p, std::uint16_t value) {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
}

struct MessageHeader {
  std::uint32_t headerLength;  // 2, 4 or 6
  std::uint32_t payloadLength;
};

// Reads the header at the start of `available` bytes. False while the header or its payload has
// not arrived whole; sizes near 4 GiB simply never complete.
inline bool cutMessage(const std::uint8_t* bytes, std::uint32_t available, MessageHeader& header) {
  if (available < 2)
    return false;
  std::uint8_t size = bytes[1];
  if (size < size16Marker) {
    header = {2, size};
  } else if (size == size16Marker) {
    if (available < 4)
      return false;
    header = {4, readUint16(bytes + 2)};
  } else {
    if (available < 6)
      return false;
    header = {6, static_cast<std::uint32_t>(bytes[2] | (bytes[3] << 8) | (bytes[4] << 16)) |
                     (static_cast<std::uint32_t>(bytes[5]) << 24)};
  }
  return header.payloadLength <= available - header.headerLength;
}

// Writes the shortest header for a payload of `size` bytes; returns its length.
inline std::uint32_t writeMessageHeader(std::uint8_t* out, std::uint8_t type, std::uint32_t size) {
  out[0] = type;
  if (size < size16Marker) {
    out[1] = static_cast<std::uint8_t>(size);
    return 2;
  }
  if (size < 65535) {
    out[1] = size16Marker;
    writeUint16(out + 2, static_cast<std::uint16_t>(size));
    return 4;
  }
  out[1] = size32Marker;
  writeUint16(out + 2, static_cast<std::uint16_t>(size));
  writeUint16(out + 4, static_cast<std::uint16_t>(size >> 16));
  return 6;
}

} // namespace ostavin
