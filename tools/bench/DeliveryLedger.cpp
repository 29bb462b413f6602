/*
 * Classifies each arrival on a sender-receiver pair by sliding that pair's 64-bit window of recent
 * sequences, then bumps the matching totals.
 */
#include "DeliveryLedger.h"

namespace bench {

DeliveryLedger::Arrival DeliveryLedger::record(std::size_t pair, std::uint32_t sequence) {
  Pair& p = pairs_[pair];
  if (sequence >= p.reached) {
    // Example: reached 5, sequence 7 gives shift 3; the old bits move up three, bit 0 marks 7, and
    // 5 and 6 stay clear.
    const std::uint64_t shift = sequence - p.reached + 1;
    p.recent = shift >= recentWindow ? 0 : p.recent << shift;
    p.recent |= 1;
    p.reached = std::uint64_t{sequence} + 1;
    ++distinct_;
    return Arrival::InOrder;
  }
  const std::uint64_t below = p.reached - 1 - sequence;
  if (below < recentWindow) {
    const std::uint64_t bit = std::uint64_t{1} << below;
    if (p.recent & bit) {
      ++duplicates_;
      return Arrival::Duplicate;
    }
    p.recent |= bit;
  }
  ++distinct_;
  ++orderErrors_;
  return Arrival::Late;
}

}  // namespace bench
