#pragma once

#include <cstddef>
#include <cstdint>

namespace bench {

// What every message's data carries so that receivers can measure it:
//   [send time, monotonic ns, u64][sequence u32][sender's bench index u16] ... [check u16]
// The check sits in the data's last two bytes, so a message that was cut at the wrong place or
// mixed with another one's bytes shows up as corrupt.
constexpr std::size_t probeLength = 16;  // also the smallest data size a run may use

struct Probe {
  std::uint64_t sendNanoseconds = 0;
  std::uint32_t sequence = 0;
  std::uint16_t sender = 0;
};

// `data` has `size` >= probeLength bytes; only the probe's bytes are written.
void writeProbe(std::uint8_t* data, std::size_t size, const Probe& probe);

// False when the data is too short or its check does not match.
bool readProbe(const std::uint8_t* data, std::size_t size, Probe& probe);

}  // namespace bench
