// Pings, time-outs and shutdown, on the gateway's test clock: each happens when the test has
// moved the clock far enough, and not a moment before.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "GatewayWorld.h"

namespace ostavin::gateway::test {
namespace {

using ostavin::test::framed;
using ostavin::test::joinRequest;
using ostavin::test::memberLeft;
using ostavin::test::setNameRequest;
using std::chrono::milliseconds;

class GatewayTime : public ::testing::Test {
protected:
  GatewayWorld world;
};

TEST_F(GatewayTime, SilentBrowserIsPingedThenClosed) {
  WebSocketClient browser = WebSocketClient::admitted(world.gateway.port());
  ASSERT_TRUE(world.gateway.expectLog("#1 opened from 127.0.0.1:{port}, no origin"));
  world.gateway.advance(milliseconds(4900));
  EXPECT_TRUE(browser.receivesNothing());
  world.gateway.advance(milliseconds(100));
  auto frame = browser.receiveFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, opcode::ping);
  world.gateway.advance(milliseconds(5000));
  frame = browser.receiveFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, opcode::ping) << "pinged again after as long";
  world.gateway.advance(milliseconds(4900));
  EXPECT_TRUE(browser.receivesNothing());
  world.gateway.advance(milliseconds(100));
  EXPECT_EQ(browser.receiveClose(), (CloseFrame{1008, "client silent: no frame and no pong for 15 s"}));
  EXPECT_TRUE(world.gateway.expectLog(
      "#1 closed: client silent: no frame and no pong for 15 s (1008) after 15 s; 14 bytes to the server, 42 to the "
      "client"));
  EXPECT_TRUE(world.server.skipLogsUntil("0 | Peer  disconnected"));
}

TEST_F(GatewayTime, BrowserThatAnswersPingsStaysOpen) {
  WebSocketClient browser = WebSocketClient::admitted(world.gateway.port());
  for (int round = 0; round < 4; ++round) {
    world.gateway.advance(milliseconds(5000));
    browser.receiveStream(1, 300);  // answers the ping that comes
  }
  EXPECT_EQ(browser.pingsSeen, 4);
  // Twenty seconds without a message, and the session still works.
  browser.sendBinary(framed(0, ostavin::test::channelListRequest()));
  EXPECT_EQ(hex(browser.receiveStream(4)), hex(bytes({0x00, 0x02, 0x04, 0x01})));
}

TEST_F(GatewayTime, RequestMustBeCompleteWithinFiveSeconds) {
  WebSocketClient started(world.gateway.port());
  started.sendRaw("GET / HTTP/1.1\r\n");
  WebSocketClient silent(world.gateway.port());  // as browsers open spare connections
  // The gateway takes connections in order: once a third is open, it holds the first two.
  WebSocketClient third = WebSocketClient::opened(world.gateway.port());
  ASSERT_TRUE(world.gateway.expectLog("#3 opened from 127.0.0.1:{port}, no origin"));
  world.gateway.advance(milliseconds(4900));
  EXPECT_FALSE(started.connectionEnds(100));
  world.gateway.advance(milliseconds(100));
  EXPECT_TRUE(started.connectionEnds());
  EXPECT_TRUE(silent.connectionEnds());
  EXPECT_TRUE(world.gateway.expectLog("#1 127.0.0.1:{port}: no complete request within 5 s"));
  EXPECT_TRUE(world.gateway.logsNothing()) << "a connection that sent nothing is closed without a line";
}

// A listener whose queue of connections is full: the system drops further SYNs, so a connection
// to it neither succeeds nor fails.
class StuckListener {
public:
  StuckListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
    ::listen(fd, 0);
    socklen_t length = sizeof where;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
    port = ntohs(where.sin_port);
    // Connections that complete fill the queue; one that does not complete within a short wait
    // after one did shows that SYNs are dropped now.
    int completed = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
      const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&where), sizeof where);
      fillers.push_back(filler);
      pollfd watch{filler, POLLOUT, 0};
      if (::poll(&watch, 1, 200) == 1)
        ++completed;
      else if (completed > 0)
        return;
    }
    ADD_FAILURE() << "the listener's queue did not fill";
  }
  ~StuckListener() {
    for (int filler : fillers)
      ::close(filler);
    ::close(fd);
  }
  int fd = -1;
  std::vector<int> fillers;
  std::uint16_t port = 0;
};

