/*
 * Checks that a probe written into a buffer reads back the same send time, sequence and sender.
 * readProbe must refuse it once a byte changes or the buffer is one byte shorter.
 */
#include "Probe.h"

#include <gtest/gtest.h>

namespace bench {
namespace {

TEST(BenchProbe, RoundTripsAndCatchesChangedBytes) {
  std::uint8_t data[32] = {};
  const Probe sent{123456789012345ull, 4242, 17};
  writeProbe(data, sizeof data, sent);
  Probe read;
  ASSERT_TRUE(readProbe(data, sizeof data, read));
  EXPECT_EQ(read.sendNanoseconds, sent.sendNanoseconds);
  EXPECT_EQ(read.sequence, sent.sequence);
  EXPECT_EQ(read.sender, sent.sender);
  data[9] ^= 1;  // the sequence
  EXPECT_FALSE(readProbe(data, sizeof data, read));
  data[9] ^= 1;
  EXPECT_FALSE(readProbe(data, sizeof data - 1, read)) << "cut short: the check is not where it was";
}

}  // namespace
}  // namespace bench
