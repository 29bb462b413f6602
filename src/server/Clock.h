#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ostavin {

// The server's uptime. The system clock reads the monotonic clock, and it is the only place in the
// server that does; a test clock reads a count of milliseconds that a test advances by hand (it
// may live in memory shared with a forked server), so time-outs are tested without sleeping.
class Clock {
public:
  using Duration = std::chrono::milliseconds;

  // The system's monotonic clock, counting from now.
  Clock() : start(std::chrono::steady_clock::now()) {}

  // A clock that stands still until the test adds milliseconds to `advanced`; it reads
  // `origin` + `advanced`.
  static Clock manual(const std::atomic<std::uint32_t>& advanced, Duration origin = Duration::zero()) {
    Clock clock;
    clock.advanced = &advanced;
    clock.origin = origin;
    return clock;
  }

  Duration uptime() const {
    if (advanced)
      return origin + Duration(advanced->load(std::memory_order_acquire));
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  }

  // A test clock moves while the loop waits, so the loop must look at it again soon.
  bool isManual() const { return advanced != nullptr; }

private:
  std::chrono::steady_clock::time_point start;
  const std::atomic<std::uint32_t>* advanced = nullptr;
  Duration origin{0};
};

}  // namespace ostavin
