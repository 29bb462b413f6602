/*
 * Maps each nanosecond value to a fixed bucket index and back to that bucket's upper edge, and
 * answers percentiles by walking cumulative counts until the requested rank is reached.
 */
#include "LatencyHistogram.h"

#include <bit>
#include <cmath>

namespace bench {

int LatencyHistogram::bucketOf(std::uint64_t value) {
  if (value < exactBelow)
    return static_cast<int>(value);
  const int width = std::bit_width(value);  // 8 or more here
  const int magnitude = width - 8;
  if (magnitude >= magnitudes)
    return bucketCount - 1;
  const int top = static_cast<int>(value >> (width - 7));  // the 7 leading bits: 64 to 127
  // Example: 200 has width 8, magnitude 0 and top 200 >> 1 = 100, so it lands in bucket 128 + 0 +
  // 36 = 164; upperEdge(164) gives (101 << 1) - 1 = 201, so that bucket holds 200 and 201.
  return exactBelow + magnitude * subBuckets + (top - subBuckets);
}

std::uint64_t LatencyHistogram::upperEdge(int bucket) {
  if (bucket < exactBelow)
    return static_cast<std::uint64_t>(bucket);
  const int magnitude = (bucket - exactBelow) / subBuckets;
  const std::uint64_t top = static_cast<std::uint64_t>((bucket - exactBelow) % subBuckets + subBuckets);
  const int shift = magnitude + 1;
  return ((top + 1) << shift) - 1;
}

void LatencyHistogram::record(std::uint64_t nanoseconds) {
  ++buckets_[bucketOf(nanoseconds)];
  ++count_;
  if (nanoseconds > max_)
    max_ = nanoseconds;
}

std::uint64_t LatencyHistogram::percentile(double quantile) const {
  if (count_ == 0)
    return 0;
  // rank is ceil(quantile × count), so 0.99 of 10 recordings is rank 10; the seen > 0 test keeps a
  // rank of 0 from matching leading empty buckets.
  const auto rank = static_cast<std::uint64_t>(std::ceil(quantile * static_cast<double>(count_)));
  std::uint64_t seen = 0;
  for (int bucket = 0; bucket < bucketCount; ++bucket) {
    seen += buckets_[bucket];
    if (seen >= rank && seen > 0) {
      const std::uint64_t edge = upperEdge(bucket);
      return edge < max_ ? edge : max_;
    }
  }
  return max_;
}

}  // namespace bench
