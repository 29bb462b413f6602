#include <gtest/gtest.h>

#include "Expect.h"
#include "TestClient.h"
#include "TestServer.h"

namespace ostavin::test {
namespace {

const Bytes emptyRequest = bytes({0x00, 0x00});

// All the connections of one address draw on one more budget, so that reconnecting does not start
// afresh; a second later the address may log again.
TEST(Diagnostics, ReconnectingFromTheSameAddressDoesNotRenewTheBudget) {
  TestServer server({}, TestClock{});
  Bytes five;
  for (int i = 0; i < 5; ++i)
    five = five + emptyRequest;
  auto connection = [&](bool logged) -> ::testing::AssertionResult {
    TestClient client = TestClient::admitted(server.port());
    if (auto admitted = server.expectLog(LogColor::LightYellow, "0 | Peer connected from 127.0.0.1"); !admitted)
      return admitted;
    client.send(five);
    if (logged) {
      for (int address : {2, 4, 6, 8, 10})
        if (auto line = logsEmptyRequest(server, 0, address); !line)
          return line;
    } else if (!server.logsNothing()) {
      return ::testing::AssertionFailure() << "logged past the address's budget";
    }
    client.closeNow();
    if (!logged)
      if (auto counted = server.expectLog(LogColor::Red, "0 | 5 more too-short messages not logged"); !counted)
        return counted;
    return server.expectLog(LogColor::Red, "0 | Peer  disconnected");
  };
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(connection(true)) << "connection " << i;
  EXPECT_TRUE(connection(false)) << "the fifth connection";
  server.advance(std::chrono::seconds(1));
  EXPECT_TRUE(connection(true)) << "a second later";
}

}  // namespace
}  // namespace ostavin::test
