#pragma once

#include <cstdint>
#include <span>

namespace ostavin {

// Fills `bytes` from the kernel's random source (getrandom): session keys must not be guessable.
// False only when the kernel gave nothing (the caller must not hand out a key then).
bool fillRandom(std::span<std::uint8_t> bytes);

}  // namespace ostavin
