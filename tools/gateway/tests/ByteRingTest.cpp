// The ring between the two sides of a WebSocket: every byte comes out once, in order, whatever
// the sizes of the reads that fill it and the writes that empty it.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "ByteRing.h"

namespace ostavin::gateway {
namespace {

std::size_t fill(ByteRing& ring, std::size_t count, std::uint8_t& next) {
  const auto room = ring.room();
  const std::size_t taken = std::min(count, room.size());
  for (std::size_t i = 0; i < taken; ++i)
    room[i] = next++;
  ring.commit(taken);
  return taken;
}

std::vector<std::uint8_t> drain(ByteRing& ring, std::size_t count) {
  std::vector<std::uint8_t> out;
  for (const auto piece : ring.data())
    out.insert(out.end(), piece.begin(), piece.end());
  out.resize(std::min(count, out.size()));
  ring.consume(out.size());
  return out;
}

TEST(ByteRing, StartsEmptyWithAllItsRoomInOnePiece) {
  ByteRing ring(16);
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.room().size(), 16u);
  EXPECT_TRUE(ring.data()[0].empty());
  EXPECT_TRUE(ring.data()[1].empty());
}

TEST(ByteRing, FullRingOffersNoRoom) {
  ByteRing ring(8);
  std::uint8_t next = 0;
  EXPECT_EQ(fill(ring, 8, next), 8u);
  EXPECT_TRUE(ring.full());
  EXPECT_TRUE(ring.room().empty());
  drain(ring, 3);
  // The free bytes are at the front now, behind the data's end that reached the storage's end.
  EXPECT_EQ(ring.room().size(), 3u);
}

TEST(ByteRing, DataThatWrapsComesInTwoPiecesInOrder) {
  ByteRing ring(10);
  std::uint8_t next = 0;
  fill(ring, 8, next);
  EXPECT_EQ(drain(ring, 6), (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(fill(ring, 8, next), 2u);  // to the storage's end
  EXPECT_EQ(fill(ring, 8, next), 6u);  // wrapped to the front, up to the oldest byte
  EXPECT_TRUE(ring.full());
  const auto pieces = ring.data();
  EXPECT_EQ(pieces[0].size(), 4u);
  EXPECT_EQ(pieces[1].size(), 6u);
  EXPECT_EQ(drain(ring, 10), (std::vector<std::uint8_t>{6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
}

// The gateway reads into the room while a write of the data is under way; the write may finish
// (and empty the ring) before the read does.
TEST(ByteRing, ReadUnderWayWhileTheRingEmptiesLandsWhereItWasGiven) {
  ByteRing ring(10);
  std::uint8_t next = 0;
  fill(ring, 4, next);
  const std::span<std::uint8_t> room = ring.room();                    // the read starts
  EXPECT_EQ(drain(ring, 4), (std::vector<std::uint8_t>{0, 1, 2, 3}));  // the write ends
  room[0] = 40;                                                        // the read ends
  room[1] = 41;
  ring.commit(2);
  EXPECT_EQ(drain(ring, 10), (std::vector<std::uint8_t>{40, 41}));
}

// Reads and writes of every size in turn: what comes out is what went in.
TEST(ByteRing, EveryByteComesOutOnceInOrder) {
  ByteRing ring(61);
  std::uint8_t next = 0;
  std::uint8_t expected = 0;
  std::size_t moved = 0;
  for (std::size_t step = 1; step < 400; ++step) {
    fill(ring, step % 37 + 1, next);
    for (std::uint8_t byte : drain(ring, step % 29 + 1)) {
      ASSERT_EQ(byte, expected) << "at byte " << moved;
      ++expected;
      ++moved;
    }
    ASSERT_LE(ring.size(), ring.capacity());
  }
  EXPECT_GT(moved, 4000u);
}

}  // namespace
}  // namespace ostavin::gateway
