/*
 * Checks leaving and the channel list over a loopback server. Room joins three clients and takes
 * their setup updates and log lines; the newcomer probe joins one more client and returns its raw
 * join answer, whose member entries show the master.
 */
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

  // Bob and cat use plain requests because their answers carry member lists; only the updates to
  // earlier members are checked.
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
    // Empty bytes when no answer comes, so the hex comparison fails visibly.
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
  // 2 is cat's member id; bob alone remains.
  EXPECT_TRUE(receives(room.bob, 0x90, memberLeft(0, 2)));
  // Only bob is listed, at id 1 and now marked master.
  EXPECT_EQ(hex(room.membersSeenByNewcomer("dan")), hex(joinedExisting("room", 0) + memberEntry(1, true, "bob")));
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

}  // namespace
}  // namespace ostavin::test
