#include "Probe.h"

#include "LittleEndian.h"

namespace bench {

namespace {

std::uint16_t probeCheck(const Probe& probe) {
  std::uint64_t mixed = (probe.sequence * 0x9E3779B97F4A7C15ull) ^ (std::uint64_t{probe.sender} << 32) ^
                        probe.sendNanoseconds;
  mixed ^= mixed >> 29;
  mixed *= 0xBF58476D1CE4E5B9ull;
  mixed ^= mixed >> 32;
  return static_cast<std::uint16_t>(mixed);
}

}  // namespace

void writeProbe(std::uint8_t* data, std::size_t size, const Probe& probe) {
  storeUint64(data, probe.sendNanoseconds);
  storeUint32(data + 8, probe.sequence);
  storeUint16(data + 12, probe.sender);
  storeUint16(data + size - 2, probeCheck(probe));
}

bool readProbe(const std::uint8_t* data, std::size_t size, Probe& probe) {
  if (size < probeLength) return false;
  probe.sendNanoseconds = loadUint64(data);
  probe.sequence = loadUint32(data + 8);
  probe.sender = loadUint16(data + 12);
  return loadUint16(data + size - 2) == probeCheck(probe);
}

}  // namespace bench
