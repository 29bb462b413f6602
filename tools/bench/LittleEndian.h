/*
 * Reads and writes fixed-width unsigned integers as little-endian bytes at a raw pointer, with no
 * alignment requirement; the caller provides room for 2, 4 or 8 bytes.
 */
#pragma once

#include <cstdint>

namespace bench {

// Every integer on both wires we speak is little-endian.
inline void storeUint16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void storeUint32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void storeUint64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint16_t loadUint16(const std::uint8_t* at) {
  // at[1] is promoted to int before the shift, so its bits are not lost.
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

inline std::uint32_t loadUint32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  // Builds from the highest-addressed byte down: bytes 01 02 03 04 give 0x04030201.
  for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

inline std::uint64_t loadUint64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

}  // namespace bench
