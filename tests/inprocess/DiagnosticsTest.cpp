#include <gtest/gtest.h>

#include "Expect.h"
#include "InProcessServer.h"

namespace ostavin::test {
namespace {

const Bytes emptyRequest = bytes({0x00, 0x00});

TEST(Diagnostics, EachPeerGetsABurstThenOnePerSecondAndTheCountOfTheRest) {
  InProcessServer server;
  InProcessClient ann = server.admitted();
  InProcessClient bob = server.admitted();
  server.logLines();

  // Eight at once: the first five in full, as ever; three only counted.
  Bytes eight;
  for (int i = 0; i < 8; ++i)
    eight = eight + emptyRequest;
  ann.send(eight);
  for (int address : {2, 4, 6, 8, 10})
    ASSERT_TRUE(logsEmptyRequest(server, 0, address));
  EXPECT_TRUE(server.logsNothing());

  // Another peer has a budget of its own.
  bob.send(emptyRequest);
  EXPECT_TRUE(logsEmptyRequest(server, 1, 2));

  // A second later one more is allowed, after the count of those left out.
  server.advance(std::chrono::seconds(1));
  ann.send(emptyRequest);
  EXPECT_TRUE(server.expectLog(LogColor::Red, "0 | 3 more too-short messages not logged"));
  EXPECT_TRUE(logsEmptyRequest(server, 0, 2));
  EXPECT_TRUE(server.logsNothing());

  // Too-short relayed messages draw on the same budget; the departure reports what is left.
  ann.send(emptyRequest + framed(0x20, bytes({7, 0})));
  EXPECT_TRUE(server.logsNothing());
  ann.closeNow();
  EXPECT_TRUE(server.expectLog(LogColor::Red, "0 | 2 more too-short messages not logged"));
  EXPECT_TRUE(server.expectLog(LogColor::Red, "0 | Peer  disconnected"));
  bob.closeNow();
  EXPECT_TRUE(server.expectLog(LogColor::Red, "1 | Peer  disconnected")) << "nothing left out, no count";
}

}  // namespace
}  // namespace ostavin::test
