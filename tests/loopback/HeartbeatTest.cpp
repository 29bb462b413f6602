#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ChannelOf.h"

// Every server here runs on a test clock: time moves only when the test advances it, so the
// schedule and its boundaries are checked exactly and nothing sleeps.
namespace ostavin::test {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds interval{3000};  // the default heartbeat period

bool isHeartbeat(const std::optional<Message>& message) {
  return message && message->type == 0xB0 && message->payload.empty();
}

// Advances the clock by one interval and waits until the check it makes due has sent `live` its
// heartbeat: afterwards everything that check did has been done.
::testing::AssertionResult nextCheck(TestServer& server, TestClient& live, milliseconds by = interval) {
  live.keepAlive();
  server.advance(by);
  if (!isHeartbeat(live.receive()))
    return ::testing::AssertionFailure() << "no heartbeat after the clock moved";
  return ::testing::AssertionSuccess();
}

// A peer last heard from exactly two intervals before a check is still alive; at the next check it
// is timed out: the white line, then its red departure. The same at any uptime: a fresh server,
// one whose 32-bit millisecond count overflows during the test, and one up for months.
TEST(Heartbeat, SilentPeerLivesTwoIntervalsAndIsTimedOutAtTheNextCheckAtAnyUptime) {
  const milliseconds origins[] = {milliseconds(0), milliseconds((std::int64_t{1} << 31) - 7000),
                                  milliseconds(std::int64_t{1} << 34)};
  for (milliseconds origin : origins) {
    TestServer server({}, TestClock{origin});
    TestClient keeper = TestClient::named(server.port(), "keeper");
    TestClient silent = TestClient::admitted(server.port());
    server.logsWithin(50);

    ASSERT_TRUE(nextCheck(server, keeper)) << origin.count();  // one interval
    ASSERT_TRUE(nextCheck(server, keeper)) << origin.count();  // exactly two: still alive
    EXPECT_TRUE(server.logsNothing(50)) << origin.count();
    keeper.keepAlive();
    server.advance(interval - milliseconds(1));
    EXPECT_TRUE(keeper.receivesNothing(50)) << origin.count() << ": no check before the interval is up";
    ASSERT_TRUE(nextCheck(server, keeper, milliseconds(1))) << origin.count();
    EXPECT_TRUE(server.expectLog(LogColor::White, "Peer 1 timed out")) << origin.count();
    EXPECT_TRUE(server.expectLog(LogColor::Red, "1 | Peer  disconnected")) << origin.count();
    EXPECT_TRUE(silent.closedByServer()) << origin.count();
    EXPECT_EQ(hex(silent.receiveBytes(4)), hex(bytes({0xB0, 0, 0xB0, 0})))
        << origin.count() << ": a heartbeat at each check it lived";
  }
}

TEST(Heartbeat, LivePeerGetsExactlyTheHeartbeatBetweenDeparturesInTheSameCheck) {
  ChannelOf room({"ann", "bob", "cat"}, {}, "room", TestClock{});
  // bob keeps talking; ann and cat fall silent.
  ASSERT_TRUE(nextCheck(room.server, room[1]));
  ASSERT_TRUE(nextCheck(room.server, room[1]));
  room[1].keepAlive();
  room.server.advance(interval);
  EXPECT_TRUE(receives(room[1], 0x90, memberLeft(0, 0)));
  std::optional<Message> next = room[1].receive();
  EXPECT_TRUE(isHeartbeat(next)) << "after ann's departure the heartbeat is still B0 00";
  EXPECT_TRUE(receives(room[1], 0x90, memberLeft(0, 2)));
  EXPECT_TRUE(room.server.expectLog(LogColor::White, "Peer 0 timed out"));
  EXPECT_TRUE(room.server.expectLog(LogColor::Red, "0 | Peer ann disconnected"));
  EXPECT_TRUE(room.server.expectLog(LogColor::White, "Peer 2 timed out"));
  EXPECT_TRUE(room.server.expectLog(LogColor::Red, "2 | Peer cat disconnected"));
}

TEST(Heartbeat, RequestsRelayedMessagesAndDatagramsKeepNobodyAlive) {
  ChannelOf room({"ann", "bob"}, {}, "room", TestClock{});
  UdpClient udp;
  udp.sendTo(room.server.port(), bytes({0x70, 0, 0}));
  ASSERT_TRUE(udp.receive());
  for (int check = 0; check < 3; ++check) {
    room[0].sendMessage(0x20, bytes({1, 0, 0}) + text("chat"));
    room[0].sendMessage(0x30, bytes({1, 0, 0, 1, 0}));
    udp.sendTo(room.server.port(), bytes({0x90, 0, 0}));  // the TCP keep-alive's type
    udp.sendTo(room.server.port(), bytes({0x20, 0, 0, 1, 0, 0}) + text("dgram"));
    // Answered only after what came before it on the same socket: all of it has been handled.
    udp.sendTo(room.server.port(), bytes({0x70, 0, 0}));
    ASSERT_TRUE(udp.receive());
    EXPECT_TRUE(respondsWith(room[0], setNameRequest("ann"), nameDone("ann")));
    room[1].keepAlive();
    room.server.advance(interval);
    while (std::optional<Message> message = room[1].receive(500))
      if (isHeartbeat(message))
        break;
  }
  EXPECT_TRUE(room.server.skipLogsUntil("Peer 0 timed out"));
}

TEST(Heartbeat, IntervalZeroSendsNothingAndTimesNobodyOut) {
  TestServer server(Settings{.heartbeatInterval = std::chrono::seconds(0)}, TestClock{});
  TestClient silent = TestClient::admitted(server.port());
  server.logsWithin(50);
  server.advance(std::chrono::hours(1));
  EXPECT_TRUE(silent.receivesNothing(200));
  EXPECT_TRUE(server.logsNothing(0));
}

TEST(Heartbeat, TimeOutsFollowCreationOrderWithAReusedIdLast) {
  TestServer server({}, TestClock{});
  TestClient zero = TestClient::admitted(server.port());
  TestClient one = TestClient::admitted(server.port());
  TestClient two = TestClient::admitted(server.port());
  one.closeNow();
  ASSERT_TRUE(server.skipLogsUntil("1 | Peer  disconnected"));
  TestClient again = TestClient::admitted(server.port());
  ASSERT_EQ(again.id, 1);
  // All last heard from at the same moment; creation order decides: 0, 2, then the new 1.
  for (int check = 0; check < 2; ++check) {
    server.advance(interval);
    EXPECT_TRUE(isHeartbeat(zero.receive())) << check;
  }
  server.advance(interval);
  std::vector<std::string> timeouts;
  for (std::optional<LogLine> line = server.nextLog(); line; line = server.nextLog(300))
    if (line->color == LogColor::White)
      timeouts.push_back(line->text);
  EXPECT_EQ(timeouts, (std::vector<std::string>{"Peer 0 timed out", "Peer 2 timed out", "Peer 1 timed out"}));
}

// A keep-alive that waits in the socket behind more than one receive's worth of other bytes (the
// server was stopped meanwhile: a stalled terminal, a debugger, a busy machine) keeps its peer
// alive: the check that comes before it is read does not time the peer out.
TEST(Heartbeat, AKeepAliveWaitingUnreadInTheSocketKeepsItsPeerAlive) {
  TestServer server({}, TestClock{});
  TestClient keeper = TestClient::admitted(server.port());
  TestClient busy = TestClient::admitted(server.port());
  server.logsWithin(50);

  server.pause();
  // Three 60 KB messages of a type without a handler (read, never a keep-alive), then one.
  Bytes backlog;
  for (int i = 0; i < 3; ++i)
    backlog = backlog + framed(0x50, Bytes(60000, 0x55));
  backlog = backlog + framed(0x90, {});
  std::thread sender([&] { busy.send(backlog); });
  keeper.keepAlive();
  server.advance(interval * 2 + milliseconds(1000));
  server.resume();
  sender.join();
  EXPECT_TRUE(isHeartbeat(keeper.receive()));
  EXPECT_TRUE(isHeartbeat(busy.receive())) << "a heartbeat, not a time-out";
  for (const LogLine& line : server.logsWithin(200))
    ADD_FAILURE() << line.text;
  ASSERT_TRUE(nextCheck(server, keeper, interval * 2 - milliseconds(1000))) << "its keep-alive counted once read";
  EXPECT_TRUE(isHeartbeat(busy.receive()));
  EXPECT_TRUE(server.logsNothing(100));
}

}  // namespace
}  // namespace ostavin::test
