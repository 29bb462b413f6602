/*
 * Feeds sequences into a DeliveryLedger, one stream at a time, and checks its verdicts and counts.
 * As the cases show, reached is the highest sequence plus one, and lost is the expected count
 * minus the distinct sequences seen.
 */
#include "DeliveryLedger.h"

#include <gtest/gtest.h>

#include <vector>

namespace bench {
namespace {

using Arrival = DeliveryLedger::Arrival;

struct Case {
  const char* name;
  std::vector<std::uint32_t> sequences;  // as they arrive on one stream
  std::uint64_t expected;                // deliveries the sender's messages call for
  std::uint64_t orderErrors, duplicates, lost, reached;
};

TEST(BenchDeliveryLedger, CountsOrderLossAndDuplicatesPerStream) {
  // In the very late case, three distinct sequences against 101 expected leave 98 lost, while
  // reached is 100 + 1.
  const std::vector<Case> cases = {
      {"in order", {0, 1, 2, 3}, 4, 0, 0, 0, 4},
      {"a late one is an order error, not a loss", {0, 1, 3, 2}, 4, 1, 0, 0, 4},
      {"a repeat is a duplicate", {0, 1, 1, 2}, 3, 0, 1, 0, 3},
      {"a late repeat is a duplicate too", {0, 2, 1, 1}, 3, 1, 1, 0, 3},
      {"missing ones are lost", {0, 1, 3}, 5, 0, 0, 2, 4},
      {"a very late one still counts, as late", {0, 100, 1}, 101, 1, 0, 98, 101},
      {"nothing arrived", {}, 3, 0, 0, 3, 0},
  };
  for (const Case& c : cases) {
    DeliveryLedger ledger(1);
    for (std::uint32_t sequence : c.sequences)
      ledger.record(0, sequence);
    EXPECT_EQ(ledger.orderErrors(), c.orderErrors) << c.name;
    EXPECT_EQ(ledger.duplicates(), c.duplicates) << c.name;
    EXPECT_EQ(ledger.lost(c.expected), c.lost) << c.name;
    EXPECT_EQ(ledger.reached(0), c.reached) << c.name;
  }
}

TEST(BenchDeliveryLedger, KeepsStreamsApart) {
  DeliveryLedger ledger(2);
  EXPECT_EQ(ledger.record(0, 0), Arrival::InOrder);
  EXPECT_EQ(ledger.record(1, 0), Arrival::InOrder);  // the same sequence on another stream
  EXPECT_EQ(ledger.record(1, 1), Arrival::InOrder);
  EXPECT_EQ(ledger.record(0, 0), Arrival::Duplicate);
  EXPECT_EQ(ledger.reached(0), 1u);
  EXPECT_EQ(ledger.reached(1), 2u);
  // Distinct counts arrivals on both streams but not the repeat: 1 + 2 = 3.
  EXPECT_EQ(ledger.distinct(), 3u);
}

TEST(BenchDeliveryLedger, RemembersTheLast64SequencesForDuplicates) {
  DeliveryLedger ledger(1);
  for (std::uint32_t sequence = 0; sequence < 200; sequence += 2)
    ledger.record(0, sequence);
  // Even sequences 0 to 198 have arrived, so 136 is a repeat still within reach, while 137 was
  // skipped: it is late the first time and a duplicate the second.
  EXPECT_EQ(ledger.record(0, 198 - 62), Arrival::Duplicate);
  EXPECT_EQ(ledger.record(0, 198 - 61), Arrival::Late);
  EXPECT_EQ(ledger.record(0, 198 - 61), Arrival::Duplicate);
}

}  // namespace
}  // namespace bench
