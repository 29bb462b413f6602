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

// Each address has one budget across its connections, however many addresses take turns: the
// connections of three addresses, interleaved, each send five malformed messages; each address has
// its burst logged (four connections' worth) and no more, and a second later it may log again.
TEST(Diagnostics, EachAddressKeepsOneBudgetAcrossItsReconnectsWhileOthersTakeTurns) {
  InProcessServer server;
  const sf::IpAddress addresses[] = {{127, 0, 0, 2}, {127, 0, 0, 3}, {127, 0, 0, 4}};
  Bytes five;
  for (int i = 0; i < 5; ++i)
    five = five + emptyRequest;
  const auto connection = [&](const sf::IpAddress& address, bool logged) -> ::testing::AssertionResult {
    InProcessClient client = server.admitted(address);
    server.logLines();
    client.send(five);
    if (logged) {
      for (int at : {2, 4, 6, 8, 10})
        if (auto line = logsEmptyRequest(server, 0, at); !line)
          return line;
    }
    client.closeNow();
    return server.expectLog(LogColor::Red,
                            logged ? "0 | Peer  disconnected" : "0 | 5 more too-short messages not logged");
  };
  for (int round = 0; round < 5; ++round)
    for (const sf::IpAddress& address : addresses)
      EXPECT_TRUE(connection(address, round < 4)) << address.toString() << ", connection " << round;
  server.advance(std::chrono::seconds(1));
  for (const sf::IpAddress& address : addresses)
    EXPECT_TRUE(connection(address, true)) << address.toString() << ", a second later";
}

}  // namespace
}  // namespace ostavin::test
