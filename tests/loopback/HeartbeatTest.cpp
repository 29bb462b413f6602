#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ChannelOf.h"

namespace ostavin::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const TestServer::Configure oneSecond = [](Server& s) { s.heartbeatInterval = 1; };

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool isHeartbeat(const std::optional<Message>& message) {
  return message && message->type == 0xB0 && message->payload.empty();
}

// A silent peer goes between 2T and about 3T after it was last heard from, whatever the uptime:
// a fresh server, one whose 32-bit millisecond count overflows during the test, and one months up.
TEST(Heartbeat, SilentPeerTimesOutBetweenTwoAndThreeIntervalsAtAnyUptime) {
  const std::int64_t origins[] = {0, (std::int64_t{1} << 31) - 1500, std::int64_t{1} << 34};
  for (std::int64_t origin : origins) {
    TestServer server([origin](Server& s) {
      s.heartbeatInterval = 1;
      s.uptimeOrigin = origin;
    });
    TestClient keeper = TestClient::named(server.port(), "keeper");
    TestClient silent = TestClient::admitted(server.port());
    const Clock::time_point admitted = Clock::now();
    server.logsWithin(50);

    std::optional<LogLine> timeout;
    int heartbeats = 0;
    while (!timeout && secondsSince(admitted) < 4.0) {
      keeper.keepAlive();
      if (isHeartbeat(keeper.receive(300)))
        ++heartbeats;
      timeout = server.nextLog(0);
    }
    ASSERT_TRUE(timeout) << origin;
    const double after = secondsSince(admitted);
    EXPECT_EQ(timeout->color, White) << origin;
    EXPECT_EQ(timeout->text, "Peer 1 timed out") << origin;
    EXPECT_TRUE(server.expectLog(Red, "1 | Peer  disconnected")) << origin;
    EXPECT_GE(after, 1.9) << origin;
    EXPECT_LE(after, 3.6) << origin;
    EXPECT_GE(heartbeats, 2) << origin << ": the live peer gets B0 00 at every check";
    EXPECT_TRUE(silent.closedByServer()) << origin;
    EXPECT_GE(silent.unreadBytes(), 2u) << origin << ": the silent peer was sent heartbeats too";
  }
}

TEST(Heartbeat, LivePeerGetsExactlyTheHeartbeatBetweenDeparturesInTheSameCheck) {
  ChannelOf room({"ann", "bob", "cat"}, oneSecond);
  // bob keeps talking; ann and cat fall silent after one last keep-alive, ann's no later than cat's.
  room.server.pause();
  room[0].keepAlive();
  room[2].keepAlive();
  room.server.resume();
  const Clock::time_point start = Clock::now();
  std::optional<Message> first;
  while (!first && secondsSince(start) < 4.0) {
    room[1].keepAlive();
    first = room[1].receiveSkippingHeartbeats(300);
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(hex(first->payload), hex(memberLeft(0, 0)));
  std::optional<Message> next = room[1].receive(500);
  EXPECT_TRUE(isHeartbeat(next)) << "after ann's departure the heartbeat is still B0 00";
  if (next && next->type == 0xB0) {
    EXPECT_EQ(hex(framed(next->type, next->payload)), hex(bytes({0xB0, 0x00})));
  }
  room[1].keepAlive();
  EXPECT_TRUE(receives(room[1], 0x90, memberLeft(0, 2), 1500));
  EXPECT_TRUE(room.server.expectLog(White, "Peer 0 timed out"));
  EXPECT_TRUE(room.server.expectLog(Red, "0 | Peer ann disconnected"));
  EXPECT_TRUE(room.server.expectLog(White, "Peer 2 timed out"));
  EXPECT_TRUE(room.server.expectLog(Red, "2 | Peer cat disconnected"));
}

TEST(Heartbeat, RequestsRelayedMessagesAndDatagramsKeepNobodyAlive) {
  ChannelOf room({"ann", "bob"}, oneSecond);
  UdpClient udp;
  udp.sendTo(room.server.port(), bytes({0x70, 0, 0}));
  ASSERT_TRUE(udp.receive());
  const Clock::time_point start = Clock::now();
  bool timedOut = false;
  while (!timedOut && secondsSince(start) < 4.0) {
    // Until the time-out: afterwards ann's connection is gone.
    room[0].sendMessage(0x00, setNameRequest("ann"));
    room[0].sendMessage(0x20, bytes({1, 0, 0}) + text("chat"));
    room[0].sendMessage(0x30, bytes({1, 0, 0, 1, 0}));
    udp.sendTo(room.server.port(), bytes({0x90, 0, 0}));                  // the TCP keep-alive's type
    udp.sendTo(room.server.port(), bytes({0x20, 0, 0, 1, 0, 0}) + text("dgram"));
    room[1].keepAlive();
    std::this_thread::sleep_for(milliseconds(200));
    timedOut = room.server.skipLogsUntil("Peer 0 timed out", 0);
  }
  EXPECT_TRUE(timedOut);
}

TEST(Heartbeat, IntervalZeroSendsNothingAndTimesNobodyOut) {
  TestServer server([](Server& s) { s.heartbeatInterval = 0; });
  TestClient silent = TestClient::admitted(server.port());
  server.logsWithin(50);
  EXPECT_TRUE(silent.receivesNothing(2500));
  EXPECT_TRUE(server.logsNothing(0));
}

TEST(Heartbeat, TimeOutsFollowCreationOrderWithAReusedIdLast) {
  TestServer server(oneSecond);
  TestClient zero = TestClient::admitted(server.port());
  TestClient one = TestClient::admitted(server.port());
  TestClient two = TestClient::admitted(server.port());
  one.closeNow();
  ASSERT_TRUE(server.skipLogsUntil("1 | Peer  disconnected"));
  TestClient again = TestClient::admitted(server.port());
  ASSERT_EQ(again.id, 1);
  // Last heard from in creation order: 0, 2, then the new 1.
  server.pause();
  again.keepAlive();
  zero.keepAlive();
  two.keepAlive();
  server.resume();
  std::vector<std::string> timeouts;
  const Clock::time_point start = Clock::now();
  while (timeouts.size() < 3 && secondsSince(start) < 5.0) {
    std::optional<LogLine> line = server.nextLog(500);
    if (line && line->color == White)
      timeouts.push_back(line->text);
  }
  EXPECT_EQ(timeouts, (std::vector<std::string>{"Peer 0 timed out", "Peer 2 timed out", "Peer 1 timed out"}));
}

} // namespace
} // namespace ostavin::test
