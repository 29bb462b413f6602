#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace ostavin {

// A budget that refills at a steady rate up to a ceiling: a token bucket. Two ways to spend it:
// `take` spends only what is there (a log line), `charge` spends a cost known only afterwards and
// may take the balance below zero (the notifications a request caused); then nothing is allowed
// until it has refilled above zero. Time is the server's uptime; nothing reads a clock here.
class RateBudget {
public:
  using Duration = std::chrono::milliseconds;

  constexpr RateBudget(std::uint64_t perSecond, std::uint64_t ceiling)
      : perSecond(perSecond), ceiling(static_cast<std::int64_t>(ceiling) * 1000),
        balance(static_cast<std::int64_t>(ceiling) * 1000) {}

  // Spends `amount` if the balance holds it.
  bool take(Duration now, std::uint64_t amount = 1) {
    refill(now);
    const std::int64_t cost = static_cast<std::int64_t>(amount) * 1000;
    if (balance < cost)
      return false;
    balance -= cost;
    return true;
  }

  // Whether the balance holds `amount`, spending nothing.
  bool holds(Duration now, std::uint64_t amount = 1) {
    refill(now);
    return balance >= static_cast<std::int64_t>(amount) * 1000;
  }

  // Whether anything is left to spend.
  bool available(Duration now) {
    refill(now);
    return balance > 0;
  }

  void charge(Duration now, std::uint64_t amount) {
    refill(now);
    balance -= static_cast<std::int64_t>(amount) * 1000;
  }

  // When the balance is above zero again: `now` when it is already.
  Duration availableAt(Duration now) {
    refill(now);
    if (balance > 0)
      return now;
    // Milliseconds of refill that take the balance from where it is to just above zero.
    const std::int64_t missing = 1 - balance;
    return now + Duration((missing + static_cast<std::int64_t>(perSecond) - 1) / static_cast<std::int64_t>(perSecond));
  }

private:
  // The balance is kept in thousandths, so that a refill of a few units a second loses nothing to
  // millisecond steps.
  void refill(Duration now) {
    if (now > updated) {
      balance = std::min(ceiling, balance + (now - updated).count() * static_cast<std::int64_t>(perSecond));
      updated = now;
    }
  }

  std::uint64_t perSecond;
  std::int64_t ceiling;  // thousandths
  std::int64_t balance;  // thousandths; below zero after a charge larger than what was left
  Duration updated{0};
};

}  // namespace ostavin
