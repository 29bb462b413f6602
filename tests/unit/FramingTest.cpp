/*
 * Tests the wire framing in both directions. OutgoingMessage builds a frame from a type byte, a
 * size header and the payload, and ReceiveBuffer::cutMessages calls a handler for each complete
 * message in its buffered bytes. compact then moves what is left to the front. As the cases show,
 * a size under 254 takes one byte, 254 is followed by a 16-bit little-endian size, and 255 by a
 * 32-bit one. The tests stand in for a receive by copying bytes to end() and raising bufferedCount
 * by hand.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Bytes.h"
#include "protocol/OutgoingMessage.h"
#include "protocol/ReceiveBuffer.h"

namespace ostavin {
namespace {

using test::Bytes;
using test::bytes;
using test::operator+;

TEST(OutgoingMessage, UsesTheShortestHeaderClassInFrontOfThePayload) {
  struct Case {
    std::size_t payload;
    Bytes header;
  };
  // 254 is the first size that needs the 16-bit class (254, then 0xFE 0x00), and 65534 is the
  // last; 65535 already takes the 32-bit class. 70000 = 0x00011170, so its size reads 0x70 0x11
  // 0x01 0x00.
  const Case cases[] = {
      {0, bytes({0x42, 0})},
      {253, bytes({0x42, 253})},
      {254, bytes({0x42, 254, 254, 0})},
      {65534, bytes({0x42, 254, 0xFE, 0xFF})},
      {65535, bytes({0x42, 255, 0xFF, 0xFF, 0, 0})},
      {70000, bytes({0x42, 255, 0x70, 0x11, 0x01, 0})},  // past the initial 64 KiB: storage grows
  };
  OutgoingMessage message;
  for (const Case& c : cases) {
    message.start(0x42);
    for (std::size_t i = 0; i < c.payload; ++i)
      message.appendByte(static_cast<std::uint8_t>(i));
    std::span<const std::uint8_t> frame = message.frame();
    ASSERT_EQ(frame.size(), c.header.size() + c.payload) << c.payload;
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + static_cast<long>(c.header.size())), c.header) << c.payload;
    // Payload byte i is i modulo 256; every 997th byte is sampled to keep the check short.
    for (std::size_t i = 0; i < c.payload; i += 997)
      ASSERT_EQ(frame[c.header.size() + i], static_cast<std::uint8_t>(i));
  }
  // 131072 is twice 64 KiB: the 70006-byte frame did not fit in the initial storage.
  EXPECT_EQ(message.capacity(), 131072u);
}

TEST(OutgoingMessage, AppendsBytesLittleEndianAndStartsAfresh) {
  OutgoingMessage message;
  message.start(0x90);
  // 0x0302 comes out as 2 then 3, low byte first; the size byte 4 counts these two bytes plus
  // "ab", and the empty append adds nothing.
  message.appendUint16(0x0302);
  message.appendBytes("ab");
  message.appendBytes("");
  std::span<const std::uint8_t> frame = message.frame();
  EXPECT_EQ(Bytes(frame.begin(), frame.end()), bytes({0x90, 4, 2, 3, 'a', 'b'}));
  // start discards the earlier payload, so the new frame has size 0.
  message.start(0xB0);
  frame = message.frame();
  EXPECT_EQ(Bytes(frame.begin(), frame.end()), bytes({0xB0, 0}));
}

TEST(CutMessages, ReadsEveryHeaderClassAndWaitsForTheWholeMessage) {
  struct Case {
    const char* name;
    Bytes stream;
    bool complete;
    std::uint32_t header;
    std::uint32_t payload;
  };
  // `header` is where the payload starts, which is the header's length. The 16-bit case with size
  // 3 shows that the reader accepts a longer class than needed. A 4 GiB size with 64 bytes behind
  // it cannot complete, so all 70 bytes wait.
  const Case cases[] = {
      {"empty payload", bytes({0x00, 0}), true, 2, 0},
      {"type byte alone", bytes({0x00}), false, 0, 0},
      {"short payload pending", bytes({0x00, 3, 1, 2}), false, 0, 0},
      {"16-bit class for a small size", bytes({0x00, 254, 3, 0, 7, 8, 9}), true, 4, 3},
      {"16-bit size not yet whole", bytes({0x00, 254, 3}), false, 0, 0},
      {"32-bit class", bytes({0x00, 255, 1, 0, 0, 0, 7}), true, 6, 1},
      {"32-bit size not yet whole", bytes({0x00, 255, 1, 0, 0}), false, 0, 0},
      {"4 GiB announced", bytes({0x00, 255, 0xFF, 0xFF, 0xFF, 0xFF}) + Bytes(64, 0), false, 0, 0},
  };
  for (const Case& c : cases) {
    auto buffer = std::make_unique<ReceiveBuffer>();
    std::copy(c.stream.begin(), c.stream.end(), buffer->end());
    buffer->bufferedCount = static_cast<std::uint32_t>(c.stream.size());
    int handled = 0;
    std::uint32_t payloadAt = 0;
    std::uint32_t payloadSize = 0;
    buffer->cutMessages([&](std::uint8_t, const std::uint8_t* payload, std::uint32_t size) {
      ++handled;
      payloadAt = static_cast<std::uint32_t>(payload - buffer->bytes.data());
      payloadSize = size;
    });
    EXPECT_EQ(handled, c.complete ? 1 : 0) << c.name;
    if (handled == 1 && c.complete) {
      EXPECT_EQ(payloadAt, c.header) << c.name;
      EXPECT_EQ(payloadSize, c.payload) << c.name;
    }
    buffer->compact();
    // Complete cases leave nothing, and an incomplete one keeps every byte, moved to offset 0.
    EXPECT_EQ(buffer->bufferedCount, c.complete ? 0u : c.stream.size()) << c.name << ": the rest waits";
    EXPECT_EQ(buffer->bufferedOffset, 0u) << c.name;
  }
}

// Two whole messages and the start of a third in one receive: the two go out in order, the third
// moves to the front of the buffer and completes with the next receive.
TEST(CutMessages, KeepsAPartialMessageAtTheFrontForTheNextReceive) {
  auto buffer = std::make_unique<ReceiveBuffer>();
  // The third message announces 3 payload bytes but brings only 1.
  const Bytes first = bytes({0x20, 2, 1, 2}) + bytes({0x30, 1, 3}) + bytes({0x21, 3, 4});
  std::copy(first.begin(), first.end(), buffer->end());
  buffer->bufferedCount = static_cast<std::uint32_t>(first.size());
  std::vector<Bytes> seen;
  auto collect = [&](std::uint8_t type, const std::uint8_t* payload, std::uint32_t size) {
    seen.push_back(bytes({type}) + Bytes(payload, payload + size));
  };
  buffer->cutMessages(collect);
  buffer->compact();
  EXPECT_EQ(seen, (std::vector<Bytes>{bytes({0x20, 1, 2}), bytes({0x30, 3})}));
  EXPECT_EQ(Bytes(buffer->bytes.begin(), buffer->bytes.begin() + 3), bytes({0x21, 3, 4}));
  const Bytes rest = bytes({5, 6});
  std::copy(rest.begin(), rest.end(), buffer->end());
  // The two new bytes complete payload 4, 5, 6, and this second pass runs without a compact before
  // it.
  buffer->bufferedCount += 2;
  buffer->cutMessages(collect);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], bytes({0x21, 4, 5, 6}));
}

}  // namespace
}  // namespace ostavin
