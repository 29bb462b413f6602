#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>

namespace ostavin {

// The server's time, and the only place that reads it: the uptime, from the monotonic clock, which
// every schedule and time-out counts in; and the calendar time, for the log's time stamps. A test
// clock's uptime is a count of milliseconds that a test advances by hand (it may live in memory
// shared with a forked server), so time-outs are tested without sleeping.
class Clock {
public:
  using Duration = std::chrono::milliseconds;

  // The system's monotonic clock, counting from now.
  Clock() : start(std::chrono::steady_clock::now()) {}

  // A clock that stands still until the test adds milliseconds to `advanced`; it reads
  // `origin` + `advanced`. With `asked`, it stores there how long the loop last asked to wait
  // (-1: until something happens), which the short waits of a test clock would hide otherwise.
  static Clock manual(const std::atomic<std::uint32_t>& advanced, Duration origin = Duration::zero(),
                      std::atomic<std::int64_t>* asked = nullptr) {
    Clock clock;
    clock.advanced = &advanced;
    clock.origin = origin;
    clock.asked = asked;
    return clock;
  }

  Duration uptime() const {
    if (advanced)
      return origin + Duration(advanced->load(std::memory_order_acquire));
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  }

  // The calendar time, for people: seconds since the epoch.
  std::time_t wallTime() const { return std::time(nullptr); }

  // How long the loop waits when the next thing is due `untilDue` from now (nothing: until
  // something happens): that long on the system clock, whose time the wait itself keeps; a few
  // milliseconds at most on a test clock, which moves while the loop waits without waking it.
  std::optional<Duration> waitFor(std::optional<Duration> untilDue) const {
    if (!advanced)
      return untilDue;
    if (asked)
      asked->store(untilDue ? untilDue->count() : -1, std::memory_order_release);
    return untilDue ? std::min(*untilDue, Duration(2)) : Duration(2);
  }

private:
  std::chrono::steady_clock::time_point start;
  const std::atomic<std::uint32_t>* advanced = nullptr;
  std::atomic<std::int64_t>* asked = nullptr;
  Duration origin{0};
};

}  // namespace ostavin
