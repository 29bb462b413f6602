#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <utility>

#include "Limits.h"
#include "RateBudget.h"

namespace ostavin {

// How many diagnostics one client may still cause to be logged: a burst, then a steady few a
// second. The rest are only counted, so that the log can say how many it left out.
class DiagnosticBudget {
public:
  using Duration = std::chrono::milliseconds;

  void reset() {
    budget = RateBudget(diagnosticsPerSecond, diagnosticBurst);
    suppressed_ = 0;
  }

  bool available(Duration now) { return budget.holds(now); }
  void spend(Duration now) { budget.take(now); }
  void countSuppressed() { ++suppressed_; }

  // Diagnostics not logged since the last call; the count starts again from zero.
  std::uint32_t takeSuppressed() { return std::exchange(suppressed_, 0); }

private:
  RateBudget budget{diagnosticsPerSecond, diagnosticBurst};
  std::uint32_t suppressed_ = 0;
};

// The diagnostics of all the peers of one address, kept across their connections, for a fixed
// number of addresses: the one least lately used makes room for a new one.
class AddressDiagnostics {
public:
  using Duration = std::chrono::milliseconds;

  RateBudget& of(std::uint32_t address, Duration now) {
    Entry* chosen = &entries[0];
    for (Entry& entry : entries) {
      if (entry.used && entry.address == address) {
        chosen = &entry;
        break;
      }
      if (!entry.used || entry.lastUsed < chosen->lastUsed)
        chosen = &entry;
    }
    if (!chosen->used || chosen->address != address)
      *chosen = {address, now, true, RateBudget(addressDiagnosticsPerSecond, addressDiagnosticBurst)};
    chosen->lastUsed = now;
    return chosen->budget;
  }

private:
  struct Entry {
    std::uint32_t address = 0;
    Duration lastUsed{0};
    bool used = false;
    RateBudget budget{addressDiagnosticsPerSecond, addressDiagnosticBurst};
  };
  std::array<Entry, rememberedAddresses> entries;
};

}  // namespace ostavin
