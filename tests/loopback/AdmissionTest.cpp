#include <algorithm>
#include <chrono>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "TestClient.h"
#include "TestServer.h"

namespace ostavin::test {
namespace {

const std::string banner = "Ostavin server build 7 (Linux/ARMv6)";

TEST(Admission, ConnectResponseCarriesTheIdAndTheBannerAndIsLogged) {
  TestServer server;
  TestClient client(server.port());
  client.send(handshakeBytes());
  Bytes expected = bytes({0x00, 40, 0x00, 0x01, 0x00, 0x00}) + text(banner);
  EXPECT_EQ(hex(client.receiveBytes(expected.size())), hex(expected));
  EXPECT_TRUE(server.expectLog(LogColor::LightYellow, "0 | Peer connected from 127.0.0.1"));

  TestClient second = TestClient::admitted(server.port());
  EXPECT_EQ(second.id, 1);
}

TEST(Admission, LowestFreeIdIsReused) {
  TestServer server;
  TestClient first = TestClient::admitted(server.port());
  TestClient second = TestClient::admitted(server.port());
  TestClient third = TestClient::admitted(server.port());
  ASSERT_EQ(third.id, 2);
  server.logsWithin(100);
  second.closeNow();
  ASSERT_TRUE(server.expectLog(LogColor::Red, "1 | Peer  disconnected"));
  TestClient again = TestClient::admitted(server.port());
  EXPECT_EQ(again.id, 1);
  EXPECT_EQ(TestClient::admitted(server.port()).id, 3);
}

TEST(Admission, HandshakeOneBytePerSegmentIsAdmittedOnTheLastByte) {
  TestServer server;
  TestClient client(server.port());
  Bytes handshake = handshakeBytes();
  for (std::size_t i = 0; i < handshake.size(); ++i) {
    if (i == handshake.size() - 1) {
      EXPECT_TRUE(client.receivesNothing(100)) << "answered before the 14th byte";
    }
    client.send(Bytes{handshake[i]});
    ::usleep(10'000);
  }
  std::optional<Message> connect = client.receive();
  ASSERT_TRUE(connect);
  EXPECT_EQ(hex(connect->payload), hex(bytes({0, 1, 0, 0}) + text(banner)));
}

TEST(Admission, HandshakeAndFirstRequestInOneSegment) {
  TestServer server;
  TestClient client(server.port());
  client.send(handshakeBytes() + framed(0x00, bytes({1}) + text("ann")));
  std::optional<Message> connect = client.receive();
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->payload[1], 1);
  std::optional<Message> named = client.receive();
  ASSERT_TRUE(named);
  EXPECT_EQ(hex(named->payload), hex(bytes({1, 1, 3}) + text("ann")));
}

TEST(Admission, WrongFirstByteClosesAtOnceWithoutAnswer) {
  TestServer server;
  TestClient client(server.port());
  client.send(bytes({0x01}));
  EXPECT_TRUE(client.closedByServer());
  EXPECT_EQ(client.unreadBytes(), 0u);
  EXPECT_TRUE(server.logsNothing());
}

TEST(Admission, WrongRevisionIsNeverAnsweredAndDroppedAtItsNextByte) {
  TestServer server;
  TestClient client(server.port());
  client.send(bytes({0x00, 0x00, 0x0B, 0x00}) + text("revision 2"));
  EXPECT_TRUE(client.receivesNothing(300));
  client.send(bytes({0x00}));
  EXPECT_TRUE(client.closedByServer());
  EXPECT_EQ(client.unreadBytes(), 0u);
  EXPECT_TRUE(server.logsNothing());
}

TEST(Admission, FullServerRefusesWithServerIsFullAndCloses) {
  TestServer server(Settings{.maxPeers = 1});
  TestClient first = TestClient::admitted(server.port());
  server.logsWithin(100);
  TestClient refused(server.port());
  refused.send(handshakeBytes());
  EXPECT_TRUE(refused.closedByServer());
  EXPECT_EQ(hex(refused.receiveBytes(18, 0)), hex(bytes({0x00, 16, 0x00, 0x00}) + text("Server is full")));
  EXPECT_TRUE(server.logsNothing());
}

TEST(Admission, WithNoPeerIdsEveryHandshakeIsRefused) {
  TestServer server(Settings{.maxPeers = 0});
  TestClient refused(server.port());
  refused.send(handshakeBytes());
  EXPECT_TRUE(refused.closedByServer());
  EXPECT_EQ(hex(refused.receiveBytes(18, 0)), hex(bytes({0x00, 16, 0x00, 0x00}) + text("Server is full")));
}

// With every pending slot taken, a new connection waits in the kernel's accept queue, its handshake
// with it. The connection that has waited longest without a word gives its slot up once it is past
// the grace; the others keep theirs.
TEST(Admission, WithEverySlotTakenTheOldestSilentConnectionGivesItsSlotUpAfterTheGrace) {
  TestServer server({}, TestClock{});
  std::vector<TestClient> waiting;
  for (int i = 0; i < 16; ++i) {
    waiting.emplace_back(server.port());
    ::usleep(5'000);
  }
  ::usleep(100'000);  // all accepted, at the same clock reading
  TestClient newcomer(server.port());
  newcomer.send(handshakeBytes());
  EXPECT_TRUE(newcomer.receivesNothing(150)) << "it waits for a slot";
  server.advance(std::chrono::milliseconds(249));
  EXPECT_TRUE(newcomer.receivesNothing(150)) << "nobody is past the grace yet";
  EXPECT_TRUE(waiting[0].receivesNothing(0));
  server.advance(std::chrono::milliseconds(1));
  std::optional<Message> connect = newcomer.receive();
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->payload[1], 1);
  EXPECT_TRUE(waiting[0].closedByServer()) << "the first accepted gives its slot up";
  EXPECT_EQ(waiting[0].unreadBytes(), 0u);
  for (int i = 1; i < 16; ++i)
    EXPECT_TRUE(waiting[i].receivesNothing(0)) << i << " keeps its slot";
  waiting[15].send(handshakeBytes());
  EXPECT_TRUE(waiting[15].receive()) << "the others still wait in their slots";
}

// Clients that connect together get in however many they are: those beyond the pending slots wait
// in the accept queue, handshake and all, until a slot frees, and nobody is dropped to make room.
TEST(Admission, ClientsConnectingTogetherBeyondThePendingSlotsAreAllAdmitted) {
  TestServer server(Settings{.maxPending = 4}, TestClock{});
  for (int round = 0; round < 3; ++round) {
    std::vector<TestClient> burst;
    server.pause();
    for (int i = 0; i < 30; ++i) {
      burst.emplace_back(server.port());
      burst.back().send(handshakeBytes());
    }
    server.resume();
    std::vector<int> ids;
    for (TestClient& client : burst) {
      std::optional<Message> connect = client.receive();
      ASSERT_TRUE(connect && connect->payload.size() >= 4 && connect->payload[1] == 1) << "round " << round;
      ids.push_back(connect->payload[2]);
    }
    std::sort(ids.begin(), ids.end());
    for (int i = 0; i < 30; ++i)
      EXPECT_EQ(ids[i], i) << "round " << round;
    burst.clear();
    server.logsWithin(300);  // the admissions and departures of this round
  }
}

// Slots 0, 1 and 2 wait and 1 is admitted: the next connection takes the freed slot 1 and
// nobody who waits is dropped.
TEST(Admission, AfterAnAdmissionTheNextConnectionTakesTheFreedSlot) {
  TestServer server;
  TestClient slot0(server.port());
  ::usleep(50'000);
  TestClient slot1(server.port());
  ::usleep(50'000);
  TestClient slot2(server.port());
  ::usleep(50'000);
  slot1.send(handshakeBytes());
  ASSERT_TRUE(slot1.receive());
  TestClient next(server.port());
  EXPECT_TRUE(slot2.receivesNothing(100)) << "still waiting, not dropped";
  for (TestClient* waiting : {&slot0, &slot2, &next}) {
    waiting->send(handshakeBytes());
    std::optional<Message> connect = waiting->receive();
    EXPECT_TRUE(connect && connect->payload[1] == 1);
  }
}

// A reconnect storm: clients that connect and send their handshakes together are all admitted.
TEST(Admission, ClientsConnectingInOneBurstAreAllAdmitted) {
  TestServer server;
  std::vector<TestClient> burst;
  server.pause();  // every connection and handshake waits for the same passes
  for (int i = 0; i < 10; ++i) {
    burst.emplace_back(server.port());
    burst.back().send(handshakeBytes());
  }
  server.resume();
  std::vector<int> ids;
  for (TestClient& client : burst) {
    std::optional<Message> connect = client.receive();
    ASSERT_TRUE(connect && connect->payload.size() >= 4 && connect->payload[1] == 1);
    ids.push_back(connect->payload[2]);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// With every slot taken, a waiting client whose handshake is ready is read before a new connection
// takes its slot.
TEST(Admission, AReadyHandshakeIsReadBeforeANewConnectionTakesTheSlot) {
  TestServer server;
  std::vector<TestClient> waiting;
  for (int i = 0; i < 16; ++i) {
    waiting.emplace_back(server.port());
    ::usleep(5'000);
  }
  ::usleep(100'000);
  server.pause();
  waiting[0].send(handshakeBytes());  // slot 0: the one a new connection would take
  TestClient newcomer(server.port());
  server.resume();
  std::optional<Message> connect = waiting[0].receive();
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->payload[1], 1);
  newcomer.send(handshakeBytes());
  connect = newcomer.receive();
  ASSERT_TRUE(connect) << "the newcomer took the freed slot";
  EXPECT_EQ(connect->payload[1], 1);
}

// A connection that does not send its handshake within five seconds of the accept is closed
// without a word; one that sends it just in time is admitted.
TEST(Admission, ASilentPendingConnectionIsClosedAfterTheHandshakeTimeOut) {
  TestServer server({}, TestClock{});
  TestClient silent(server.port());
  TestClient late(server.port());
  ::usleep(100'000);  // both accepted at the same clock reading
  server.advance(std::chrono::milliseconds(4999));
  EXPECT_TRUE(silent.receivesNothing(100)) << "still waiting";
  late.send(handshakeBytes());
  std::optional<Message> connect = late.receive();
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->payload[1], 1);
  server.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(silent.closedByServer());
  EXPECT_EQ(silent.unreadBytes(), 0u);
  server.logsWithin(100);
}

}  // namespace
}  // namespace ostavin::test
