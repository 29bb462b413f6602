#include <gtest/gtest.h>

#include "ChannelOf.h"

namespace ostavin::test {
namespace {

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

// Three senders' messages wait in the server's socket together and are handled in one pass, with
// each receiver's share sent once at its end: every receiver still gets each sender's channel and
// peer messages whole, in the order sent, with the name change a sender made between them in its
// place (a message of the server's own goes out behind what was relayed before it).
TEST(Relay, MessagesOfSeveralSendersHandledInOnePassKeepEachSendersOrder) {
  ChannelOf room({"ann", "bob", "cat", "dan"});
  // ann's long data stays in her receive buffer until it is sent; the others' is copied.
  auto data = [](int sender) { return Bytes(sender == 0 ? 20000 : 5000, static_cast<std::uint8_t>(0xA0 + sender)); };
  auto burst = [&](int sender) {
    const Bytes big = data(sender);
    return framed(0x20, channelMessage(1, 0, text("first"))) + framed(0x21, channelMessage(2, 0, big)) +
           framed(0x30, peerMessage(3, 0, 3, text("to dan"))) +
           framed(0x00, setNameRequest("new" + std::to_string(sender))) +
           framed(0x20, channelMessage(4, 0, text("last")));
  };
  room.server.pause();
  for (int sender = 0; sender < 3; ++sender)
    room[static_cast<std::size_t>(sender)].send(burst(sender));
  room.server.resume();

  // What dan (3) hears of each sender, in the order that sender sent it.
  std::vector<Message> expected[3];
  for (int sender = 0; sender < 3; ++sender) {
    const Bytes big = data(sender);
    expected[sender] = {{0x20, relayed(1, 0, sender, text("first"))},
                        {0x21, relayed(2, 0, sender, big)},
                        {0x30, relayed(3, 0, sender, text("to dan"))},
                        {0x90, memberUpdate(0, sender, sender == 0, "new" + std::to_string(sender))},
                        {0x20, relayed(4, 0, sender, text("last"))}};
  }
  std::size_t next[3] = {};
  for (int received = 0; received < 15; ++received) {
    std::optional<Message> message = room[3].receiveSkippingHeartbeats();
    ASSERT_TRUE(message) << "message " << received;
    const Bytes& payload = message->payload;
    // The sender is in the relayed prefix, or the peer a MemberUpdate is about.
    const std::size_t sender = message->type == 0x90 ? payload[2] : payload[3];
    ASSERT_LT(sender, 3u) << hex(payload);
    ASSERT_LT(next[sender], expected[sender].size()) << "more than sent from " << sender;
    const Message& wanted = expected[sender][next[sender]++];
    EXPECT_EQ(message->type, wanted.type) << "from " << sender << ", message " << next[sender];
    EXPECT_EQ(hex(payload), hex(wanted.payload)) << "from " << sender << ", message " << next[sender];
  }
  EXPECT_TRUE(room[3].receivesNothing(100));
}

}  // namespace
}  // namespace ostavin::test
