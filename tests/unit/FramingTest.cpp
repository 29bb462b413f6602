#include <gtest/gtest.h>

#include "Bytes.h"
#include "protocol/MessageHeader.h"
#include "protocol/OutgoingMessage.h"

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
    for (std::size_t i = 0; i < c.payload; i += 997)
      ASSERT_EQ(frame[c.header.size() + i], static_cast<std::uint8_t>(i));
  }
  EXPECT_EQ(message.capacity(), 131072u);
}

TEST(OutgoingMessage, AppendsBytesLittleEndianAndStartsAfresh) {
  OutgoingMessage message;
  message.start(0x90);
  message.appendUint16(0x0302);
  message.appendBytes("ab");
  message.appendBytes("");
  std::span<const std::uint8_t> frame = message.frame();
  EXPECT_EQ(Bytes(frame.begin(), frame.end()), bytes({0x90, 4, 2, 3, 'a', 'b'}));
  message.start(0xB0);
  frame = message.frame();
  EXPECT_EQ(Bytes(frame.begin(), frame.end()), bytes({0xB0, 0}));
}

TEST(CutMessage, ReadsEveryHeaderClassAndWaitsForTheWholeMessage) {
  struct Case {
    const char* name;
    Bytes stream;
    bool complete;
    std::uint32_t header;
    std::uint32_t payload;
  };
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
    MessageHeader header{};
    bool complete = cutMessage(c.stream.data(), static_cast<std::uint32_t>(c.stream.size()), header);
    EXPECT_EQ(complete, c.complete) << c.name;
    if (complete && c.complete) {
      EXPECT_EQ(header.headerLength, c.header) << c.name;
      EXPECT_EQ(header.payloadLength, c.payload) << c.name;
    }
  }
}

} // namespace
} // namespace ostavin
