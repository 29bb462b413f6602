#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "ChannelOf.h"
#include "Flood.h"

namespace ostavin::test {
namespace {

using Clock = std::chrono::steady_clock;

// A number from /proc/PID/status, or -1.
long statusValue(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key + ":", 0) == 0)
      return std::stol(line.substr(key.size() + 1));
  return -1;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A channel message whose data is a sequence number and some filler.
Bytes numbered(std::uint32_t sequence, std::size_t filler) {
  return bytes({0}) + u16(0) + u16(static_cast<int>(sequence & 0xFFFF)) + u16(static_cast<int>(sequence >> 16)) +
         Bytes(filler, 0xEE);
}

// flooder (0) sends without pause; stalled (1) never reads; reader (2) reads everything. The
// stalled receiver holds the flooder back until, its socket having taken nothing for the stall
// time-out, it is dropped (on a test clock that moves on whenever the reader waits in vain).
TEST(SlowReceiver, IsDroppedWhenItStallsWhileOthersGetEverythingInOrder) {
  ChannelOf room({"flooder", "stalled", "reader"}, {}, "room", TestClock{});
  int small = 4096;
  ::setsockopt(room[1].fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // back up sooner

  constexpr std::uint32_t messages = 3000;
  constexpr std::size_t filler = 8000;  // ~24 MB in all: far past the backlog limit and socket buffers
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    for (std::uint32_t sequence = 0; sequence < messages; ++sequence)
      room[0].sendMessage(0x21, numbered(sequence, filler));
    flooding = false;
  });

  std::uint32_t expected = 0;
  bool inOrder = true;
  bool sawStalledLeave = false;
  const Clock::time_point start = Clock::now();
  while (expected < messages && secondsSince(start) < 30) {
    std::optional<Message> message = room[2].receiveSkippingHeartbeats(200);
    if (!message) {
      room[2].keepAlive();
      room.server.advance(std::chrono::milliseconds(1000));
      continue;
    }
    if (message->type == 0x90) {
      sawStalledLeave = sawStalledLeave || message->payload == memberLeft(0, 1);
      continue;
    }
    const Bytes& payload = message->payload;
    std::uint32_t sequence =
        static_cast<std::uint32_t>(payload[5] | (payload[6] << 8) | (payload[7] << 16) | (payload[8] << 24));
    inOrder = inOrder && message->type == 0x21 && sequence == expected && payload.size() == 9 + filler &&
              payload[3] == 0 && payload[4] == 0;  // sender 0
    ++expected;
    if (expected % 500 == 0)
      room[2].keepAlive();
  }
  flood.join();
  EXPECT_EQ(expected, messages);
  EXPECT_TRUE(inOrder);
  EXPECT_TRUE(sawStalledLeave) << "MemberLeft for the stalled peer";
  EXPECT_TRUE(room.server.skipLogsUntil("1 | Peer stalled disconnected", 1000));
  EXPECT_TRUE(receives(room[0], 0x90, memberLeft(0, 1)));
}

// One sender floods, three receivers keep reading, a little slower than the flood comes: the sender
// is slowed down to their pace instead of anyone being dropped, and each gets every message, in
// order.
TEST(SlowReceiver, ReadersThatKeepReadingAreNeverDroppedTheFloodingSenderIsSlowed) {
  ChannelOf room({"flooder", "ann", "bob", "cat"});
  constexpr std::uint32_t messages = 2000;
  constexpr std::size_t filler = 8000;  // 16 MB for each reader: far past the backlog bound
  std::thread flood([&] {
    for (std::uint32_t sequence = 0; sequence < messages; ++sequence)
      room[0].sendMessage(0x21, numbered(sequence, filler));
  });
  std::vector<std::thread> readers;
  std::uint32_t got[4] = {};
  bool inOrder[4] = {true, true, true, true};
  for (std::size_t reader = 1; reader <= 3; ++reader) {
    readers.emplace_back([&, reader] {
      const Clock::time_point start = Clock::now();
      while (got[reader] < messages && secondsSince(start) < 40) {
        std::optional<Message> message = room[reader].receiveSkippingHeartbeats(3000);
        if (!message)
          return;
        const Bytes& payload = message->payload;
        std::uint32_t sequence =
            static_cast<std::uint32_t>(payload[5] | (payload[6] << 8) | (payload[7] << 16) | (payload[8] << 24));
        inOrder[reader] =
            inOrder[reader] && message->type == 0x21 && sequence == got[reader] && payload.size() == 9 + filler;
        ++got[reader];
        if (got[reader] % 200 == 0)
          room[reader].keepAlive();
        if (got[reader] % 5 == 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));  // ~20 MB/s each
      }
    });
  }
  flood.join();
  for (std::thread& reader : readers)
    reader.join();
  for (std::size_t reader = 1; reader <= 3; ++reader) {
    EXPECT_EQ(got[reader], messages) << reader;
    EXPECT_TRUE(inOrder[reader]) << reader;
  }
  for (const LogLine& line : room.server.logsWithin(100))
    EXPECT_EQ(line.text.find("disconnected"), std::string::npos) << line.text;
}

