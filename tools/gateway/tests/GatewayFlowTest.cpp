// Back-pressure: a browser that sends faster than the server takes is slowed down, not dropped,
// and the gateway holds no more than its rings meanwhile.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include "GatewayWorld.h"

namespace ostavin::gateway::test {
namespace {

using ostavin::test::framed;
using ostavin::test::joinRequest;
using ostavin::test::setNameRequest;

// One WebSocket frame per channel message of 60000 data bytes, the sequence number in front.
Bytes sequencedFrame(std::uint32_t sequence) {
  Bytes data = ostavin::test::repeat(0x62, 60000);
  for (int i = 0; i < 4; ++i)
    data[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  const Bytes message = framed(0x20, bytes({0, 0, 0}) + data);
  // Masked as a browser sends it; the client's helper writes the frame whole.
  return message;
}

TEST(GatewayFlow, BrowserFasterThanTheServerTakesIsSlowedNotDropped) {
  GatewayWorld world;
  TestClient bob = TestClient::named(world.server.port(), "bob");
  bob.sendMessage(0, joinRequest("lobby"));
  ASSERT_TRUE(bob.receive());
  // Bob stops reading: the server queues for him, then stops reading the browser's connection.
  WebSocketClient ann = WebSocketClient::admitted(world.gateway.port());
  ann.sendBinary(framed(0, setNameRequest("ann")) + framed(0, joinRequest("lobby")));
  ann.receiveStream(8 + 20);
  ASSERT_TRUE(bob.receive());  // ann's MemberUpdate

  // The browser sends without blocking until nothing more is taken for a while.
  const int limit = 3000;  // 180 MB: far more than every buffer on the way holds
  int sent = 0;
  ::fcntl(ann.fd, F_SETFL, ::fcntl(ann.fd, F_GETFL) | O_NONBLOCK);
  while (sent < limit) {
    pollfd watch{ann.fd, POLLOUT, 0};
    if (::poll(&watch, 1, 300) <= 0)
      break;
    ann.sendBinary(sequencedFrame(static_cast<std::uint32_t>(sent)));  // finishes the frame
    ++sent;
  }
  EXPECT_LT(sent, limit) << "the gateway stopped reading the browser";
  EXPECT_GT(sent, 4) << "more than the rings hold went out before it stopped";

  // Bob reads again: every message arrives, in order.
  for (int expected = 0; expected < sent; ++expected) {
    const Bytes message = bob.receiveBytes(4 + 5 + 60000, 5000);
    ASSERT_EQ(message.size(), 60009u) << "message " << expected << " of " << sent;
    const std::uint32_t sequence =
        message[9] | (message[10] << 8) | (message[11] << 16) | (static_cast<std::uint32_t>(message[12]) << 24);
    ASSERT_EQ(sequence, static_cast<std::uint32_t>(expected));
  }
}

}  // namespace
}  // namespace ostavin::gateway::test
