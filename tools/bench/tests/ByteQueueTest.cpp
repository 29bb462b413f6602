#include "ByteQueue.h"

#include <gtest/gtest.h>

#include <cstring>

namespace bench {
namespace {

TEST(BenchByteQueue, KeepsBytesInOrderAcrossMovesToTheFront) {
  ByteQueue queue(8);
  std::memcpy(queue.append(6), "abcdef", 6);
  EXPECT_EQ(queue.append(3), nullptr) << "only 2 bytes of room";
  queue.consume(4);                    // "ef" waits at positions 4 and 5
  std::uint8_t* at = queue.append(5);  // fits only once "ef" has moved to the front
  ASSERT_NE(at, nullptr);
  std::memcpy(at, "ghijk", 5);
  ASSERT_EQ(queue.size(), 7u);
  EXPECT_EQ(std::memcmp(queue.data(), "efghijk", 7), 0);
  EXPECT_EQ(queue.append(2), nullptr);
  queue.consume(7);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.room(), 8u) << "an emptied queue starts over at the front";
}

TEST(BenchByteQueue, ReceivingMovesAPartialMessageToTheFrontWhenRoomRunsShort) {
  ByteQueue queue(16);
  std::memcpy(queue.end(), "0123456789ABCDE", 15);  // as a receive would write it
  queue.grow(15);
  queue.consume(13);  // cut: "DE" is the start of a message still arriving
  EXPECT_EQ(queue.room(), 14u);
  EXPECT_EQ(std::memcmp(queue.data(), "DE", 2), 0);
  EXPECT_EQ(queue.end(), queue.data() + 2);
}

}  // namespace
}  // namespace bench
