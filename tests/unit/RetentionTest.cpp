#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "output/Retention.h"

namespace ostavin {
namespace {

// One framed message of `size` bytes in all (a 4-byte header when the payload needs it), its
// payload filled with `mark`.
std::vector<std::uint8_t> message(std::size_t size, std::uint8_t mark) {
  const std::size_t header = size - 2 <= wire::largestShortPayload ? 2 : 4;
  std::vector<std::uint8_t> bytes(size, mark);
  wire::writeHeader(bytes.data(), 0x21, static_cast<std::uint32_t>(size - header));
  return bytes;
}

void append(Retention& retention, const std::vector<std::uint8_t>& bytes, bool delivered) {
  iovec part{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  retention.append(&part, 1, delivered);
}

// 1000-byte messages: the first 100 sent while connected, the next 300 while the session waits.
// Past 256 KiB the oldest whole messages go; what a session taken back misses depends on what it
// received, and is exact in messages and bytes: the client may have read some of the dropped
// messages sent while it was connected (up to 100000), none of those sent while it waited.
TEST(Retention, PastTheBoundWhatASessionMissedIsExact) {
  Retention retention;
  for (int i = 0; i < 400; ++i)
    append(retention, message(1000, static_cast<std::uint8_t>(i)), i < 100);
  EXPECT_EQ(retention.end(), 400000u);
  EXPECT_EQ(retention.size(), 262000u) << "262 whole messages of the last ones";
  EXPECT_EQ(retention.start(), 138000u);
  EXPECT_EQ(retention.capacity(), 256u * 1024) << "storage no larger than the bound";
  struct Case {
    std::uint64_t received;
    std::uint32_t messages;
    std::uint64_t bytes;
  };
  for (const Case& c : {Case{0, 138, 138000}, Case{50000, 88, 88000}, Case{100000, 38, 38000}, Case{138000, 0, 0},
                        Case{200000, 0, 0}}) {
    const Retention::Missed missed = retention.missedSince(c.received);
    EXPECT_EQ(missed.messages, c.messages) << c.received;
    EXPECT_EQ(missed.bytes, c.bytes) << c.received;
  }
  retention.acknowledge(60000);  // a keep-alive: the client got the first 60
  EXPECT_EQ(retention.missedSince(60000).messages, 78u);
  retention.acknowledge(150000);
  EXPECT_EQ(retention.start(), 150000u);
  EXPECT_EQ(retention.size(), 250000u);
  iovec parts[2] = {};
  const int count = retention.parts(parts);
  ASSERT_GE(count, 1);
  EXPECT_EQ(static_cast<const std::uint8_t*>(parts[0].iov_base)[4], 150) << "the replay starts at message 150";
}

// A client that reads but never acknowledges: the lengths kept for the dropped messages it may
// have read stay bounded, and the bytes it missed are exact all the same.
TEST(Retention, AClientThatNeverAcknowledgesCostsBoundedMemory) {
  Retention retention;
  const auto small = message(16, 1);
  for (int i = 0; i < 200000; ++i)
    append(retention, small, true);
  EXPECT_LE(retention.size(), 256u * 1024);
  const Retention::Missed missed = retention.missedSince(0);
  EXPECT_EQ(missed.bytes, retention.start());
  EXPECT_LE(missed.messages, 4097u);
}

}  // namespace
}  // namespace ostavin
