#pragma once

#include <cstdint>

#include <ostavin/Wire.h>

#include "Limits.h"

namespace ostavin {

// What a relayed message starts with: the header for the relayed payload size, then tag, channel
// and the sender's ID, at most 11 bytes (7, 9 or 11). `payload` is the sender's [tag][channel]...
inline std::uint32_t writeRelayPrefix(std::uint8_t* prefix, std::uint8_t type, std::uint32_t relayedSize,
                                      const std::uint8_t* payload, PeerId sender) {
  const auto length = static_cast<std::uint32_t>(wire::writeHeader(prefix, type, relayedSize));
  prefix[length] = payload[0];
  prefix[length + 1] = payload[1];
  prefix[length + 2] = payload[2];
  wire::writeU16(prefix + length + 3, sender);
  return length + static_cast<std::uint32_t>(wire::relayedFixedPart);
}

}  // namespace ostavin
