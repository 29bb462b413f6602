#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "Limits.h"

namespace ostavin {

// How many diagnostics one client may still cause to be logged: a burst of diagnosticBurst, then
// one per diagnosticInterval (a token bucket kept as the time its next token is due). The rest are
// only counted, so that the log can say how many it left out.
class DiagnosticBudget {
public:
  using Duration = std::chrono::milliseconds;

  void reset() {
    due = Duration::min();
    suppressed_ = 0;
  }

  // Whether a diagnostic at uptime `now` may be logged; one that may not is counted.
  bool allow(Duration now) {
    const Duration next = std::max(due, now);
    if (next - now > (diagnosticBurst - 1) * diagnosticInterval) {
      ++suppressed_;
      return false;
    }
    due = next + diagnosticInterval;
    return true;
  }

  // Diagnostics not logged since the last call; the count starts again from zero.
  std::uint32_t takeSuppressed() { return std::exchange(suppressed_, 0); }

private:
  Duration due = Duration::min();  // when the bucket is full again, less the burst
  std::uint32_t suppressed_ = 0;
};

}  // namespace ostavin
