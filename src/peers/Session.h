#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <ostavin/Wire.h>

namespace ostavin {

// What a peer's connection opted into. Revision 3 ends with its connection; a revision-4 session
// has a key, a reason before every close, and outlives a lost connection by a grace period.
struct Session {
  std::uint8_t revision = 3;
  wire::SessionKey key{};                           // revision 4 only: the bearer secret that takes the session back
  std::optional<std::chrono::milliseconds> lostAt;  // its connection ended then: in its grace period
  // The acknowledged stream (opted into by the longer Connect request): heartbeats and the Connect
  // answer carry `taken`, and what it is sent is kept until the client says it received it.
  bool acknowledged = false;
  std::uint64_t taken = 0;  // bytes of whole messages cut out of its stream, over all its connections
};

// Whether `presented` (16 bytes) is the key. Every byte is compared whatever the first ones were:
// how long it takes tells nothing of the key.
inline bool isKey(const wire::SessionKey& key, const std::uint8_t* presented) {
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < key.size(); ++i)
    difference |= static_cast<std::uint8_t>(key[i] ^ presented[i]);
  return difference == 0;
}

}  // namespace ostavin
