#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "relay/Relay.h"

namespace ostavin {
namespace {

// The overlapping moves must give exactly the bytes, for every size around each of their bounds,
// and write nothing before or after them.
TEST(CopyData, EverySizeIsCopiedExactlyAndNothingAroundIt) {
  std::array<std::uint8_t, 160> source{};
  for (std::size_t i = 0; i < source.size(); ++i)
    source[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (std::size_t size = 0; size <= 130; ++size) {
    std::array<std::uint8_t, 160> target;
    target.fill(0xEE);
    copyData(target.data() + 8, source.data() + 3, size);
    for (std::size_t i = 0; i < target.size(); ++i) {
      const bool inside = i >= 8 && i < 8 + size;
      const std::uint8_t expected = inside ? source[i - 8 + 3] : 0xEE;
      ASSERT_EQ(target[i], expected) << "size " << size << ", byte " << i;
    }
  }
}

}  // namespace
}  // namespace ostavin
