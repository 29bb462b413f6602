#pragma once
// The gateway's time: the monotonic clock, or a test clock that stands still until a test moves
// it (it may live in memory shared with a forked gateway), so that pings and time-outs are
// tested without waiting.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ostavin::gateway {

class Clock {
public:
  using Duration = std::chrono::milliseconds;

  Clock() : start(std::chrono::steady_clock::now()) {}

  static Clock manual(const std::atomic<std::uint32_t>& advanced) {
    Clock clock;
    clock.advanced = &advanced;
    return clock;
  }

  Duration now() const {
    if (advanced != nullptr)
      return Duration(advanced->load(std::memory_order_acquire));
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  }

  // A test clock moves while the gateway waits, so its time-outs must be looked at often.
  bool isManual() const { return advanced != nullptr; }

private:
  std::chrono::steady_clock::time_point start;
  const std::atomic<std::uint32_t>* advanced = nullptr;
};

}  // namespace ostavin::gateway
