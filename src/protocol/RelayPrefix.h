#pragma once

#include <cstdint>

#include <ostavin/Wire.h>

#include "Limits.h"

namespace ostavin {

// What a relayed message starts with: the header for the relayed payload size, then the tag, the
// channel and the sender's ID, at most 11 bytes (7, 9 or 11). Returns its length.
inline std::uint32_t writeRelayPrefix(std::uint8_t* prefix, std::uint8_t type, std::uint32_t relayedSize,
                                      std::uint8_t tag, ChannelId channel, PeerId sender) {
  const auto length = static_cast<std::uint32_t>(wire::writeHeader(prefix, type, relayedSize));
  prefix[length] = tag;
  wire::writeId(prefix + length + 1, channel);
  wire::writeId(prefix + length + 3, sender);
  return length + static_cast<std::uint32_t>(wire::relayedFixedPart);
}

}  // namespace ostavin
