#pragma once

#include <cstdint>
#include <ctime>

namespace bench {

// Monotonic nanoseconds: send timestamps and receive times come from the same clock
// because sender and receivers live in this one process.
inline std::uint64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

constexpr std::uint64_t nanosecondsPerSecond = 1'000'000'000u;
constexpr std::uint64_t nanosecondsPerMillisecond = 1'000'000u;

// Connecting and the first exchanges with a target: a few round trips on loopback.
constexpr std::uint64_t setupTimeout = 3 * nanosecondsPerSecond;

}  // namespace bench
