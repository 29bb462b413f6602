#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

// Order, loss and duplicate accounting for every (sender, receiver) pair.
//
// Per pair it keeps the highest sequence seen and a bitmap of the 64 sequences below it:
// - a sequence above the highest is in order (a jump over missing ones is not yet a loss:
//   they may still come, late);
// - a sequence below the highest that the bitmap has not seen is a late arrival: an order error;
// - one that the bitmap has seen is a duplicate;
// - one more than 64 below the highest is counted as late (whether it repeats cannot be told).
// Loss is what is still missing at the end: expected deliveries minus distinct ones.
class DeliveryLedger {
public:
  enum class Arrival { InOrder, Late, Duplicate };

  explicit DeliveryLedger(std::size_t pairs = 0) : pairs_(pairs) {}

  Arrival record(std::size_t pair, std::uint32_t sequence);

  // One past the highest sequence seen on the pair: how far the sender got with this receiver.
  std::uint64_t reached(std::size_t pair) const { return pairs_[pair].reached; }

  std::uint64_t distinct() const { return distinct_; }
  std::uint64_t orderErrors() const { return orderErrors_; }
  std::uint64_t duplicates() const { return duplicates_; }

  // Expected deliveries that never arrived (0 when every one did).
  std::uint64_t lost(std::uint64_t expected) const { return expected > distinct_ ? expected - distinct_ : 0; }

private:
  static constexpr std::uint64_t recentWindow = 64;  // bits in `recent`

  struct Pair {
    std::uint64_t reached = 0;  // highest sequence seen + 1, 0 before the first
    std::uint64_t recent = 0;   // bit i: sequence reached - 1 - i has been seen
  };

  std::vector<Pair> pairs_;
  std::uint64_t distinct_ = 0;
  std::uint64_t orderErrors_ = 0;
  std::uint64_t duplicates_ = 0;
};

}  // namespace bench
