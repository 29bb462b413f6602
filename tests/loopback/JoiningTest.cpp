/*
 * Checks over a loopback server that a client joining an existing channel is told every member in
 * join order, with the first marked as master, and that the members already there are sent a
 * MemberUpdate for it first. A channel created with flag 1 stays out of the channel list and
 * outlives its master's leaving.
 */
#include <gtest/gtest.h>

#include "Expect.h"
#include "TestClient.h"
#include "TestServer.h"

namespace ostavin::test {
namespace {

TEST(Joining, JoinerGetsTheMembersInJoinOrderAndTheyAreToldFirst) {
  TestServer server;
  TestClient ann = TestClient::named(server.port(), "ann");
  TestClient bob = TestClient::named(server.port(), "bob");
  TestClient cat = TestClient::named(server.port(), "cat");
  ASSERT_TRUE(respondsWith(ann, joinRequest("room", 1), joinCreated("room", 0)));
  ASSERT_TRUE(respondsWith(bob, joinRequest("room"), joinedExisting("room", 0) + memberEntry(0, true, "ann")));
  ASSERT_TRUE(receives(ann, 0x90, memberUpdate(0, 1, false, "bob")));
  // Takes the log lines so far, so that the expectLog below meets cat's join line first.
  server.logsWithin(100);

  // Flags of a join to an existing channel change nothing.
  EXPECT_TRUE(respondsWith(cat, joinRequest("room", 2),
                           joinedExisting("room", 0) + memberEntry(0, true, "ann") + memberEntry(1, false, "bob")));
  EXPECT_TRUE(server.expectLog(LogColor::Cyan, "2 | cat joined channel room"));
  EXPECT_TRUE(receives(ann, 0x90, memberUpdate(0, 2, false, "cat")));
  EXPECT_TRUE(receives(bob, 0x90, memberUpdate(0, 2, false, "cat")));
  EXPECT_TRUE(respondsWith(cat, channelListRequest(), bytes({4, 1}))) << "still hidden";
  // Not closed on leave: the master's leaving does not end it.
  EXPECT_TRUE(respondsWith(ann, leaveRequest(0), leaveDone(0)));
  EXPECT_TRUE(receives(bob, 0x90, memberLeft(0, 0)));
}

}  // namespace
}  // namespace ostavin::test
