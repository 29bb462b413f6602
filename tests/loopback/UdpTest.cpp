#include <gtest/gtest.h>

#include "ChannelOf.h"

namespace ostavin::test {
namespace {

Bytes registration(int peer, const Bytes& token = {}) { return bytes({0x70}) + u16(peer) + token; }
Bytes registrationReply(int peer, const Bytes& token = {}) { return bytes({0xA0}) + u16(peer) + token; }

// Each member of a channel with a registered UDP socket of its own.
struct UdpChannel : ChannelOf {
  std::vector<std::unique_ptr<UdpClient>> udp;

  explicit UdpChannel(std::vector<std::string> names, std::size_t registered,
                      std::optional<TestClock> clock = std::nullopt)
      : ChannelOf(std::move(names), {}, "room", clock) {
    for (std::size_t id = 0; id < members.size(); ++id) {
      udp.push_back(std::make_unique<UdpClient>());
      if (id < registered) {
        udp[id]->sendTo(server.port(), registration(static_cast<int>(id)));
        EXPECT_TRUE(udp[id]->receive()) << "registration reply";
      }
    }
  }
};

TEST(UdpRegistration, IsEchoedAndLocksThePortForTheLifeOfThePeer) {
  ChannelOf room({"ann"});
  UdpClient first;
  UdpClient second;
  first.sendTo(room.server.port(), registration(0, bytes({0xAB})));
  std::optional<Bytes> reply = first.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(hex(*reply), hex(registrationReply(0, bytes({0xAB}))));

  second.sendTo(room.server.port(), registration(0, bytes({0xCD})));
  EXPECT_TRUE(second.receivesNothing(200)) << "another port cannot take over";
  first.sendTo(room.server.port(), registration(0, text("again")));
  reply = first.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(hex(*reply), hex(registrationReply(0, text("again"))));
  EXPECT_TRUE(room.server.logsNothing(0));
}

TEST(UdpRegistration, FromAnotherAddressOrForAnUnknownPeerOrTooShortIsDropped) {
  ChannelOf room({"ann"});
  UdpClient elsewhere("127.0.0.2");
  elsewhere.sendTo(room.server.port(), registration(0));
  EXPECT_TRUE(elsewhere.receivesNothing(200)) << "the TCP connection is from 127.0.0.1";
  UdpClient local;
  local.sendTo(room.server.port(), registration(5));
  local.sendTo(room.server.port(), bytes({0x70, 0}));
  EXPECT_TRUE(local.receivesNothing(200));
  local.sendTo(room.server.port(), registration(0));
  EXPECT_TRUE(local.receive()) << "the address check did not lock a port";
}

TEST(UdpRelay, ChannelDatagramIsRewrittenForEveryOtherRegisteredMember) {
  UdpChannel room({"ann", "bob", "cat", "dan"}, 3);  // dan has no UDP port
  room.udp[0]->sendTo(room.server.port(), bytes({0x21, 0, 0, 7, 0, 0, 0x10, 0x11}));
  Bytes expected = bytes({0x21, 7, 0, 0, 0, 0, 0x10, 0x11});
  for (std::size_t id : {1, 2}) {
    std::optional<Bytes> datagram = room.udp[id]->receive();
    ASSERT_TRUE(datagram) << id;
    EXPECT_EQ(hex(*datagram), hex(expected)) << id;
  }
  EXPECT_TRUE(room.udp[0]->receivesNothing(100));
  EXPECT_TRUE(room.udp[3]->receivesNothing(0));
  EXPECT_TRUE(room[1].receivesNothing(0)) << "nothing over TCP";
}

TEST(UdpRelay, PeerDatagramIsRewrittenTwoBytesShorterForTheTarget) {
  UdpChannel room({"ann", "bob", "cat"}, 3);
  room.udp[0]->sendTo(room.server.port(), bytes({0x3E, 0, 0, 7, 0, 0, 1, 0, 0x42}));
  std::optional<Bytes> datagram = room.udp[1]->receive();
  ASSERT_TRUE(datagram);
  EXPECT_EQ(hex(*datagram), hex(bytes({0x3E, 7, 0, 0, 0, 0, 0x42})));
  EXPECT_TRUE(room.udp[2]->receivesNothing(100));

  room.udp[2]->sendTo(room.server.port(), bytes({0x30, 2, 0, 1, 0, 0, 2, 0}));  // to itself, no data
  datagram = room.udp[2]->receive();
  ASSERT_TRUE(datagram);
  EXPECT_EQ(hex(*datagram), hex(bytes({0x30, 1, 0, 0, 2, 0})));
}

TEST(UdpRelay, EverythingThatDoesNotCheckOutIsDroppedSilently) {
  UdpChannel room({"ann", "bob"}, 2);
  TestClient outsider = TestClient::named(room.server.port(), "outsider");
  UdpClient outsiderUdp;
  outsiderUdp.sendTo(room.server.port(), registration(2));
  ASSERT_TRUE(outsiderUdp.receive());
  UdpClient otherPort;
  UdpClient otherAddress("127.0.0.2");
  UdpClient otherAddressSamePort("127.0.0.2", room.udp[0]->port());
  const std::uint16_t port = room.server.port();
  room.server.logsWithin(100);

  room.udp[0]->sendTo(port, bytes({0x21, 0, 0, 7, 0}));                   // channel datagram of 5 bytes
  room.udp[0]->sendTo(port, bytes({0x31, 0, 0, 7, 0, 0, 1}));             // peer datagram of 7 bytes
  room.udp[0]->sendTo(port, bytes({0x91, 0, 0, 7, 0, 0, 0x10}));          // keep-alive category
  room.udp[0]->sendTo(port, bytes({0x51, 0, 0, 7, 0, 0, 0x10}));          // no such category
  room.udp[0]->sendTo(port, bytes({0x21, 9, 0, 7, 0, 0, 0x10}));          // names no connected peer
  room.udp[0]->sendTo(port, bytes({0x21, 1, 0, 7, 0, 0, 0x10}));          // names bob, from ann's port
  otherPort.sendTo(port, bytes({0x21, 0, 0, 7, 0, 0, 0x10}));             // ann, from an unregistered port
  otherAddress.sendTo(port, bytes({0x21, 0, 0, 7, 0, 0, 0x10}));          // ann, from another address
  otherAddressSamePort.sendTo(port, bytes({0x21, 0, 0, 7, 0, 0, 0x10}));  // ... with ann's port number
  otherAddressSamePort.sendTo(port, bytes({0x31, 0, 0, 7, 0, 0, 1, 0, 0x10}));
  room.udp[0]->sendTo(port, bytes({0x21, 0, 0, 7, 5, 0, 0x10}));     // a channel ann is not in
  outsiderUdp.sendTo(port, bytes({0x21, 2, 0, 7, 0, 0, 0x10}));      // a channel the outsider is not in
  room.udp[0]->sendTo(port, bytes({0x31, 0, 0, 7, 0, 0, 2, 0, 1}));  // target not in the channel
  for (std::size_t id : {0, 1})
    EXPECT_TRUE(room.udp[id]->receivesNothing(150)) << id;
  EXPECT_TRUE(outsiderUdp.receivesNothing(0));
  EXPECT_TRUE(room[1].receivesNothing(0));
  EXPECT_TRUE(room.server.logsNothing(0));
}

// Datagrams that wait together (the server stands still meanwhile) are taken many per call, more
// of them than one call takes, and their copies, more than one send call holds, all go out: every
// registered member gets each other member's datagrams, rewritten, in the order each sent them.
TEST(UdpRelay, DatagramsWaitingTogetherReachEveryOtherMemberInEachSendersOrder) {
  constexpr int members = 24;
  constexpr int each = 3;  // 72 datagrams, 1,656 copies
  std::vector<std::string> names;
  for (int id = 0; id < members; ++id)
    names.push_back("m" + std::to_string(id));
  UdpChannel room(names, members);
  room.server.pause();
  for (int sequence = 0; sequence < each; ++sequence)
    for (int id = 0; id < members; ++id)
      room.udp[static_cast<std::size_t>(id)]->sendTo(room.server.port(),
                                                     bytes({0x21}) + u16(id) + bytes({sequence, 0, 0, 0xD0 + id}));
  room.server.resume();
  for (int receiver = 0; receiver < members; ++receiver) {
    std::vector<int> next(members, 0);
    int received = 0;
    while (std::optional<Bytes> datagram = room.udp[static_cast<std::size_t>(receiver)]->receive(500)) {
      ASSERT_EQ(datagram->size(), 7u) << receiver;
      const int sender = (*datagram)[4] | ((*datagram)[5] << 8);
      ASSERT_TRUE(sender < members && sender != receiver) << hex(*datagram);
      EXPECT_EQ(hex(*datagram), hex(bytes({0x21, next[static_cast<std::size_t>(sender)]++, 0, 0}) + u16(sender) +
                                    bytes({0xD0 + sender})))
          << "at " << receiver;
      if (++received == (members - 1) * each)
        break;
    }
    EXPECT_EQ(received, (members - 1) * each) << "at " << receiver;
  }
}

// Each sender's datagrams are relayed up to a number of bytes a second, every copy counted; over it
// they are dropped until the budget has refilled. Here a 1000-byte datagram to two receivers costs
// 2000 bytes: 1048 of them take the burst down to 1152 bytes, the next one takes it below zero.
TEST(UdpRelay, EachSendersDatagramsAreRelayedUpToItsBudgetAndTheRestDropped) {
  UdpChannel room({"ann", "bob", "cat"}, 3, TestClock{});
  const Bytes datagram = bytes({0x21, 0, 0, 7, 0, 0}) + Bytes(994, 0x5A);
  auto sendAndCount = [&](int count) {
    int relayed = 0;
    for (int sent = 0; sent < count; sent += 10) {
      for (int i = 0; i < 10; ++i)
        room.udp[0]->sendTo(room.server.port(), datagram);
      for (int i = 0; i < 10; ++i) {
        std::optional<Bytes> got = room.udp[1]->receive(100);
        if (!got)
          break;
        ++relayed;
        room.udp[2]->receive(100);
      }
    }
    return relayed;
  };
  EXPECT_EQ(sendAndCount(1100), 1049);
  room.server.advance(std::chrono::seconds(1));
  EXPECT_EQ(sendAndCount(10), 10) << "refilled a second later";
}

}  // namespace
}  // namespace ostavin::test
