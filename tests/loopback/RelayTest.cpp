#include <gtest/gtest.h>

#include "ChannelOf.h"

namespace ostavin::test {
namespace {

Bytes channelMessage(int tag, int channel, const Bytes& data) { return bytes({tag}) + u16(channel) + data; }
// What a receiver sees: tag, channel, sender, data.
Bytes relayed(int tag, int channel, int sender, const Bytes& data) {
  return bytes({tag}) + u16(channel) + u16(sender) + data;
}

TEST(ChannelRelay, RelayedSizeTakesTheHeaderClassOfTheGrownPayload) {
  ChannelOf room({"ann", "bob"});
  struct Case {
    std::size_t payload;
    Bytes header;
  };
  const Case cases[] = {
      {251, bytes({0x21, 253})},
      {252, bytes({0x21, 254, 254, 0})},
      {65532, bytes({0x21, 254, 0xFE, 0xFF})},  // the largest message a peer can send
  };
  for (const Case& c : cases) {
    Bytes data(c.payload - 3);
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<std::uint8_t>(i * 7);
    room[0].sendMessage(0x21, channelMessage(9, 0, data));
    Bytes expected = c.header + relayed(9, 0, 0, data);
    EXPECT_EQ(hex(room[1].receiveBytes(expected.size())), hex(expected)) << c.payload;
    EXPECT_TRUE(room[1].receivesNothing(50)) << c.payload;
  }
}

}  // namespace
}  // namespace ostavin::test
