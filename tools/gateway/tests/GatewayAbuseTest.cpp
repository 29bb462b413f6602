// What one browser or one address may not do to the others: hold every slot with requests it never
// finishes, take the loop with pings, keep its server connection after breaking the protocol; and
// what a slow reader of a large file is owed: the file, whole.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "GatewayWorld.h"

namespace ostavin::gateway::test {
namespace {

// Skips lines (the ones that say which waiting request made room) until one matches.
::testing::AssertionResult expectLogAmong(TestGateway& gateway, std::string_view text) {
  for (int i = 0; i < 20; ++i) {
    const std::optional<std::string> line = gateway.nextLog();
    if (!line)
      break;
    if (matchesWithPorts(*line, text))
      return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no log line \"" << text << "\"";
}

TEST(GatewayAdmission, OneAddressMakesRoomFromItsOwnRequestsAndAnotherIsServed) {
  GatewaySettings settings;
  settings.maxConnections = 8;
  settings.requests = {3, 64};
  GatewayWorld world(settings);
  std::vector<std::unique_ptr<WebSocketClient>> flood;
  for (int i = 0; i < 5; ++i) {
    flood.push_back(std::make_unique<WebSocketClient>(world.gateway.port()));
    flood.back()->sendRaw("GET / HTTP/1.1\r\n");  // and never the rest
  }
  // The fourth and the fifth closed the first two; the three latest are still waiting.
  EXPECT_TRUE(flood[0]->connectionEnds());
  EXPECT_TRUE(flood[1]->connectionEnds());
  for (int i = 2; i < 5; ++i)
    EXPECT_FALSE(flood[i]->connectionEnds(100)) << i;

  // A browser of another address: admitted at once, and its session works.
  WebSocketClient browser(world.gateway.port(), 0, "127.0.0.2");
  ASSERT_TRUE(browser.upgrade());
  browser.sendBinary(ostavin::test::handshakeBytes());
  EXPECT_EQ(browser.receiveStream(42).size(), 42u);
  EXPECT_TRUE(expectLogAmong(world.gateway, "#6 opened from 127.0.0.2:{port}, no origin"));
}

// The budget is 16 pings, then 4 a second. Past it the page's next read waits until the budget has
// refilled: a flood is slowed down, not answered at the loop's full speed, and not closed.
TEST(GatewayWebSocket, PingsPastTheBudgetWaitForItToRefill) {
  GatewayWorld world;  // the test clock stands still until the test moves it
  WebSocketClient browser = WebSocketClient::admitted(world.gateway.port());
  const auto pongFor = [&](std::uint8_t tag, int timeoutMs) {
    const std::optional<Frame> pong = browser.receiveFrame(timeoutMs);
    return pong && pong->opcode == opcode::pong && pong->payload == bytes({tag});
  };
  for (std::uint8_t i = 0; i < 17; ++i) {
    browser.sendFrame(opcode::ping, bytes({i}));
    ASSERT_TRUE(pongFor(i, 2000)) << "ping " << int{i};  // the 17th was read before the budget ran out
  }
  browser.sendFrame(opcode::ping, bytes({17}));
  EXPECT_TRUE(browser.receivesNothing()) << "a ping past the budget was read at once";
  world.gateway.advance(std::chrono::milliseconds(250));  // room for one more
  EXPECT_TRUE(pongFor(17, 2000));
  // The session is as it was.
  browser.sendClose(1000, "");
  EXPECT_EQ(browser.receiveClose()->code, 1000);
  EXPECT_TRUE(world.gateway.expectLog("#1 opened from 127.0.0.1:{port}, no origin"));
  EXPECT_TRUE(world.gateway.expectLog("#1 closed: closed by the client (1000) after 0 s; 14 bytes to the server, "
                                      "42 to the client"));
}

// The library answers a close frame or a protocol error with its close frame, then waits for the
// browser to close its side. A browser that keeps its TCP connection does not keep the server's.
TEST(GatewayWebSocket, BrowserThatClosesOrBreaksTheProtocolButStaysLosesItsServerConnectionAtOnce) {
  const struct {
    const char* name;
    std::uint8_t opcode;
    Bytes payload;
    bool masked;
    std::uint16_t code;  // the close frame the gateway sends
    std::string line;    // the start of the log line
  } cases[] = {
      {"a protocol error", opcode::binary, bytes({0x01}), false, 1002, "#1 closed: WebSocket protocol error: "},
      {"a close frame", opcode::close, bytes({0x03, 0xE8}), true, 1000, "#1 closed: closed by the client (1000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayWorld world;  // the clock stands still: no time-out can be what ends it
    WebSocketClient browser = WebSocketClient::admitted(world.gateway.port());
    ASSERT_TRUE(world.gateway.expectLog("#1 opened from 127.0.0.1:{port}, no origin"));
    browser.sendFrame(c.opcode, c.payload, true, c.masked);
    const std::optional<Frame> close = browser.receiveFrame();  // not answered, and the socket stays
    ASSERT_TRUE(close);
    ASSERT_EQ(close->opcode, opcode::close);
    EXPECT_EQ((close->payload[0] << 8) | close->payload[1], c.code);
    EXPECT_TRUE(world.server.skipLogsUntil("0 | Peer  disconnected"));
    const std::optional<std::string> line = world.gateway.nextLog();
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with(c.line)) << *line;
    EXPECT_NE(line->find("(" + std::to_string(c.code) + ") after 0 s; 14 bytes to the server, 42 to the client"),
              std::string::npos)
        << *line;
    EXPECT_TRUE(browser.connectionEnds());
  }
}

// A raw socket with a small receive window, as a slow link has.
int connectSlowReader(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int window = 16384;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  return fd;
}

// What has come within the wait, up to `most` bytes: -1 once the connection has ended.
long readAvailable(int fd, int waitMs, long most = 1L << 40) {
  long total = 0;
  char buffer[65536];
  pollfd ready{fd, POLLIN, 0};
  while (total < most && ::poll(&ready, 1, total == 0 ? waitMs : 20) > 0) {
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0)
      return total > 0 ? total : -1;
    total += count;
  }
  return total;
}

TEST(GatewayFiles, SlowReaderGetsALargeFileWholeAndAStoppedOneIsDropped) {
  char pattern[] = "/tmp/ostavin-www-XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  // Far more than the sockets' buffers hold between the gateway and the reader (a few MiB).
  constexpr long fileSize = 24L << 20;
  std::ofstream(root + "/big.bin") << std::string(static_cast<std::size_t>(fileSize), 'x');
  GatewaySettings settings;
  settings.staticRoot = root;
  GatewayWorld world(settings);
  const std::string request = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

  // A second of the test clock between reads: far past 5 s in all, but the reader takes bytes
  // every second.
  const int slow = connectSlowReader(world.gateway.port());
  ::send(slow, request.data(), request.size(), MSG_NOSIGNAL);
  long received = 0;
  int seconds = 0;
  for (long got = 0; got >= 0 && seconds < 2000; ++seconds) {
    got = readAvailable(slow, 200, 256 << 10);
    received += std::max(got, 0L);
    world.gateway.advance(std::chrono::seconds(1));
  }
  EXPECT_GT(received, fileSize);  // the header and the whole file, then the end
  EXPECT_GT(seconds, 10);
  ::close(slow);

  // A reader that takes nothing for 5 s is dropped.
  const int stopped = connectSlowReader(world.gateway.port());
  ::send(stopped, request.data(), request.size(), MSG_NOSIGNAL);
  ::usleep(100 * 1000);  // the gateway fills what the socket takes
  world.gateway.advance(std::chrono::milliseconds(5100));
  ::usleep(100 * 1000);  // the gateway looks at its clock before the reader takes anything
  received = 0;
  long got = 0;
  while ((got = readAvailable(stopped, 2000)) > 0)
    received += got;
  EXPECT_EQ(got, -1) << "the connection did not end";
  EXPECT_LT(received, fileSize);
  ::close(stopped);
  std::system(("rm -rf '" + root + "'").c_str());
}

}  // namespace
}  // namespace ostavin::gateway::test
