#include <optional>

#include <gtest/gtest.h>

#include <ostavin/Wire.h>

#include "Expect.h"
#include "TestClient.h"
#include "TestServer.h"

namespace ostavin::test {
namespace {

// Over TCP, a revision-4 peer whose message can never fit is told so before the close: the
// receive that finds no room left in its buffer ends the session with the reason, then a FIN.
TEST(CloseReason, ATooLargeMessageOverTcpIsToldBeforeTheClose) {
  TestServer server;
  TestClient client(server.port());
  client.send(Bytes(wire::handshakeRevision4.begin(), wire::handshakeRevision4.end()) + bytes({0x00, 17, 0x00}) +
              Bytes(16, 0));
  std::optional<Message> answer = client.receive();
  ASSERT_TRUE(answer && answer->payload.size() >= 2 && answer->payload[1] == 1) << "a new session";
  client.send(bytes({0x21, 254, 0xFF, 0xFF}) + Bytes(70000, 0x55));
  EXPECT_TRUE(receives(client, 0xC0, bytes({4}) + text("Message too large")));
  EXPECT_TRUE(client.closedByServer());
  EXPECT_TRUE(server.skipLogsUntil("0 | Peer  disconnected"));
}

}  // namespace
}  // namespace ostavin::test
