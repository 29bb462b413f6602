/*
 * Lays the probe out at the front of a message's data and its check in the data's last two bytes,
 * and reads both back. The check is mixed from the three field values, not from the raw bytes, so
 * a reader recomputes it from the fields it decoded and compares it with the stored two bytes.
 */
#include "Probe.h"

#include <ostavin/Wire.h>

namespace bench {

namespace {

namespace wire = ostavin::wire;

// The send time is the bench's own field, wider than anything on the wire: little-endian like the rest.
void storeUint64(std::uint8_t* at, std::uint64_t value) {
  wire::writeU32(at, static_cast<std::uint32_t>(value));
  wire::writeU32(at + 4, static_cast<std::uint32_t>(value >> 32));
}

// Inverse of storeUint64: the low 32 bits come from the first four bytes, the high 32 bits from
// the next four.
std::uint64_t loadUint64(const std::uint8_t* at) {
  return std::uint64_t{wire::readU32(at)} | (std::uint64_t{wire::readU32(at + 4)} << 32);
}

std::uint16_t probeCheck(const Probe& probe) {
  std::uint64_t mixed =
      (probe.sequence * 0x9E3779B97F4A7C15ull) ^ (std::uint64_t{probe.sender} << 32) ^ probe.sendNanoseconds;
  mixed ^= mixed >> 29;
  mixed *= 0xBF58476D1CE4E5B9ull;
  mixed ^= mixed >> 32;
  return static_cast<std::uint16_t>(mixed);
}

}  // namespace

void writeProbe(std::uint8_t* data, std::size_t size, const Probe& probe) {
  storeUint64(data, probe.sendNanoseconds);
  wire::writeU32(data + 8, probe.sequence);
  wire::writeU16(data + 12, probe.sender);
  // With size 16 the fields fill bytes 0 to 13 and the check fills 14 and 15; with a larger size
  // the bytes in between stay as the caller left them.
  wire::writeU16(data + size - 2, probeCheck(probe));
}

bool readProbe(const std::uint8_t* data, std::size_t size, Probe& probe) {
  if (size < probeLength)
    return false;
  probe.sendNanoseconds = loadUint64(data);
  probe.sequence = wire::readU32(data + 8);
  probe.sender = wire::readU16(data + 12);
  return wire::readU16(data + size - 2) == probeCheck(probe);
}

}  // namespace bench
