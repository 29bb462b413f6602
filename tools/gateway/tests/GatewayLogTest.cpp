// The gateway's log never stops the gateway: a budget of lines with a count of those left out, a
// bounded queue in front of a reader that stalls with a count of the lines dropped, and a reader
// that goes away costs the lines, not the sessions. First the log alone on a pipe, on a test
// clock; then a real gateway whose log the test stops reading, or closes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "GatewayLog.h"
#include "GatewayWorld.h"

namespace ostavin::gateway::test {
namespace {

// Both ends of a pipe; the test reads what the log wrote, without waiting for more.
struct Pipe {
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read = ends[0];
    write = ends[1];
  }
  ~Pipe() {
    ::close(read);
    ::close(write);
  }
  std::string drain() {
    std::string text;
    char buffer[65536];
    pollfd ready{read, POLLIN, 0};
    while (::poll(&ready, 1, 0) > 0) {
      const ssize_t count = ::read(read, buffer, sizeof buffer);
      if (count <= 0)
        break;
      text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
  }
  int read = -1;
  int write = -1;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start + 11, end - start - 11));  // without "[HH:MM:SS] "
  return lines;
}

TEST(GatewayLog, LinesOverTheBudgetAreCountedInTheNextLine) {
  Pipe pipe;
  std::atomic<std::uint32_t> time{0};
  GatewayLog log(pipe.write, Clock::manual(time));
  for (std::uint64_t i = 0; i < logLineBurst + 50; ++i)
    log.write("line " + std::to_string(i));
  std::vector<std::string> lines = linesOf(pipe.drain());
  ASSERT_EQ(lines.size(), logLineBurst);
  EXPECT_EQ(lines.back(), "line " + std::to_string(logLineBurst - 1));
  EXPECT_EQ(log.linesOverLimit(), 50u);

  // A second later there is room for 200 more, and the first says what is missing.
  time = 1000;
  log.write("after");
  lines = linesOf(pipe.drain());
  EXPECT_EQ(lines, (std::vector<std::string>{"Log: 50 lines left out, over the limit of 200 lines a second", "after"}));
  for (std::uint64_t i = 1; i < logLinesPerSecond; ++i)
    log.write("more");
  log.write("one too many");
  EXPECT_EQ(linesOf(pipe.drain()).size(), logLinesPerSecond - 1);
  EXPECT_EQ(log.linesOverLimit(), 1u);
}

TEST(GatewayLog, PipeNobodyReadsQueuesThenDropsAndCountsNeverBlocking) {
  Pipe pipe;
  std::atomic<std::uint32_t> time{0};
  GatewayLog log(pipe.write, Clock::manual(time));
  ASSERT_TRUE(log.queueWhenBlocked());
  // 64 KiB of pipe and the queue behind it hold about 320 lines of 1000 bytes; the rest is dropped.
  const std::string filler(988, 'x');
  constexpr int written = 500;
  for (int i = 0; i < written; ++i)
    log.write(filler);  // would block for ever here if the log waited for its reader
  EXPECT_TRUE(log.hasQueued());
  const std::uint64_t dropped = log.droppedLines();
  EXPECT_GT(dropped, 100u);

  // The reader comes back: what waited goes out in order, then the count of what was dropped.
  std::string text;
  for (int round = 0; round < 100 && (log.hasQueued() || log.droppedLines() > 0); ++round) {
    text += pipe.drain();
    log.writeQueued();
  }
  text += pipe.drain();
  const std::vector<std::string> lines = linesOf(text);
  ASSERT_EQ(lines.size(), written - dropped + 1);
  EXPECT_EQ(lines.back(), "Log: " + std::to_string(dropped) + " lines dropped while standard output was blocked");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    ASSERT_EQ(lines[i], filler) << "line " << i << " is cut";
}

// The test stops reading: far more than a pipe holds is logged meanwhile, and sessions go on.
TEST(GatewayLogEndToEnd, UnreadLogDoesNotStopSessions) {
  GatewayWorld world;
  constexpr int refused = 700;  // a line of about 130 bytes each: 90 KiB, past the pipe's 64 KiB
  for (int i = 0; i < refused; ++i) {
    WebSocketClient plain(world.gateway.port());
    plain.sendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(plain.readHttpAnswer().starts_with("HTTP/1.1 426")) << "request " << i;
  }
  WebSocketClient browser = WebSocketClient::admitted(world.gateway.port());
  browser.sendClose(1000, "");
  EXPECT_TRUE(browser.receiveClose());

  // The reader is back: every line is there, in order, none dropped (the queue held them).
  for (int i = 1; i <= refused; ++i) {
    ASSERT_TRUE(world.gateway.expectLog("#" + std::to_string(i) +
                                        " 127.0.0.1:{port} GET /: 426 not a WebSocket request: this port carries "
                                        "WebSocket connections to an Ostavin server"));
  }
  const std::string next = "#" + std::to_string(refused + 1);
  EXPECT_TRUE(world.gateway.expectLog(next + " opened from 127.0.0.1:{port}, no origin"));
  EXPECT_TRUE(world.gateway.expectLog(next + " closed: closed by the client (1000) after 0 s; 14 bytes to the " +
                                      "server, 42 to the client"));
}

// `ostavin-gateway | head -1`: the reader has gone after the first line. Without SIGPIPE ignored
// the next line would end the gateway, and every WebSocket with it.
TEST(GatewayLogEndToEnd, LogReaderThatGoesAwayDoesNotStopTheGateway) {
  GatewayWorld world;
  WebSocketClient first = WebSocketClient::admitted(world.gateway.port());
  world.gateway.closeLog();
  for (int i = 0; i < 3; ++i) {
    WebSocketClient next = WebSocketClient::admitted(world.gateway.port());
    next.sendClose(1000, "");
    EXPECT_TRUE(next.receiveClose());
  }
  // The first session is still open, and closes as usual.
  first.sendClose(1000, "done");
  const std::optional<CloseFrame> echo = first.receiveClose();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->code, 1000);
  EXPECT_EQ(world.gateway.waitForExit(100), -1) << "the gateway has exited";
}

}  // namespace
}  // namespace ostavin::gateway::test
