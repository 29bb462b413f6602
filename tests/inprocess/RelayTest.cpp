/*
 * Tests how the server relays channel and peer messages among connected members: who gets a copy,
 * in which framing and order, and what is dropped or logged. Most tests start from a ChannelOf
 * room whose members are indexed from 0, send from one member, then read every other member's
 * socket. receivesNothing shows that no extra copy arrived. The expected payload comes from
 * `relayed(tag, channel, sender, data)`, and its third argument is the sending member's ID.
 */
#include <gtest/gtest.h>

#include "ChannelOf.h"

namespace ostavin::test {
namespace {

// The relayed frame keeps the sent type byte and has a one-byte length of 5. Its five-byte payload
// begins with the tag 7, and the rest is zero for channel 0 and sender 0. With no data, the length
// is exactly that overhead.
TEST(ChannelRelay, EmptyDataReachesEveryOtherMemberAsSevenBytes) {
  ChannelOf room({"ann", "bob", "cat"});
  room[0].sendMessage(0x2A, channelMessage(7, 0, {}));
  EXPECT_EQ(hex(room[1].receiveBytes(7)), hex(bytes({0x2A, 5, 7, 0, 0, 0, 0})));
  EXPECT_EQ(hex(room[2].receiveBytes(7)), hex(bytes({0x2A, 5, 7, 0, 0, 0, 0})));
  EXPECT_TRUE(room[0].receivesNothing()) << "no copy to the sender";
  EXPECT_TRUE(room.server.logsNothing());
}

// Three senders must all stay silent: a peer in no channel, a former member after its leave, and a
// member naming a channel that does not exist.
TEST(ChannelRelay, NothingForAChannelTheSenderIsNotIn) {
  ChannelOf room({"ann", "bob", "cat"});
  InProcessClient outsider = room.server.named("outsider");
  outsider.sendMessage(0x20, channelMessage(1, 0, text("never joined")));
  room[2].sendMessage(0x00, leaveRequest(0));
  EXPECT_TRUE(room[2].receiveSkippingHeartbeats());
  // Had the outsider's message been relayed, it would arrive here first and leave the MemberLeft
  // unread. The receivesNothing checks below would then catch it.
  EXPECT_TRUE(room[0].receiveSkippingHeartbeats()) << "MemberLeft";
  EXPECT_TRUE(room[1].receiveSkippingHeartbeats()) << "MemberLeft";
  room[2].sendMessage(0x20, channelMessage(1, 0, text("has left")));
  // Channel 31 was never created, so ann's membership of channel 0 does not make this relayable.
  room[0].sendMessage(0x20, channelMessage(1, 31, text("no such channel")));
  EXPECT_TRUE(room[0].receivesNothing());
  EXPECT_TRUE(room[1].receivesNothing());
  EXPECT_TRUE(room[2].receivesNothing());
}

// Membership is checked once for a run of messages to one channel: a leave or a join in the middle
// of one receive must still count from the message after it.
TEST(ChannelRelay, ALeaveOrJoinInTheMiddleOfOneReceiveCountsFromTheNextMessage) {
  ChannelOf room({"ann", "bob"});
  // All five frames go out in one send, so they reach the server together with the leave and the
  // join between them.
  room[0].send(framed(0x20, channelMessage(1, 0, text("before"))) + framed(0x00, leaveRequest(0)) +
               framed(0x20, channelMessage(2, 0, text("after leaving"))) + framed(0x00, joinRequest("room")) +
               framed(0x20, channelMessage(3, 0, text("back"))));
  std::vector<Bytes> relayedToBob;
  // Reads until nothing more arrives and keeps only type 0x20. Membership notices about ann's
  // leave and rejoin are skipped.
  while (std::optional<Message> message = room[1].receiveSkippingHeartbeats())
    if (message->type == 0x20)
      relayedToBob.push_back(message->payload);
  // Message 2 was sent while ann was out of the channel, so it is absent. Message 3 still names
  // channel 0, because bob kept the channel alive and ann rejoined the same ID.
  const std::vector<Bytes> expected{relayed(1, 0, 0, text("before")), relayed(3, 0, 0, text("back"))};
  EXPECT_EQ(relayedToBob, expected);
}

// One receive with messages to several channels, short and long, channel and peer messages mixed:
// each member gets exactly the messages of its own channels and the ones sent to it, in the order
// they were sent, nobody gets one twice, and a member of none of them gets nothing.
TEST(ChannelRelay, MessagesToSeveralChannelsInOneReceiveReachOnlyTheirOwnMembersInOrder) {
  InProcessServer server;
  InProcessClient ann = server.named("ann");
  InProcessClient bob = server.named("bob");
  InProcessClient cat = server.named("cat");
  InProcessClient dan = server.named("dan");
  // x (0): ann, bob; y (1): ann, cat; z (2): ann, bob, cat; w (3): ann, dan.
  for (const char* channel : {"x", "y", "z", "w"})
    ASSERT_TRUE(ann.request(joinRequest(channel)));
  const std::pair<InProcessClient*, const char*> joins[] = {
      {&bob, "x"}, {&bob, "z"}, {&cat, "y"}, {&cat, "z"}, {&dan, "w"}};
  for (auto [member, channel] : joins)
    ASSERT_TRUE(member->request(joinRequest(channel)));
  // Drains every join answer and notification, so later reads see only relayed traffic.
  for (InProcessClient* member : {&ann, &bob, &cat, &dan})
    while (member->receive()) {
    }
  server.logLines();

  const Bytes longData(9000, 0x4C);  // past the copy limit: it is relayed from where it lies
  struct Sent {
    std::uint8_t type;
    Bytes payload;
    Bytes toBob;  // what bob and cat get of it: the relayed payload, or nothing
    Bytes toCat;
  };
  // Types 0x21 and 0x22 are channel messages and 0x30 and 0x31 are peer messages. The received
  // type must equal the sent one, low half included. Peer message 7 goes to bob (1) on channel x,
  // and message 10 goes to cat (2) on channel z.
  const Sent messages[] = {
      {0x21, channelMessage(1, 0, text("one")), relayed(1, 0, 0, text("one")), {}},
      {0x21, channelMessage(2, 1, text("two")), {}, relayed(2, 1, 0, text("two"))},
      {0x21, channelMessage(3, 0, text("three")), relayed(3, 0, 0, text("three")), {}},
      {0x22, channelMessage(4, 0, text("four")), relayed(4, 0, 0, text("four")), {}},
      {0x21, channelMessage(5, 2, text("five")), relayed(5, 2, 0, text("five")), relayed(5, 2, 0, text("five"))},
      {0x21, channelMessage(6, 1, longData), {}, relayed(6, 1, 0, longData)},
      {0x30, peerMessage(7, 0, 1, text("seven")), relayed(7, 0, 0, text("seven")), {}},
      {0x21, channelMessage(8, 0, text("eight")), relayed(8, 0, 0, text("eight")), {}},
      {0x21, channelMessage(9, 2, longData), relayed(9, 2, 0, longData), relayed(9, 2, 0, longData)},
      {0x31, peerMessage(10, 2, 2, text("ten")), {}, relayed(10, 2, 0, text("ten"))},
      {0x21, channelMessage(11, 0, text("eleven")), relayed(11, 0, 0, text("eleven")), {}},
  };
  Bytes receive;
  for (const Sent& message : messages)
    receive = receive + framed(message.type, message.payload);
  ann.send(receive);

  const std::pair<InProcessClient*, const char*> receivers[] = {{&bob, "bob"}, {&cat, "cat"}};
  for (auto [member, name] : receivers) {
    for (const Sent& message : messages) {
      const Bytes& expected = member == &bob ? message.toBob : message.toCat;
      // An empty expectation marks a message this member must not get. The final receivesNothing
      // proves it never came.
      if (!expected.empty()) {
        // Checked in send order, so a reordering fails at the first message out of place.
        // payload[0] is the message's tag.
        EXPECT_TRUE(receives(*member, message.type, expected)) << name << ", tag " << int{message.payload[0]};
      }
    }
    EXPECT_TRUE(member->receivesNothing()) << name;
  }
  // dan is only in w, and nothing in the run names channel 3 or targets peer 3.
  EXPECT_TRUE(dan.receivesNothing());
  // The sender gets no copy of its channel messages, and it was the target of no peer message.
  EXPECT_TRUE(ann.receivesNothing());
}

TEST(PeerRelay, SizeIsUnchangedAcrossTheHeaderClassBoundary) {
  ChannelOf room({"ann", "bob"});
  struct Case {
    std::size_t payload;
    Bytes header;
  };
  const Case cases[] = {
      {253, bytes({0x3C, 253})},
      {254, bytes({0x3C, 254, 254, 0})},
      {65532, bytes({0x3C, 254, 0xFC, 0xFF})},
  };
  for (const Case& c : cases) {
    // The relayed payload is the data plus five bytes, so it comes to exactly c.payload. 253 fits
    // the one-byte length. 254 is written as the marker 254 followed by 254, 0, a two-byte
    // little-endian length, and 65532 as 254 followed by 0xFC, 0xFF.
    Bytes data(c.payload - 5, 0xD7);
    // Bob (1) sends to ann (0) on channel 0, so the relayed sender field is 1.
    room[1].sendMessage(0x3C, peerMessage(4, 0, 0, data));
    Bytes expected = c.header + relayed(4, 0, 1, data);
    EXPECT_EQ(hex(room[0].receiveBytes(expected.size())), hex(expected)) << c.payload;
  }
  EXPECT_TRUE(room[1].receivesNothing());
}

TEST(PeerRelay, MessageToOneselfComesBack) {
  ChannelOf room({"ann", "bob"});
  room[1].sendMessage(0x30, peerMessage(2, 0, 1, text("echo")));
  // The sender is also the target, so the single copy returns to bob with his own ID as sender.
  Bytes expected = framed(0x30, relayed(2, 0, 1, text("echo")));
  EXPECT_EQ(hex(room[1].receiveBytes(expected.size())), hex(expected));
  EXPECT_TRUE(room[0].receivesNothing());
}

TEST(PeerRelay, TargetOutsideTheNamedChannelIsDroppedEvenWhenAnotherIsShared) {
  ChannelOf room({"ann", "bob"});
  InProcessClient cat = room.server.named("cat");
  // Cat and ann share only side, which is created after room and so has ID 1.
  ASSERT_TRUE(cat.request(joinRequest("side")));
  ASSERT_TRUE(room[0].request(joinRequest("side")));
  ASSERT_TRUE(cat.receiveSkippingHeartbeats()) << "MemberUpdate";
  // Takes the set-up's log lines, so the final logsNothing covers only the three sends.
  room.server.logLines();
  room[0].sendMessage(0x30, peerMessage(1, 0, 2, text("wrong channel")));  // cat is in "side", not "room"
  room[0].sendMessage(0x30, peerMessage(1, 1, 1, text("bob not in side")));
  room[0].sendMessage(0x30, peerMessage(1, 0, 99, text("no such peer")));
  // Uses receive rather than receivesNothing, so a leaked message is printed as hex in the
  // failure.
  std::optional<Message> leaked = cat.receive();
  EXPECT_FALSE(leaked) << hex(leaked ? leaked->payload : Bytes{});
  EXPECT_TRUE(room[1].receivesNothing());
  // All three drops are silent, unlike the too-short messages below.
  EXPECT_TRUE(room.server.logsNothing());
}

TEST(Relay, TooShortMessagesGiveThreeRedLinesAndNoTraffic) {
  struct Case {
    std::uint8_t type;
    Bytes payload;
    std::string text;
    std::string dump;
  };
  const Case cases[] = {
      {0x20, bytes({7, 0}), "Error: Message too short for a channel message(TCP). ID: 1", "- - - - 32 2 7 0 0 0 "},
      {0x35, bytes({1, 2, 3, 4}), "Error: Message too short for a peer message(TCP). ID: 1", "- - - - 53 4 1 2 3 4 "},
  };
  for (const Case& c : cases) {
    // A new server per case keeps the fresh peer at ID 1 after ann at 0, as both error texts
    // expect.
    ChannelOf room({"ann"});
    InProcessClient fresh = room.server.admitted();  // nothing in its buffer yet
    room.server.logLines();
    fresh.sendMessage(c.type, c.payload);
    EXPECT_TRUE(room.server.expectLog(LogColor::Red, c.text));
    EXPECT_TRUE(room.server.expectLog(LogColor::Red, "Buffer address: 2"));
    EXPECT_TRUE(room.server.expectLog(LogColor::Red, c.dump));
    EXPECT_TRUE(room[0].receivesNothing());
    // Neither the other member nor the sender gets anything, because a too-short message is only
    // logged.
    EXPECT_TRUE(fresh.receivesNothing());
  }
}

}  // namespace
}  // namespace ostavin::test
