#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace ostavin::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int value : values)
    out.push_back(static_cast<std::uint8_t>(value));
  return out;
}

inline Bytes text(std::string_view value) { return Bytes(value.begin(), value.end()); }

inline Bytes operator+(Bytes left, const Bytes& right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

inline Bytes u16(int value) { return bytes({value & 0xFF, (value >> 8) & 0xFF}); }

inline Bytes u64(std::uint64_t value) {
  Bytes out;
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

inline Bytes repeat(std::uint8_t value, std::size_t count) { return Bytes(count, value); }

// One framed message: its type byte and its payload.
struct Message {
  std::uint8_t type = 0;
  Bytes payload;
  bool operator==(const Message&) const = default;
};

// The shortest header for the payload, as the server writes them, then the payload.
Bytes framed(std::uint8_t type, const Bytes& payload);

// Hex dump for assertion messages.
std::string hex(const Bytes& value);

// How GoogleTest shows a message in a failed assertion (its bytes otherwise).
void PrintTo(const Message& message, std::ostream* out);

}  // namespace ostavin::test
