/*
 * Checks the frame header codec: a type byte, then a size byte that holds sizes up to 253 itself,
 * or 254 and a two-byte little-endian size, or 255 and a four-byte one. writeHeader must pick the
 * shortest form. cutFrame splits one frame off a byte stream and gives the whole framed length
 * once the header is readable, even while the payload is still arriving.
 */
#include "Frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace bench {
namespace {

// Writes into a buffer sized for the largest header, then shrinks it to the length writeHeader
// returns.
std::vector<std::uint8_t> header(std::uint8_t type, std::uint32_t size) {
  std::vector<std::uint8_t> bytes(largestHeaderLength);
  bytes.resize(writeHeader(bytes.data(), type, size));
  return bytes;
}

TEST(BenchFrame, WritersUseTheShortestClass) {
  EXPECT_EQ(header(0x20, 0), (std::vector<std::uint8_t>{0x20, 0}));
  EXPECT_EQ(header(0x20, 253), (std::vector<std::uint8_t>{0x20, 253}));
  EXPECT_EQ(header(0x20, 254), (std::vector<std::uint8_t>{0x20, 254, 254, 0}));
  EXPECT_EQ(header(0x20, 65534), (std::vector<std::uint8_t>{0x20, 254, 0xFE, 0xFF}));
  // 65535 is past the two-byte class, which ends at 65534, so it needs six bytes.
  EXPECT_EQ(header(0x20, 65535), (std::vector<std::uint8_t>{0x20, 255, 0xFF, 0xFF, 0, 0}));
  EXPECT_EQ(headerLength(253), 2u);
  EXPECT_EQ(headerLength(254), 4u);
  EXPECT_EQ(headerLength(65535), 6u);
}

TEST(BenchFrame, CutsEveryClassAndReportsTheLengthOfAnIncompleteMessage) {
  // A 16-bit size of 3 for a short payload is valid; then a 2-byte-header message; then half of
  // a 32-bit-class message.
  const std::vector<std::uint8_t> stream = {0x21, 254, 3, 0, 'a', 'b', 'c', 0xB0, 0, 0x30, 255, 10, 0, 0, 0, 'x'};
  FrameCut cut = cutFrame(stream.data(), stream.size());
  ASSERT_TRUE(cut.complete);
  EXPECT_EQ(cut.framedLength, 7u);
  EXPECT_EQ(cut.frame.type, 0x21);
  EXPECT_EQ(cut.frame.size, 3u);
  // The payload points into the given bytes, just past the four-byte header.
  EXPECT_EQ(cut.frame.payload, stream.data() + 4);

  cut = cutFrame(stream.data() + 7, stream.size() - 7);
  ASSERT_TRUE(cut.complete);
  EXPECT_EQ(cut.frame.type, 0xB0);
  EXPECT_EQ(cut.frame.size, 0u);
  EXPECT_EQ(cut.framedLength, 2u);

  cut = cutFrame(stream.data() + 9, stream.size() - 9);
  EXPECT_FALSE(cut.complete);
  // From offset 9, a four-byte size of 10 after a 6-byte header gives 16, though only 7 bytes are
  // there.
  EXPECT_EQ(cut.framedLength, 16u);
}

TEST(BenchFrame, AnIncompleteHeaderIsNotCut) {
  const std::vector<std::uint8_t> bytes = {0x20, 254, 5, 0, 1, 2, 3, 4, 5};
  for (std::size_t count = 0; count < bytes.size(); ++count) {
    const FrameCut cut = cutFrame(bytes.data(), count);
    EXPECT_FALSE(cut.complete) << count << " bytes";
    // Below 4 bytes the two-byte size is unreadable, so the length is 0; from 4 bytes on it is 4 +
    // 5 = 9.
    EXPECT_EQ(cut.framedLength, count >= 4 ? 9u : 0u) << count << " bytes";
  }
  EXPECT_TRUE(cutFrame(bytes.data(), bytes.size()).complete);
}

TEST(BenchFrame, TheLargestSizeNeverCompletes) {
  const std::vector<std::uint8_t> bytes = {0x20, 255, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3};
  const FrameCut cut = cutFrame(bytes.data(), bytes.size());
  EXPECT_FALSE(cut.complete);
  EXPECT_EQ(cut.framedLength, 6ull + 0xFFFFFFFFull);
}

}  // namespace
}  // namespace bench
