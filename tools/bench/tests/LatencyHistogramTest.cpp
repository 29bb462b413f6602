/*
 * Records nanosecond latencies and checks the quantiles: an empty histogram answers 0, a
 * percentile lies within 1/64 of the true value, 1.0 gives the exact maximum, and tiny and huge
 * values both survive.
 */
#include "LatencyHistogram.h"

#include <gtest/gtest.h>

namespace bench {
namespace {

TEST(BenchLatencyHistogram, PercentilesAreWithinTheBucketPrecision) {
  LatencyHistogram histogram;
  EXPECT_EQ(histogram.percentile(0.5), 0u);
  for (std::uint64_t value = 1; value <= 100000; ++value)
    histogram.record(value * 1000);  // 1 us to 100 ms
  EXPECT_EQ(histogram.count(), 100000u);
  EXPECT_EQ(histogram.max(), 100'000'000u);
  EXPECT_NEAR(static_cast<double>(histogram.percentile(0.50)), 50e6, 50e6 / 64);
  EXPECT_NEAR(static_cast<double>(histogram.percentile(0.99)), 99e6, 99e6 / 64);
  EXPECT_EQ(histogram.percentile(1.0), 100'000'000u);
}

TEST(BenchLatencyHistogram, SmallValuesAreExactAndHugeOnesAreKept) {
  LatencyHistogram histogram;
  histogram.record(3);
  histogram.record(5);
  histogram.record(~std::uint64_t{0});
  // With three values, 0.30 of them falls on the first value and 0.34 on the second.
  EXPECT_EQ(histogram.percentile(0.34), 5u);
  EXPECT_EQ(histogram.percentile(0.30), 3u);
  EXPECT_EQ(histogram.max(), ~std::uint64_t{0});
}

}  // namespace
}  // namespace bench