// A receiver that never reads, holding a backlog, costs nothing while the server is otherwise idle:
// the loop sleeps instead of retrying its socket (counted as the server's voluntary context
// switches, each one a wake-up).
TEST(SlowReceiver, AParkedBacklogDoesNotWakeTheServer) {
  ChannelOf room({"sender", "parked"}, Settings{.heartbeatInterval = std::chrono::seconds(0)});
  int small = 4096;
  ::setsockopt(room[1].fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // ~5 MB: more than the kernel queues for the receiver (up to 4 MB), so the rest waits in the
  // server's backlog; past its high-water mark the sender is held back.
  for (std::uint32_t sequence = 0; sequence < 1250; ++sequence)
    room[0].sendMessage(0x21, numbered(sequence, 4000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = statusValue(room.server.pid(), "voluntary_ctxt_switches");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const long after = statusValue(room.server.pid(), "voluntary_ctxt_switches");
  EXPECT_LE(after - before, 5) << "the server woke while nothing happened";
  EXPECT_TRUE(room.server.logsNothing(0)) << "nobody was dropped";
}

// Channel message `sequence` of a flood into channel 0: [tag 0][channel 0][data].
Bytes floodChannelMessage(std::uint32_t sequence) {
  return framed(0x21, bytes({0}) + u16(0) + floodData(sequence, 8000));
}

// The relayed form from peer `sender`, byte for byte.
::testing::AssertionResult isFloodMessage(const Message& message, std::uint32_t sequence, int sender) {
  const Bytes expected = bytes({0}) + u16(0) + u16(sender) + floodData(sequence, 8000);
  if (message.type != 0x21 || message.payload != expected)
    return ::testing::AssertionFailure() << "message " << sequence << ": type " << int{message.type} << ", "
                                         << message.payload.size() << " bytes, not the ones sent";
  return ::testing::AssertionSuccess();
}

// While a receiver that never reads holds a flooder back, a new client is admitted at once: on a
// test clock that stands still, so that nothing due later (a check, a held-back read, a pending
// connection's grace) can be what lets it in.
TEST(SlowReceiver, NewClientIsAdmittedAtOnceWhileAReceiverIsStalled) {
  ChannelOf room({"flooder", "stalled"}, {}, "room", TestClock{});
  Flood flood(room[0], floodChannelMessage);
  ASSERT_TRUE(flood.heldBack()) << "the stalled receiver's backlog holds the flooder back";
  TestClient newcomer(room.server.port());
  newcomer.send(handshakeBytes());
  std::optional<Message> connect = newcomer.receive(5000);
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->payload[1], 1);
  EXPECT_EQ(connect->payload[2], 2) << "PeerId 2";
  flood.stop();
}

// Behind a sender that floods as fast as TCP lets it, a reader that takes about 24 KB a second
// (on the test clock) is never dropped: the flooder is slowed to its pace, and it gets every
// message, whole and in order. When it stops reading it is dropped within a few seconds.
TEST(SlowReceiver, AReaderAtAFairPaceIsNeverDroppedBehindAFlooderAndOneThatStopsIs) {
  ChannelOf room({"flooder", "reader"}, {}, "room", TestClock{});
  int window = 32768;  // a few messages: the kernel holds little of what the reader has not read
  ::setsockopt(room[1].fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  Flood flood(room[0], floodChannelMessage);

  std::uint32_t expected = 0;
  for (int second = 0; second < 20; ++second) {
    for (std::size_t taken = 0; taken < 24000;) {
      std::optional<Message> message = room[1].receiveSkippingHeartbeats(3000);
      ASSERT_TRUE(message) << "second " << second;
      ASSERT_TRUE(isFloodMessage(*message, expected, 0));
      ++expected;
      taken += message->payload.size();
    }
    room[1].keepAlive();
    flood.waitUntilItRuns();
    room.server.advance(std::chrono::seconds(1));
  }
  EXPECT_TRUE(room.server.logsNothing(100)) << "nobody was dropped";

  bool dropped = false;
  for (int second = 0; second < 10 && !dropped; ++second) {
    room.server.advance(std::chrono::seconds(1));
    dropped = room.server.skipLogsUntil("1 | Peer reader disconnected", 300);
  }
  EXPECT_TRUE(dropped) << "a reader that stopped is dropped";
  flood.stop();
}

// A reader at 20 KB a second with the receive buffer the kernel gives it by default: its kernel
// reopens the window only once half the buffer is free, so the flooder's socket sees its progress
// in bursts several seconds apart. It must be judged by what it takes over a whole window, not by
// a check that saw nothing move, and not be taken for stalled between two bursts.
TEST(SlowReceiver, AReaderWhoseProgressArrivesInBurstsIsKept) {
  ChannelOf room({"flooder", "reader"}, {}, "room", TestClock{});
  // The kernel's default receive buffer (128 KiB), held there: in real time this reader is fast,
  // and the kernel would grow the buffer of a fast reader, which a reader at 20 KB/s never gets.
  int window = 65536;  // the kernel doubles it
  ::setsockopt(room[1].fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  Flood flood(room[0], floodChannelMessage);
  ASSERT_TRUE(flood.heldBack());

  // Quarter-second steps: the server and the kernels work in real time between them, and a step
  // they lag behind costs the reader less.
  std::uint32_t expected = 0;
  std::size_t taken = 0;
  for (int step = 1; step <= 120; ++step) {
    while (taken < static_cast<std::size_t>(step) * 5000) {
      std::optional<Message> message = room[1].receiveSkippingHeartbeats(3000);
      ASSERT_TRUE(message) << "at " << step / 4.0 << " s";
      ASSERT_TRUE(isFloodMessage(*message, expected, 0));
      ++expected;
      taken += message->payload.size();
    }
    room[1].keepAlive();
    flood.waitUntilItRuns();
    room.server.advance(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(room.server.logsNothing(100)) << "the reader was kept";
  flood.stop();
}

// A sender held back for a receiver that stopped reading goes on as soon as that receiver has
// taken its backlog: the test clock never moves, so no check of the backlogs, no read of held-back
// senders and no heartbeat comes round to let it go; only the drain itself can. The receiver gets
// every message whole and in order, across the hold, and then those sent after it.
TEST(SlowReceiver, AHeldBackSenderGoesOnAsSoonAsItsReceiverDrains) {
  ChannelOf room({"flooder", "reader"}, {}, "room", TestClock{});
  Flood flood(room[0], floodChannelMessage);
  ASSERT_TRUE(flood.heldBack()) << "the reader's backlog holds the flooder back";

  // Everything the flooder had handed to its socket when it was held, and more.
  const std::uint64_t framedSize = floodChannelMessage(0).size();
  const std::uint64_t sentWhenHeld = flood.bytesSent() / framedSize;
  std::uint32_t expected = 0;
  while (expected < sentWhenHeld + 100) {
    std::optional<Message> message = room[1].receiveSkippingHeartbeats(3000);
    ASSERT_TRUE(message) << "the flood stopped after " << expected << " messages (" << sentWhenHeld
                         << " sent when it was held back)";
    ASSERT_TRUE(isFloodMessage(*message, expected, 0));
    ++expected;
  }
  flood.stop();
  EXPECT_TRUE(room.server.logsNothing(0)) << "nobody was dropped";
}

// A member that keeps its own backlog full (peer messages to itself, never read) holds back only
// itself: the others' messages keep flowing to everyone, itself included, until it is dropped for
// taking nothing.
TEST(SlowReceiver, AReceiverThatFloodsItselfHoldsBackOnlyItself) {
  ChannelOf room({"attacker", "honest", "reader"}, {}, "room", TestClock{});
  int small = 4096;
  ::setsockopt(room[0].fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Flood self(room[0], [](std::uint32_t sequence) {
    return framed(0x31, bytes({0}) + u16(0) + u16(0) + floodData(sequence, 8000));
  });
  ASSERT_TRUE(self.heldBack()) << "the attacker's own backlog holds it back";

  bool dropped = false;
  for (int second = 0; second < 10 && !dropped; ++second) {
    room[1].sendMessage(0x21, bytes({7}) + u16(0) + text("ping"));
    ASSERT_TRUE(receives(room[2], 0x21, bytes({7}) + u16(0) + u16(1) + text("ping"), 1000)) << "second " << second;
    room[1].keepAlive();
    room[2].keepAlive();
    room.server.advance(std::chrono::seconds(1));
    dropped = room.server.skipLogsUntil("0 | Peer attacker disconnected", 300);
  }
  EXPECT_TRUE(dropped) << "dropped for taking nothing";
  EXPECT_TRUE(receives(room[2], 0x90, memberLeft(0, 0)));
  EXPECT_TRUE(room.server.logsNothing(100)) << "nobody else";
  self.stop();
}

// A receiver that keeps another sender held back while it takes too little to be the pace of a
// room (here 4 KB a second of the test clock, through a small window, so that every second shows
// it) is dropped as a slow receiver: once a whole window of checks (8 s) has judged it, after the
// hold-back budget (2 s), though it never stalls.
TEST(SlowReceiver, OneThatHoldsAnotherBackWhileTakingTooLittleIsDroppedAfterTheBudget) {
  ChannelOf room({"flooder", "slow", "reader"}, {}, "room", TestClock{});
  int small = 4096;
  ::setsockopt(room[1].fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading)
      room[2].receive(50);
  });
  Flood flood(room[0], floodChannelMessage);
  ASSERT_TRUE(flood.heldBack());

  int droppedAt = 0;
  for (int second = 1; second <= 14 && droppedAt == 0; ++second) {
    room[1].receiveBytes(4000, 500);
    room[1].keepAlive();
    room[2].keepAlive();
    flood.waitUntilItRuns();
    room.server.advance(std::chrono::seconds(1));
    if (room.server.skipLogsUntil("1 | Peer slow disconnected", 200))
      droppedAt = second;
  }
  EXPECT_GE(droppedAt, 9) << "not before a whole window and the budget";
  EXPECT_LE(droppedAt, 12);
  flood.stop();
  reading = false;
  reader.join();
}

// A peer created first that never pauses cannot starve one created after it: the later one's
// requests are answered and its keep-alives read while time runs on (on a test clock, five
// intervals: it would be timed out twice over if they were not).
TEST(Fairness, BusyEarlierPeerDoesNotStarveALaterOne) {
  TestServer server(Settings{.heartbeatInterval = std::chrono::seconds(1)}, TestClock{});
  TestClient busy = TestClient::admitted(server.port());
  TestClient quiet = TestClient::admitted(server.port());
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> bursts{0};
  std::thread hammer([&] {
    Bytes burst;
    for (int i = 0; i < 200; ++i)
      burst = burst + framed(0x90, Bytes(200, 1));  // keep-alives with payload: read, never answered
    while (!stop) {
      busy.send(burst);
      ++bursts;
    }
  });
  // Time moves only after the busy peer sent since it last moved: on a loaded machine the thread
  // may not run for several rounds, and the test clock must not time the busy peer out for that.
  std::uint64_t seen = 0;
  const auto waitForBurst = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (bursts.load() == seen && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_NE(bursts.load(), seen) << "the busy peer's sends stopped: it is no longer read";
    seen = bursts.load();
  };
  waitForBurst();
  int answered = 0;
  for (int round = 0; round < 10; ++round) {
    quiet.keepAlive();
    std::optional<Message> response = quiet.request(setNameRequest("q" + std::to_string(round)), 2000);
    if (response && response->type == 0x00 && response->payload[1] == 1)
      ++answered;
    waitForBurst();
    server.advance(std::chrono::milliseconds(500));
  }
  stop = true;
  hammer.join();
  EXPECT_EQ(answered, 10);
  for (const LogLine& line : server.logsWithin(100))
    EXPECT_NE(line.text, "Peer 1 timed out");
}

}  // namespace
}  // namespace ostavin::test
