#pragma once

#include <array>
#include <cstdint>

namespace bench {

// Latencies in nanoseconds, kept as counts in buckets whose width is under 1/64 of their value
// (so a percentile is within about 1.6%), from 0 up to about 2^42 ns (over an hour).
// Fixed size: recording never allocates.
class LatencyHistogram {
public:
  void record(std::uint64_t nanoseconds);

  std::uint64_t count() const { return count_; }
  std::uint64_t max() const { return max_; }

  // The value below which the fraction `quantile` (0 to 1) of the recordings lie, as the upper
  // edge of its bucket; 0 when nothing was recorded.
  std::uint64_t percentile(double quantile) const;

private:
  static constexpr int exactBelow = 128;  // values under this get a bucket each
  static constexpr int subBuckets = 64;   // buckets per power of two above that
  static constexpr int magnitudes = 35;   // powers of two from 2^7 up to 2^42
  static constexpr int bucketCount = exactBelow + magnitudes * subBuckets;

  static int bucketOf(std::uint64_t value);
  static std::uint64_t upperEdge(int bucket);

  std::array<std::uint64_t, bucketCount> buckets_{};
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace bench
