// The client against a real server: channel and peer messages over TCP in every size class,
// and over UDP after registration.

#include <gtest/gtest.h>

#include "TestServer.h"
#include "support/Bytes.h"
#include "support/ClientGroup.h"

namespace ostavin::client {
namespace {

using Events = std::vector<std::string>;
using ostavin::test::TestServer;
using test::raw;
using test::view;

// Named clients that have all joined "lobby" (channel 0), in order, their events read.
struct Lobby {
  TestServer server;
  test::ClientGroup group;
  std::vector<test::LoggedClient*> members;

  explicit Lobby(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      test::LoggedClient& member = group.connect(server.port(), name);
      member.client.joinChannel("lobby");
      EXPECT_EQ(group.next(member, 3).size(), 3u) << name;
      for (test::LoggedClient* earlier : members)
        EXPECT_EQ(group.next(*earlier, 1).size(), 1u);
      members.push_back(&member);
    }
  }
};

TEST(ClientRelay, ChannelMessagesReachTheOthersAndPeerMessagesTheirTarget) {
  Lobby lobby{"ann", "ben", "cy"};
  test::LoggedClient& ann = *lobby.members[0];
  test::LoggedClient& ben = *lobby.members[1];
  test::LoggedClient& cy = *lobby.members[2];

  ann.client.sendChannelMessage(ChannelId{0}, Tag{7}, "hi all", 0xA);
  const std::string relayed = "ChannelMessage tcp low=10 tag=7 channel=0 sender=0 data=\"hi all\"";
  EXPECT_EQ(lobby.group.next(ben, 1), Events{relayed});
  EXPECT_EQ(lobby.group.next(cy, 1), Events{relayed});

  ann.client.sendPeerMessage(ChannelId{0}, PeerId{2}, Tag{9}, "psst", 3);
  EXPECT_EQ(lobby.group.next(cy, 1), Events{"PeerMessage tcp low=3 tag=9 channel=0 sender=0 data=\"psst\""});
  ann.client.sendPeerMessage(ChannelId{0}, PeerId{0}, Tag{1}, "");
  EXPECT_EQ(lobby.group.next(ann, 1), Events{"PeerMessage tcp low=0 tag=1 channel=0 sender=0 data=\"\""})
      << "a peer message to oneself comes back; a channel message does not";
  EXPECT_EQ(lobby.group.drain(ben), Events{});
}

TEST(ClientRelay, LargeMessagesInEveryHeaderClass) {
  Lobby lobby{"ann", "ben"};
  test::LoggedClient& ann = *lobby.members[0];
  test::LoggedClient& ben = *lobby.members[1];
  const auto expected = [](const char* kind, std::size_t size) {
    return std::string(kind) + " tcp low=0 tag=1 channel=0 sender=0 data=\"" + std::string(size, 'x') + "\"";
  };

  // Relayed payloads are 2 bytes longer than sent: 253 keeps the 2-byte header, 254 takes the
  // 16-bit size, and 65532 sent (65536 framed, the server's buffer) arrives as 65534.
  for (const std::size_t size : {248u, 249u, 65529u}) {
    ASSERT_EQ(ann.client.sendChannelMessage(ChannelId{0}, Tag{1}, std::string(size, 'x')), Result::Ok);
    EXPECT_EQ(lobby.group.next(ben, 1), Events{expected("ChannelMessage", size)}) << size << " data bytes";
  }
  ASSERT_EQ(ann.client.sendPeerMessage(ChannelId{0}, PeerId{1}, Tag{1}, std::string(65527, 'x')), Result::Ok);
  EXPECT_EQ(lobby.group.next(ben, 1), Events{expected("PeerMessage", 65527)});

  // The 32-bit size class is read for any size; the server answers with the shortest class.
  ann.client.sendRaw(view(raw({0x20, 255, 8, 0, 0, 0, 1, 0, 0}) + "xxxxx"));
  EXPECT_EQ(lobby.group.next(ben, 1), Events{expected("ChannelMessage", 5)});

  // A message that cannot fit the server's buffer ends the sender's connection, which is why
  // the client refuses to write one.
  ann.client.sendRaw(view(raw({0x20, 255, 0xFB, 0xFF, 0, 0, 1, 0, 0}) + std::string(65528, 'x')));
  EXPECT_EQ(lobby.group.next(ann, 1), Events{"Disconnected closed by the server"});
  EXPECT_EQ(lobby.group.next(ben, 1), Events{"MemberLeft channel=0 peer=0"});
}

TEST(ClientUdp, RegisteredClientsExchangeChannelAndPeerDatagrams) {
  Lobby lobby{"ann", "ben", "cy"};
  test::LoggedClient& ann = *lobby.members[0];
  test::LoggedClient& ben = *lobby.members[1];
  test::LoggedClient& cy = *lobby.members[2];
  EXPECT_EQ(ann.client.sendChannelDatagram(ChannelId{0}, Tag{7}, view("early")), Result::UdpNotRegistered);
  ASSERT_EQ(ann.client.registerUdp(), Result::Ok);
  ASSERT_EQ(ben.client.registerUdp(), Result::Ok);
  const Events annRegistered = lobby.group.next(ann, 1);
  const Events benRegistered = lobby.group.next(ben, 1);
  ASSERT_EQ(annRegistered.size(), 1u);
  ASSERT_EQ(benRegistered.size(), 1u);
  EXPECT_EQ(annRegistered[0].rfind("UdpRegistered peer=0 token=", 0), 0u) << annRegistered[0];
  EXPECT_EQ(benRegistered[0].rfind("UdpRegistered peer=1 token=", 0), 0u) << benRegistered[0];

  ASSERT_EQ(ann.client.sendChannelDatagram(ChannelId{0}, Tag{7}, view(raw({0x10, 0x11})), 1), Result::Ok);
  EXPECT_EQ(lobby.group.next(ben, 1), Events{"ChannelMessage udp low=1 tag=7 channel=0 sender=0 data=\"\\x10\\x11\""});
  ASSERT_EQ(ben.client.sendPeerDatagram(ChannelId{0}, PeerId{0}, Tag{8}, view("hey")), Result::Ok);
  EXPECT_EQ(lobby.group.next(ann, 1), Events{"PeerMessage udp low=0 tag=8 channel=0 sender=1 data=\"hey\""});
  const std::string large(60000, 'u');
  ASSERT_EQ(ann.client.sendChannelDatagram(ChannelId{0}, Tag{2}, view(large)), Result::Ok);
  EXPECT_EQ(lobby.group.next(ben, 1),
            Events{"ChannelMessage udp low=0 tag=2 channel=0 sender=0 data=\"" + large + "\""});
  EXPECT_EQ(lobby.group.drain(cy), Events{}) << "a member without a registered port gets no datagram";
}

}  // namespace
}  // namespace ostavin::client
