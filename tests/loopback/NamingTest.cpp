/*
 * Checks that a rename is announced to each other member once per channel they share, with the
 * master flag set only in the channel the renamer masters. The fixture reads every join
 * announcement itself, so the test sees only what the rename sends.
 */
#include <gtest/gtest.h>

#include "Expect.h"
#include "TestClient.h"
#include "TestServer.h"

namespace ostavin::test {
namespace {

// renamer (0) masters "a"; keeper (1) masters "b" and is in "a"; rival (2) is in "b".
struct TwoChannels {
  TestServer server;
  TestClient renamer = TestClient::named(server.port(), "renamer");
  TestClient keeper = TestClient::named(server.port(), "keeper");
  TestClient rival = TestClient::named(server.port(), "rival");

  TwoChannels() {
    EXPECT_TRUE(respondsWith(renamer, joinRequest("a"), joinCreated("a", 0)));
    EXPECT_TRUE(respondsWith(keeper, joinRequest("b"), joinCreated("b", 1)));
    EXPECT_TRUE(keeper.request(joinRequest("a")));
    // Each join is announced to members already in the channel; reading them here keeps them out
    // of the rename's expectations.
    EXPECT_TRUE(receives(renamer, 0x90, memberUpdate(0, 1, false, "keeper")));
    EXPECT_TRUE(renamer.request(joinRequest("b")));
    EXPECT_TRUE(receives(keeper, 0x90, memberUpdate(1, 0, false, "renamer")));
    EXPECT_TRUE(rival.request(joinRequest("b")));
    EXPECT_TRUE(receives(keeper, 0x90, memberUpdate(1, 2, false, "rival")));
    EXPECT_TRUE(receives(renamer, 0x90, memberUpdate(1, 2, false, "rival")));
    server.logsWithin(100);
  }
};

TEST(Naming, MembersAreToldOncePerSharedChannelWithTheMasterByte) {
  TwoChannels setup;
  EXPECT_TRUE(respondsWith(setup.renamer, setNameRequest("renamed"), nameDone("renamed")));
  // keeper shares both channels with renamer: true in channel 0, which renamer masters, false in
  // channel 1.
  EXPECT_TRUE(receives(setup.keeper, 0x90, memberUpdate(0, 0, true, "renamed")));
  EXPECT_TRUE(receives(setup.keeper, 0x90, memberUpdate(1, 0, false, "renamed")));
  // rival shares only channel 1, so one update.
  EXPECT_TRUE(receives(setup.rival, 0x90, memberUpdate(1, 0, false, "renamed")));
  // No third copy reaches keeper.
  EXPECT_TRUE(setup.keeper.receivesNothing(100));
  EXPECT_TRUE(setup.server.expectLog(LogColor::Yellow, "0 | Peer renamer set name to renamed"));
}

}  // namespace
}  // namespace ostavin::test
