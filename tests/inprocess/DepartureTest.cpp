/*
 * Checks what the server does when a connection drops without a leave request. A closed-on-leave
 * channel whose master goes ends for every member: each gets leaveDone and no member-left notice.
 * A peer in two channels ends the one it was alone in, and is reported as gone in the other, whose
 * remaining member becomes master.
 */
#include <gtest/gtest.h>

#include "Expect.h"
#include "InProcessServer.h"

namespace ostavin::test {
namespace {

TEST(Departure, ClosedOnLeaveMasterGoneEndsTheChannelForTheOthers) {
  InProcessServer server;
  InProcessClient master = server.named("master");
  InProcessClient bob = server.named("bob");
  InProcessClient cat = server.named("cat");
  // Flags 2 create the channel closed on leave, as the "closed on leave" log line in JoiningTest
  // shows.
  ASSERT_TRUE(master.request(joinRequest("game", 2)));
  ASSERT_TRUE(bob.request(joinRequest("game")));
  ASSERT_TRUE(cat.request(joinRequest("game")));
  // Waiting until bob hears of cat makes sure all three joins are done before the log is cleared.
  ASSERT_TRUE(receives(bob, 0x90, memberUpdate(0, 2, false, "cat")));
  server.logLines();
  master.closeNow();
  EXPECT_TRUE(server.expectLog(LogColor::Red, "0 | Peer master disconnected"));
  EXPECT_TRUE(server.expectLog(LogColor::LightRed, "Channel game destroyed"));
  EXPECT_TRUE(receives(bob, 0x00, leaveDone(0)));
  EXPECT_TRUE(receives(cat, 0x00, leaveDone(0)));
  EXPECT_TRUE(bob.receivesNothing()) << "no MemberLeft";
}

TEST(Departure, PeerInTwoChannelsTearsDownOneAndIsReportedInTheOther) {
  InProcessServer server;
  InProcessClient leaver = server.named("leaver");
  InProcessClient stayer = server.named("stayer");
  ASSERT_TRUE(leaver.request(joinRequest("alone")));
  ASSERT_TRUE(leaver.request(joinRequest("shared")));
  ASSERT_TRUE(stayer.request(joinRequest("shared")));
  server.logLines();
  leaver.closeNow();
  EXPECT_TRUE(server.expectLog(LogColor::Red, "0 | Peer leaver disconnected"));
  EXPECT_TRUE(server.expectLog(LogColor::LightRed, "Channel alone destroyed"));
  // "alone" took channel id 0, so "shared" is 1; the notice says channel 1 lost peer 0.
  EXPECT_TRUE(receives(stayer, 0x90, memberLeft(1, 0)));
  // The stayer is the new master of "shared".
  InProcessClient newcomer = server.named("newcomer");
  // The newcomer's join reply lists stayer with the master flag set, which confirms the hand-over.
  EXPECT_TRUE(
      respondsWith(newcomer, joinRequest("shared"), joinedExisting("shared", 1) + memberEntry(1, true, "stayer")));
}

}  // namespace
}  // namespace ostavin::test
