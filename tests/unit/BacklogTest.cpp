#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <ostavin/Wire.h>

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

// A framed message of `payload` bytes, with the header its size takes (2, 4 or 6 bytes).
std::vector<std::uint8_t> framedMessage(std::uint32_t payload, std::uint8_t mark) {
  std::vector<std::uint8_t> bytes(wire::headerLength(payload) + payload, mark);
  wire::writeHeader(bytes.data(), 0x21, payload);
  return bytes;
}

// Where the next message starts, whatever the socket takes: the first send (cut by the socket at
// once, its own starts unknown) ends at one; past it, every message's end, however the socket cuts
// them, across the ring's wrap and its growth. A close keeps exactly the rest of the message cut.
TEST(Backlog, KnowsWhereTheNextMessageStartsAfterWhatTheSocketTook) {
  const std::uint32_t payloads[] = {0, 7, 253, 254, 991, 1004, 65534, 65535, 70000, 3};
  Backlog backlog;
  std::set<std::uint64_t> starts;  // stream positions, counted from the first send's first byte
  std::uint64_t appended = 0;
  std::uint64_t taken = 0;

  const std::vector<std::uint8_t> first = framedMessage(991, 1);
  const std::vector<std::uint8_t> second = framedMessage(7, 2);
  iovec firstSend[2] = {{const_cast<std::uint8_t*>(first.data()), first.size()},
                        {const_cast<std::uint8_t*>(second.data()), second.size()}};
  backlog.append(firstSend, 2, 500);  // the socket took 500 bytes of it at once
  taken = 500;
  appended = first.size() + second.size();
  starts.insert(appended);
  EXPECT_EQ(backlog.started(), appended - taken);

  std::uint32_t step = 1;
  int wrapped = 0;
  int midMessage = 0;
  for (int round = 0; round < 600; ++round) {
    const std::vector<std::uint8_t> next = framedMessage(payloads[round % std::size(payloads)], 3);
    iovec part{const_cast<std::uint8_t*>(next.data()), next.size()};
    backlog.append(&part, 1, 0);
    appended += next.size();
    starts.insert(appended);
    // The socket takes odd amounts, a little less than came in, so the ring wraps and grows.
    step = (step * 7919 + 13) % 4099;
    const std::size_t take = std::min<std::size_t>(backlog.size(), step + next.size() / 2);
    backlog.consume(take);
    taken += take;
    ASSERT_EQ(backlog.size(), appended - taken);
    const std::uint64_t nextStart = *starts.lower_bound(taken);
    ASSERT_EQ(backlog.started(), nextStart - taken) << "round " << round << ", taken " << taken;
    iovec queued[2] = {};
    wrapped += backlog.parts(queued) == 2;
    midMessage += backlog.started() > 0;
  }
  EXPECT_GT(wrapped, 10);
  EXPECT_GT(midMessage, 100);
  ASSERT_GT(backlog.size(), 0u);
  const std::size_t rest = backlog.started();
  backlog.truncate(rest);
  EXPECT_EQ(backlog.size(), rest);
  backlog.consume(backlog.size());
  EXPECT_EQ(backlog.started(), 0u);
}

}  // namespace
}  // namespace ostavin
