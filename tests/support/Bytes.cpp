/*
 * Builds framed messages and hex dumps of bytes for tests, and makes GoogleTest print a Message as
 * its type and hex payload.
 */
#include "Bytes.h"

#include <cstdio>
#include <ostream>

namespace ostavin::test {

Bytes framed(std::uint8_t type, const Bytes& payload) {
  std::size_t size = payload.size();
  Bytes out{type};
  // Sizes up to 253 fit in one byte. Byte 254 takes a two-byte little-endian size up to 65534.
  // Byte 255 takes four bytes, so 70000 gives 255, 0x70, 0x11, 0x01, 0x00.
  if (size <= 253) {
    out.push_back(static_cast<std::uint8_t>(size));
  } else if (size <= 65534) {
    out = out + bytes({254}) + u16(static_cast<int>(size));
  } else {
    out = out + bytes({255}) + u16(static_cast<int>(size & 0xFFFF)) + u16(static_cast<int>(size >> 16));
  }
  return out + payload;
}

std::string hex(const Bytes& value) {
  std::string out;
  char digits[4];
  // Only the first 64 bytes are shown, each as two hex digits and a space; longer values end with
  // their total length.
  for (std::size_t i = 0; i < value.size() && i < 64; ++i) {
    std::snprintf(digits, sizeof digits, "%02x ", value[i]);
    out += digits;
  }
  if (value.size() > 64)
    out += "... (" + std::to_string(value.size()) + " bytes)";
  return out;
}

void PrintTo(const Message& message, std::ostream* out) {
  *out << "type " << int{message.type} << ", payload " << hex(message.payload);
}

}  // namespace ostavin::test
