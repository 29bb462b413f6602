#include <gtest/gtest.h>

#include "Expect.h"
#include "TestClient.h"
#include "TestServer.h"

namespace ostavin::test {
namespace {

// ann (0, master), bob (1) and cat (2) in "room" (channel 0), created with `flags`.
struct Room {
  TestServer server;
  TestClient ann = TestClient::named(server.port(), "ann");
  TestClient bob = TestClient::named(server.port(), "bob");
  TestClient cat = TestClient::named(server.port(), "cat");

  explicit Room(int flags, Settings settings = {}) : server(settings) {
    EXPECT_TRUE(respondsWith(ann, joinRequest("room", flags), joinCreated("room", 0)));
    EXPECT_TRUE(bob.request(joinRequest("room")));
    EXPECT_TRUE(cat.request(joinRequest("room")));
    EXPECT_TRUE(receives(ann, 0x90, memberUpdate(0, 1, false, "bob")));
    EXPECT_TRUE(receives(ann, 0x90, memberUpdate(0, 2, false, "cat")));
    EXPECT_TRUE(receives(bob, 0x90, memberUpdate(0, 2, false, "cat")));
    server.logsWithin(100);
  }

  // The master flags as a newcomer sees them.
  Bytes membersSeenByNewcomer(std::string_view name) {
    TestClient newcomer = TestClient::named(server.port(), name);
    std::optional<Message> response = newcomer.request(joinRequest("room"));
    return response ? response->payload : Bytes{};
  }
};

TEST(Leaving, MasterLeavingHandsOverToTheLongestMember) {
  Room room(0);
  EXPECT_TRUE(respondsWith(room.ann, leaveRequest(0), leaveDone(0)));
  EXPECT_TRUE(room.server.expectLog(LogColor::DarkGray, "0 | Peer ann left the channel room"));
  EXPECT_TRUE(receives(room.bob, 0x90, memberLeft(0, 0)));
  EXPECT_TRUE(receives(room.cat, 0x90, memberLeft(0, 0)));
  EXPECT_TRUE(respondsWith(room.cat, leaveRequest(0), leaveDone(0)));
  EXPECT_TRUE(receives(room.bob, 0x90, memberLeft(0, 2)));
  EXPECT_EQ(hex(room.membersSeenByNewcomer("dan")), hex(joinedExisting("room", 0) + memberEntry(1, true, "bob")));
}

// Of bob and cat, bob joined first: the role goes to him, not to the newest member.
TEST(Leaving, MasterRoleGoesToTheLongestStandingMemberNotTheNewest) {
  Room room(0);
  EXPECT_TRUE(respondsWith(room.ann, leaveRequest(0), leaveDone(0)));
  EXPECT_EQ(hex(room.membersSeenByNewcomer("dan")),
            hex(joinedExisting("room", 0) + memberEntry(1, true, "bob") + memberEntry(2, false, "cat")));
}

TEST(Leaving, WithoutHandOverTheChannelHasNoMaster) {
  Room room(0, Settings{.passMasterOnLeave = false});
  EXPECT_TRUE(respondsWith(room.ann, leaveRequest(0), leaveDone(0)));
  EXPECT_EQ(hex(room.membersSeenByNewcomer("dan")),
            hex(joinedExisting("room", 0) + memberEntry(1, false, "bob") + memberEntry(2, false, "cat")));
}

TEST(Leaving, ClosedOnLeaveChannelEndsWithItsMaster) {
  Room room(2);
  EXPECT_TRUE(respondsWith(room.bob, leaveRequest(0), leaveDone(0))) << "a member leaving ends nothing";
  EXPECT_TRUE(receives(room.ann, 0x90, memberLeft(0, 1)));
  EXPECT_TRUE(receives(room.cat, 0x90, memberLeft(0, 1)));
  room.server.logsWithin(100);

  room.ann.sendMessage(0x00, leaveRequest(0));
  EXPECT_TRUE(room.server.expectLog(LogColor::DarkGray, "0 | Peer ann left the channel room"));
  EXPECT_TRUE(room.server.expectLog(LogColor::LightRed, "Channel room destroyed"));
  EXPECT_TRUE(receives(room.cat, 0x00, leaveDone(0)));
  EXPECT_TRUE(room.cat.receivesNothing(100)) << "no MemberLeft";
  EXPECT_TRUE(receives(room.ann, 0x00, leaveDone(0)));
  room.cat.sendMessage(0x00, leaveRequest(0));
  EXPECT_TRUE(room.cat.receivesNothing(150)) << "the channel left cat's list";
}

TEST(Leaving, RequestsThatCannotBeCarriedOutGetNoAnswer) {
  Room room(0);
  TestClient outsider = TestClient::named(room.server.port(), "outsider");
  room.server.logsWithin(100);
  for (const Bytes& request : {bytes({3}), bytes({3, 0}), leaveRequest(9), leaveRequest(0x0100)})
    room.ann.sendMessage(0x00, request);
  outsider.sendMessage(0x00, leaveRequest(0));
  EXPECT_TRUE(room.ann.receivesNothing(200));
  EXPECT_TRUE(outsider.receivesNothing(0));
  EXPECT_TRUE(room.bob.receivesNothing(0));
  EXPECT_TRUE(room.server.logsNothing(0));
}

TEST(ChannelList, VisibleChannelsInCreationOrder) {
  TestServer server;
  TestClient maker = TestClient::named(server.port(), "maker");
  TestClient other = TestClient::named(server.port(), "other");
  EXPECT_TRUE(respondsWith(maker, channelListRequest(), bytes({4, 1})));
  ASSERT_TRUE(maker.request(joinRequest("X")));
  ASSERT_TRUE(maker.request(joinRequest("Y", 1)));
  ASSERT_TRUE(other.request(joinRequest("Z")));
  ASSERT_TRUE(maker.request(joinRequest("Z")));
  ASSERT_TRUE(receives(other, 0x90, memberUpdate(2, 0, false, "maker")));
  server.logsWithin(100);
  EXPECT_TRUE(
      respondsWith(maker, channelListRequest(), bytes({4, 1}) + channelListEntry(1, "X") + channelListEntry(2, "Z")));
  EXPECT_TRUE(server.expectLog(LogColor::Green, "0 | Peer maker requested channel list"));

  ASSERT_TRUE(respondsWith(maker, leaveRequest(0), leaveDone(0)));
  ASSERT_TRUE(respondsWith(other, joinRequest("W"), joinCreated("W", 0)));
  EXPECT_TRUE(respondsWith(maker, channelListRequest() + text("ignored"),
                           bytes({4, 1}) + channelListEntry(2, "Z") + channelListEntry(1, "W")));
}

TEST(ChannelList, SwitchedOffIsIgnored) {
  TestServer server(Settings{.channelListEnabled = false});
  TestClient client = TestClient::named(server.port(), "asker");
  server.logsWithin(100);
  client.sendMessage(0x00, channelListRequest());
  EXPECT_TRUE(client.receivesNothing(200));
  EXPECT_TRUE(server.logsNothing(0));
}

}  // namespace
}  // namespace ostavin::test