TEST(GatewayConnect, ServerThatNeverAnswersTimesOut) {
  StuckListener server;
  TestGateway gateway(server.port);
  WebSocketClient browser = WebSocketClient::opened(gateway.port());
  ASSERT_TRUE(gateway.expectLog("#1 opened from 127.0.0.1:{port}, no origin"));
  gateway.advance(milliseconds(4900));
  EXPECT_TRUE(browser.receivesNothing());
  gateway.advance(milliseconds(100));
  EXPECT_EQ(browser.receiveClose(), (CloseFrame{1013, "server unreachable: no answer within 5 s"}));
  EXPECT_TRUE(gateway.expectLog(
      "#1 closed: server unreachable: no answer within 5 s (1013) after 5 s; 0 bytes to the server, 0 to the client"));
}

// Sends channel messages of 60000 data bytes without blocking until the server stops taking
// them; returns how many went. Bounded by `limit` messages.
int floodChannel(TestClient& sender, int limit) {
  ::fcntl(sender.fd, F_SETFL, ::fcntl(sender.fd, F_GETFL) | O_NONBLOCK);
  const Bytes message = framed(0x20, bytes({0, 0, 0}) + ostavin::test::repeat(0x61, 60000));
  int sent = 0;
  while (sent < limit) {
    std::size_t offset = 0;
    while (offset < message.size()) {
      const ssize_t count = ::send(sender.fd, message.data() + offset, message.size() - offset, MSG_NOSIGNAL);
      if (count > 0) {
        offset += static_cast<std::size_t>(count);
        continue;
      }
      // A short wait decides that the server has stopped reading, in the middle of a message
      // as likely as between two.
      pollfd watch{sender.fd, POLLOUT, 0};
      if (::poll(&watch, 1, 300) <= 0)
        return sent;
    }
    ++sent;
  }
  return sent;
}

TEST_F(GatewayTime, BrowserThatStopsReadingIsClosedAndLeavesTheServer) {
  // A small receive buffer: the browser's side fills after a few frames.
  WebSocketClient browser(world.gateway.port(), 4096);
  ASSERT_TRUE(browser.upgrade());
  browser.sendBinary(ostavin::test::handshakeBytes() + framed(0, setNameRequest("ann")) +
                     framed(0, joinRequest("lobby")));
  ASSERT_TRUE(world.gateway.expectLog("#1 opened from 127.0.0.1:{port}, no origin"));
  TestClient bob = TestClient::named(world.server.port(), "bob");
  // Ann reads nothing, not even her answers: the channel list tells when she is in.
  bool annIn = false;
  for (int attempt = 0; attempt < 100 && !annIn; ++attempt) {
    const auto list = bob.request(ostavin::test::channelListRequest());
    annIn = list && list->payload.size() > 2;
  }
  ASSERT_TRUE(annIn);
  bob.sendMessage(0, joinRequest("lobby"));
  const auto joined = bob.receive();
  ASSERT_TRUE(joined && joined->payload.size() > 12) << "ann is in the channel";
  const int ann = joined->payload[11] | (joined->payload[12] << 8);  // the first member's PeerId
  // From here on the browser reads nothing.
  const int sent = floodChannel(bob, 2000);
  EXPECT_LT(sent, 2000) << "back-pressure reached the sender";
  world.gateway.advance(milliseconds(5000));
  const std::optional<std::string> line = world.gateway.nextLog();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("#1 closed: client stopped reading (1008) after 5 s; ")) << *line;
  // The server hears of it: bob is told that ann left.
  std::optional<Message> told;
  for (int i = 0; i < 10 && !(told && told->type == 0x90); ++i)
    told = bob.receiveSkippingHeartbeats();
  ASSERT_TRUE(told);
  EXPECT_EQ(hex(ostavin::test::framed(told->type, told->payload)),
            hex(ostavin::test::framed(0x90, memberLeft(0, ann))));
  // And the gateway goes on.
  WebSocketClient next = WebSocketClient::admitted(world.gateway.port());
}

TEST_F(GatewayTime, StoppingClosesEveryWebSocketWithGoingAway) {
  WebSocketClient browser = WebSocketClient::admitted(world.gateway.port());
  ASSERT_TRUE(world.gateway.expectLog("#1 opened from 127.0.0.1:{port}, no origin"));
  world.gateway.terminate();
  EXPECT_EQ(browser.receiveClose(), (CloseFrame{1001, "gateway shutting down"}));
  EXPECT_EQ(world.gateway.waitForExit(), 0);
  EXPECT_TRUE(world.gateway.expectLog("Stopping: closing 1 connections"));
  EXPECT_TRUE(world.gateway.expectLog(
      "#1 closed: gateway shutting down (1001) after 0 s; 14 bytes to the server, 42 to the client"));
  EXPECT_TRUE(world.gateway.expectLog("Stopped"));
}

}  // namespace
}  // namespace ostavin::gateway::test
