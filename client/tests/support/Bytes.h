#pragma once
// Building byte strings for tests: raw({0x00, 0x01}) + "name".

#include <cstdint>
#include <initializer_list>
#include <string>

#include "ostavin/Protocol.h"

namespace ostavin::client::test {

inline std::string raw(std::initializer_list<int> values) {
  std::string bytes;
  for (const int value : values)
    bytes += static_cast<char>(value);
  return bytes;
}

inline std::string u16(unsigned value) { return raw({static_cast<int>(value & 0xFF), static_cast<int>(value >> 8)}); }

inline ByteView view(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

inline std::string text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// What a client sends first, and a stand-in server's accepted Connect answer for peer 2.
inline const std::string handshakeBytes = raw({0, 0, 0x0B, 0}) + "revision 3";
inline const std::string accepted = raw({0x00, 11, 0, 1, 2, 0}) + "banner!";

}  // namespace ostavin::client::test
