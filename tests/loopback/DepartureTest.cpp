#include <gtest/gtest.h>

#include "Expect.h"
#include "TestClient.h"
#include "TestServer.h"

namespace ostavin::test {
namespace {

TEST(Departure, LastMemberGoneTearsTheChannelDownAndFreesItsNameAndId) {
  TestServer server;
  TestClient loner = TestClient::named(server.port(), "loner");
  TestClient later = TestClient::named(server.port(), "later");
  ASSERT_TRUE(loner.request(joinRequest("solo")));
  server.logsWithin(100);
  loner.closeNow();
  EXPECT_TRUE(server.expectLog(LogColor::Red, "0 | Peer loner disconnected"));
  EXPECT_TRUE(server.expectLog(LogColor::LightRed, "Channel solo destroyed"));
  EXPECT_TRUE(respondsWith(later, joinRequest("solo"), joinCreated("solo", 0)));
}

TEST(Departure, ClosedOnLeaveMasterGoneEndsTheChannelForTheOthers) {
  TestServer server;
  TestClient master = TestClient::named(server.port(), "master");
  TestClient bob = TestClient::named(server.port(), "bob");
  TestClient cat = TestClient::named(server.port(), "cat");
  ASSERT_TRUE(master.request(joinRequest("game", 2)));
  ASSERT_TRUE(bob.request(joinRequest("game")));
  ASSERT_TRUE(cat.request(joinRequest("game")));
  ASSERT_TRUE(receives(bob, 0x90, memberUpdate(0, 2, false, "cat")));
  server.logsWithin(100);
  master.closeNow();
  EXPECT_TRUE(server.expectLog(LogColor::Red, "0 | Peer master disconnected"));
  EXPECT_TRUE(server.expectLog(LogColor::LightRed, "Channel game destroyed"));
  EXPECT_TRUE(receives(bob, 0x00, leaveDone(0)));
  EXPECT_TRUE(receives(cat, 0x00, leaveDone(0)));
  EXPECT_TRUE(bob.receivesNothing(100)) << "no MemberLeft";
}

TEST(Departure, PeerInTwoChannelsTearsDownOneAndIsReportedInTheOther) {
  TestServer server;
  TestClient leaver = TestClient::named(server.port(), "leaver");
  TestClient stayer = TestClient::named(server.port(), "stayer");
  ASSERT_TRUE(leaver.request(joinRequest("alone")));
  ASSERT_TRUE(leaver.request(joinRequest("shared")));
  ASSERT_TRUE(stayer.request(joinRequest("shared")));
  server.logsWithin(100);
  leaver.closeNow();
  EXPECT_TRUE(server.expectLog(LogColor::Red, "0 | Peer leaver disconnected"));
  EXPECT_TRUE(server.expectLog(LogColor::LightRed, "Channel alone destroyed"));
  EXPECT_TRUE(receives(stayer, 0x90, memberLeft(1, 0)));
  // The stayer is the new master of "shared".
  TestClient newcomer = TestClient::named(server.port(), "newcomer");
  EXPECT_TRUE(
      respondsWith(newcomer, joinRequest("shared"), joinedExisting("shared", 1) + memberEntry(1, true, "stayer")));
}

}  // namespace
}  // namespace ostavin::test
