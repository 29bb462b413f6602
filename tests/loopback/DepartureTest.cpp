/*
 * Checks that the last member's disconnect is logged along with the channel's destruction, and
 * that the channel's name and ID become free again.
 */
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
  // The join creates the channel rather than joining it, and gets ID 0 again.
  EXPECT_TRUE(respondsWith(later, joinRequest("solo"), joinCreated("solo", 0)));
}

}  // namespace
}  // namespace ostavin::test
