/*
 * Feeds byte streams and datagrams to OstavinTarget and checks what it takes from them. cutStream
 * consumes one whole frame at a time and delivers only relayed channel and peer messages, with
 * their channel, sender and data. It skips everything else without calling it malformed.
 * readDatagram reads the same messages without a size field.
 */
#include "OstavinTarget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bench {
namespace {

using Bytes = std::vector<std::uint8_t>;

OstavinTarget target() { return OstavinTarget("127.0.0.1", 6123, Transport::Tcp, MessageKind::Channel, "t"); }

struct StreamCase {
  std::string name;
  Bytes bytes;
  // consumed is the frame's full length once all of it is there, else 0; needed is the length to
  // wait for, or 0 while that is still unknown.
  std::size_t consumed;
  std::size_t needed;
  bool isData;
  int channel, sender;
  Bytes data;
};

TEST(BenchOstavinTarget, CutsRelayedMessagesAndSkipsTheRest) {
  // In the first case, channel 3 and sender 0x109 are the little-endian pairs 3,0 and 9,1 that
  // follow the third byte.
  const std::vector<StreamCase> cases = {
      {"channel message, short header", {0x20, 7, 0x5B, 3, 0, 9, 1, 'a', 'b'}, 9, 0, true, 3, 0x109, {'a', 'b'}},
      {"peer message, type's low bits", {0x3F, 6, 0x5B, 0, 1, 2, 0, 'z'}, 8, 0, true, 0x100, 2, {'z'}},
      {"16-bit size class for a short payload", {0x21, 254, 5, 0, 0, 4, 0, 5, 0}, 9, 0, true, 4, 5, {}},
      {"heartbeat", {0xB0, 0}, 2, 0, false, -1, -1, {}},
      {"member notification", {0x90, 5, 1, 0, 2, 0, 0}, 7, 0, false, -1, -1, {}},
      {"relayed message too short for its fields", {0x20, 4, 0, 0, 0, 0}, 6, 0, false, -1, -1, {}},
      {"payload still arriving", {0x20, 7, 0x5B, 3, 0}, 0, 9, false, -1, -1, {}},
      {"32-bit size header still arriving", {0x20, 255, 0, 0}, 0, 0, false, -1, -1, {}},
      {"32-bit size known", {0x20, 255, 0, 0, 1, 0}, 0, 65536 + 6, false, -1, -1, {}},
      {"nothing", {}, 0, 0, false, -1, -1, {}},
  };
  const OstavinTarget t = target();
  for (const StreamCase& c : cases) {
    const StreamCut cut = t.cutStream(c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(cut.malformed) << c.name;
    EXPECT_EQ(cut.consumed, c.consumed) << c.name;
    EXPECT_EQ(cut.needed, c.needed) << c.name;
    EXPECT_EQ(cut.delivery.isData, c.isData) << c.name;
    if (!c.isData)
      continue;
    EXPECT_EQ(cut.delivery.channelId, c.channel) << c.name;
    EXPECT_EQ(cut.delivery.senderPeer, c.sender) << c.name;
    EXPECT_EQ(Bytes(cut.delivery.data, cut.delivery.data + cut.delivery.size), c.data) << c.name;
  }
}

TEST(BenchOstavinTarget, ReadsRelayedDatagrams) {
  const OstavinTarget t = target();
  // A datagram carries no size byte, so the fields start right after the type.
  const Bytes channel = {0x20, 0x5B, 2, 0, 7, 0, 'd'};
  Delivery d = t.readDatagram(channel.data(), channel.size());
  ASSERT_TRUE(d.isData);
  EXPECT_EQ(d.channelId, 2);
  EXPECT_EQ(d.senderPeer, 7);
  EXPECT_EQ(Bytes(d.data, d.data + d.size), Bytes{'d'});
  const Bytes shortOne = {0x30, 0x5B, 2, 0, 7};
  EXPECT_FALSE(t.readDatagram(shortOne.data(), shortOne.size()).isData);
  const Bytes reply = {0xA0, 1, 0, 0, 0, 0, 0};
  EXPECT_FALSE(t.readDatagram(reply.data(), reply.size()).isData);
}

}  // namespace
}  // namespace bench
