#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "output/Backlog.h"

namespace ostavin {
namespace {

// A receiver that reads steadily but stays ~600 KB behind: 100 MB go through its backlog, every
// byte comes out in order, and the storage stays bounded by how far behind it is, not by how much
// went through.
TEST(Backlog, StaysBoundedWhileALaggingReaderStreamsThrough) {
  Backlog backlog;
  std::vector<std::uint8_t> chunk(48 * 1024);
  std::uint8_t nextIn = 0;
  std::uint8_t nextOut = 0;
  std::size_t streamed = 0;
  std::size_t largest = 0;
  bool inOrder = true;
  while (streamed < 100u * 1024 * 1024) {
    for (std::uint8_t& byte : chunk)
      byte = nextIn++;
    iovec part{chunk.data(), chunk.size()};
    backlog.append(&part, 1, 0);
    streamed += chunk.size();
    largest = std::max(largest, backlog.capacity());
    // The reader takes a little less than came in until it is 600 KB behind, then keeps pace.
    std::size_t take = backlog.size() > 600 * 1024 ? chunk.size() : chunk.size() / 2;
    iovec queued[2] = {};
    for (int i = 0, n = backlog.parts(queued); i < n && take > 0; ++i) {
      const auto* bytes = static_cast<const std::uint8_t*>(queued[i].iov_base);
      std::size_t count = std::min(take, queued[i].iov_len);
      for (std::size_t at = 0; at < count; ++at)
        inOrder = inOrder && bytes[at] == nextOut++;
      backlog.consume(count);
      take -= count;
    }
  }
  EXPECT_TRUE(inOrder);
  EXPECT_GT(backlog.size(), 500u * 1024);
  EXPECT_LE(largest, 1u << 20) << "storage grew with what went through";
}

TEST(Backlog, SkipsWhatTheSocketTookAndGivesBackLargeStorageWhenDrained) {
  Backlog backlog;
  std::vector<std::uint8_t> a = {1, 2, 3};
  std::vector<std::uint8_t> b(200 * 1024, 9);
  iovec parts[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
  backlog.append(parts, 2, 2);  // the socket took 1, 2
  ASSERT_EQ(backlog.size(), 1 + b.size());
  iovec queued[2] = {};
  ASSERT_EQ(backlog.parts(queued), 1);
  EXPECT_EQ(static_cast<const std::uint8_t*>(queued[0].iov_base)[0], 3);
  backlog.consume(backlog.size());
  EXPECT_TRUE(backlog.empty());
  EXPECT_EQ(backlog.capacity(), 0u) << "a receiver that caught up keeps no large queue";
}

}  // namespace
}  // namespace ostavin
