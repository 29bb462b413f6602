#include <chrono>

#include <gtest/gtest.h>

#include "Expect.h"
#include "InProcessServer.h"

namespace ostavin::test {
namespace {

using std::chrono::milliseconds;

// An idle server sleeps until the next thing due and no longer: with heartbeats off and nobody
// else, that is the end of a lost session's grace, where the session departs. (The test clock
// wakes the loop every few milliseconds, so only what the loop asked for shows a wait that leaves
// the grace out.)
TEST(WakeUp, AnIdleServerSleepsUntilTheEndOfASessionsGrace) {
  InProcessServer server(Settings{.heartbeatInterval = std::chrono::seconds(0)});
  const InProcessServer::Opening session = server.openRevision4();
  ASSERT_TRUE(session.id);
  server.pass();
  EXPECT_EQ(server.askedToSleep(), std::nullopt) << "nothing due";

  server.hangUp(*session.id);
  server.settle();
  server.logLines();
  server.pass();
  EXPECT_EQ(server.askedToSleep(), sessionGrace);
  server.advance(milliseconds(2500));
  server.pass();
  EXPECT_EQ(server.askedToSleep(), sessionGrace - milliseconds(2500));
  EXPECT_TRUE(server.logsNothing());

  server.advance(sessionGrace - milliseconds(2500));
  EXPECT_TRUE(server.expectLog(LogColor::Red, "0 | Peer  disconnected"));
  server.pass();
  EXPECT_EQ(server.askedToSleep(), std::nullopt) << "nothing due any more";
}

}  // namespace
}  // namespace ostavin::test
