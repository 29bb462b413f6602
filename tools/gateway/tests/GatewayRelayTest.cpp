// Bytes pass through the gateway unchanged in both directions, whatever the frames they come in,
// and a close on either side closes the other, with a log line for the opening and the close.

#include <gtest/gtest.h>

#include "GatewayWorld.h"

namespace ostavin::gateway::test {
namespace {

using ostavin::test::framed;
using ostavin::test::joinRequest;
using ostavin::test::memberLeft;
using ostavin::test::repeat;
using ostavin::test::setNameRequest;

class GatewayRelay : public ::testing::Test {
protected:
  GatewayWorld world;
};

TEST_F(GatewayRelay, TheServersBytesComeAsTheyWereSent) {
  WebSocketClient browser = WebSocketClient::opened(world.gateway.port());
  ASSERT_TRUE(world.gateway.expectLog("#1 opened from 127.0.0.1:{port}, no origin"));
  browser.sendBinary(ostavin::test::handshakeBytes());
  EXPECT_EQ(hex(browser.receiveStream(42)), hex(connectAccepted(0)));

  // Two requests in one frame, then one request cut over three frames: the server reads a stream.
  browser.sendBinary(framed(0, setNameRequest("ann")) + framed(0, joinRequest("lobby")));
  const Bytes join = framed(0, joinRequest("quiz"));
  browser.sendBinary(Bytes(join.begin(), join.begin() + 1));
  browser.sendBinary(Bytes(join.begin() + 1, join.begin() + 4));
  browser.sendBinary(Bytes(join.begin() + 4, join.end()));
  const Bytes expected = framed(0, ostavin::test::nameDone("ann")) + framed(0, ostavin::test::joinCreated("lobby", 0)) +
                         framed(0, ostavin::test::joinCreated("quiz", 1));
  EXPECT_EQ(hex(browser.receiveStream(expected.size())), hex(expected));
  EXPECT_TRUE(browser.receivesNothing());
}

TEST_F(GatewayRelay, ChannelMessagesPassBetweenBrowsersAndTcpClients) {
  WebSocketClient ann = WebSocketClient::admitted(world.gateway.port());
  ann.sendBinary(framed(0, setNameRequest("ann")) + framed(0, joinRequest("lobby")));
  ann.receiveStream(framed(0, ostavin::test::nameDone("ann")).size() +
                    framed(0, ostavin::test::joinCreated("lobby", 0)).size());
  TestClient bob = TestClient::named(world.server.port(), "bob");
  bob.sendMessage(0, joinRequest("lobby"));
  ASSERT_TRUE(bob.receive());  // the join response
  EXPECT_EQ(hex(ann.receiveStream(10)), hex(framed(0x90, ostavin::test::memberUpdate(0, 1, false, "bob"))));

  // The documented example, through the gateway both ways.
  ann.sendBinary(bytes({0x2A, 0x05, 0x07, 0x00, 0x00, 0x68, 0x69}));
  EXPECT_EQ(hex(bob.receiveBytes(9)), hex(bytes({0x2A, 0x07, 0x07, 0x00, 0x00, 0x00, 0x00, 0x68, 0x69})));
  bob.sendMessage(0x2B, bytes({0x01, 0x00, 0x00}) + text("hello ann"));
  EXPECT_EQ(hex(ann.receiveStream(16)), hex(framed(0x2B, bytes({0x01, 0x00, 0x00, 0x01, 0x00}) + text("hello ann"))));

  // The largest message the server takes, 65536 bytes framed, is one WebSocket message.
  const Bytes largest = framed(0x20, bytes({0x00, 0x00, 0x00}) + repeat(0x5A, 65529));
  ASSERT_EQ(largest.size(), 65536u);
  ann.sendBinary(largest);
  const Bytes relayed = bob.receiveBytes(65538, 5000);
  ASSERT_EQ(relayed.size(), 65538u);
  EXPECT_EQ(hex(Bytes(relayed.begin(), relayed.begin() + 11)),
            hex(bytes({0x20, 0xFE, 0xFE, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5A, 0x5A})));
  EXPECT_EQ(std::count(relayed.begin() + 9, relayed.end(), 0x5A), 65529);
}

TEST_F(GatewayRelay, BrowserClosingEndsItsServerConnection) {
  TestClient bob = TestClient::named(world.server.port(), "bob");
  bob.sendMessage(0, joinRequest("lobby"));
  ASSERT_TRUE(bob.receive());
  WebSocketClient ann = WebSocketClient::admitted(world.gateway.port());
  ASSERT_TRUE(world.gateway.expectLog("#1 opened from 127.0.0.1:{port}, no origin"));
  const Bytes requests = framed(0, setNameRequest("ann")) + framed(0, joinRequest("lobby"));
  ann.sendBinary(requests);
  ASSERT_TRUE(bob.receive());  // ann's MemberUpdate
  const Bytes answers = ann.receiveStream(framed(0, ostavin::test::nameDone("ann")).size() + 20);
  // Last words, then the close: the words reach the server before the connection ends.
  ann.sendBinary(bytes({0x20, 0x04, 0x00, 0x00, 0x00, 0x21}));
  ann.sendClose(1000, "bye");
  const auto echo = ann.receiveClose();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->code, 1000);
  EXPECT_EQ(hex(bob.receiveBytes(8)), hex(bytes({0x20, 0x06, 0x00, 0x00, 0x00, 0x01, 0x00, 0x21})));
  EXPECT_EQ(bob.receive(), (Message{0x90, memberLeft(0, 1)}));
  EXPECT_TRUE(world.gateway.expectLog("#1 closed: closed by the client: \"bye\" (1000) after 0 s; " +
                                      std::to_string(14 + requests.size() + 6) + " bytes to the server, " +
                                      std::to_string(42 + answers.size()) + " to the client"));
  EXPECT_EQ(answers.size(), 28u);
}

// The server drops a peer that sends no keep-alive: the browser gets what came before (the
// heartbeats), then 1000 with the reason.
TEST_F(GatewayRelay, ServerClosingClosesTheWebSocketAfterItsLastBytes) {
  WebSocketClient ann = WebSocketClient::admitted(world.gateway.port());
  ASSERT_TRUE(world.gateway.expectLog("#1 opened from 127.0.0.1:{port}, no origin"));
  std::optional<CloseFrame> close;
  Bytes before;
  for (int tick = 0; tick < 4 && !close; ++tick) {
    world.server.advance(std::chrono::seconds(3));
    Bytes received;
    close = ann.receiveClose(300, &received);
    before = before + received;
  }
  ASSERT_TRUE(close) << "the server did not drop the silent peer";
  EXPECT_EQ(*close, (CloseFrame{1000, "server closed the connection"}));
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(before.size() % 2, 0u);
  for (std::size_t i = 0; i < before.size(); i += 2)
    EXPECT_TRUE(before[i] == 0xB0 && before[i + 1] == 0x00) << "only heartbeats came: " << hex(before);
  EXPECT_TRUE(
      world.gateway.expectLog("#1 closed: server closed the connection (1000) after 0 s; 14 bytes to the server, " +
                              std::to_string(42 + before.size()) + " to the client"));
  EXPECT_TRUE(ann.connectionEnds());
}

}  // namespace
}  // namespace ostavin::gateway::test
