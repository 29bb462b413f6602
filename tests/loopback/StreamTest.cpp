#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "ChannelOf.h"
#include "TestClient.h"
#include "TestServer.h"

namespace ostavin::test {
namespace {

Bytes setName(std::string_view name) { return bytes({1}) + text(name); }
Bytes nameResponse(std::string_view name) { return bytes({1, 1, static_cast<int>(name.size())}) + text(name); }

// Every size class is accepted for every size; the SetName responses show each message was cut.
TEST(PeerStream, MessagesOfEveryHeaderClassSplitAcrossReceives) {
  TestServer server;
  TestClient client = TestClient::admitted(server.port());
  Bytes first = bytes({0x00, 4}) + setName("aaa");
  Bytes second = bytes({0x00, 254, 3, 0}) + setName("bb");
  Bytes third = bytes({0x00, 255, 2, 0, 0, 0}) + setName("c");
  Bytes fourth = framed(0x00, setName("dddd"));
  Bytes halfOfFourth(fourth.begin(), fourth.begin() + 4);
  client.send(first + second + third + halfOfFourth);
  for (std::string_view name : {"aaa", "bb", "c"}) {
    std::optional<Message> response = client.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(hex(response->payload), hex(nameResponse(name)));
  }
  EXPECT_TRUE(client.receivesNothing(150)) << "half a message is not handed on";
  client.send(Bytes(fourth.begin() + 4, fourth.end()));
  std::optional<Message> response = client.receive();
  ASSERT_TRUE(response);
  EXPECT_EQ(hex(response->payload), hex(nameResponse("dddd")));
}

TEST(PeerStream, MessageSentOneBytePerSegmentIsHandledOnce) {
  TestServer server;
  TestClient client = TestClient::admitted(server.port());
  for (std::uint8_t byte : framed(0x00, setName("slow"))) {
    client.send(Bytes{byte});
    ::usleep(5'000);
  }
  std::optional<Message> response = client.receive();
  ASSERT_TRUE(response);
  EXPECT_EQ(hex(response->payload), hex(nameResponse("slow")));
  EXPECT_TRUE(client.receivesNothing(150));
}

TEST(PeerStream, LargestMessageFillsTheBufferExactly) {
  TestServer server;
  TestClient client = TestClient::admitted(server.port());
  // 4-byte header + 65532 payload bytes = the whole 64 KiB buffer: a 65531-byte name.
  client.send(bytes({0x00, 254, 0xFC, 0xFF, 1}) + repeat('n', 65531));
  std::optional<Message> refusal = client.receive();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(hex(refusal->payload), hex(bytes({1, 0, 255}) + repeat('n', 255) + text("Name is too long")));
}

TEST(PeerStream, MessageThatCanNeverFitEndsInDepartureWhenTheBufferIsFull) {
  struct Case {
    const char* name;
    Bytes header;
  };
  const Case cases[] = {
      {"one byte over the buffer", bytes({0x00, 254, 0xFD, 0xFF})},
      {"4 GiB announced", bytes({0x00, 255, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const Case& c : cases) {
    TestServer server;
    TestClient client = TestClient::admitted(server.port());
    server.logsWithin(100);
    Bytes filler = repeat(1, 65536 - c.header.size());
    client.send(c.header + filler);
    EXPECT_TRUE(client.receivesNothing(200)) << c.name << ": never complete, still connected";
    EXPECT_TRUE(server.logsNothing(0)) << c.name;
    client.send(bytes({1}));  // the buffer is full: the next readiness ends the peer
    EXPECT_TRUE(server.expectLog(LogColor::Red, "0 | Peer  disconnected")) << c.name;
    EXPECT_TRUE(client.closedByServer()) << c.name;
  }
}

TEST(PeerStream, ClosedConnectionDepartsWithItsName) {
  TestServer server;
  TestClient client = TestClient::named(server.port(), "bob");
  server.logsWithin(100);
  client.closeNow();
  EXPECT_TRUE(server.expectLog(LogColor::Red, "0 | Peer bob disconnected"));
}

TEST(PeerStream, ReadyPeersAreAllServedInOnePassInCreationOrder) {
  TestServer server;
  TestClient earlier = TestClient::admitted(server.port());
  TestClient later = TestClient::admitted(server.port());
  server.logsWithin(100);
  server.pause();
  later.sendMessage(0x00, setName("later"));
  earlier.sendMessage(0x00, setName("earlier"));
  ::usleep(50'000);
  server.resume();
  EXPECT_TRUE(server.expectLog(LogColor::Yellow, "0 | Peer  set name to earlier"));
  EXPECT_TRUE(server.expectLog(LogColor::Yellow, "1 | Peer  set name to later"));
  EXPECT_TRUE(earlier.receive());
  EXPECT_TRUE(later.receive());
}

TEST(PeerStream, ClientBytesInLogLinesAreEscapedButSentUnchanged) {
  TestServer server;
  TestClient client = TestClient::admitted(server.port());
  server.logsWithin(100);
  std::string forged = "\033[2Jx\n[00:00:00] fake";
  std::optional<Message> response = client.request(setName(forged));
  ASSERT_TRUE(response);
  EXPECT_EQ(hex(response->payload), hex(nameResponse(forged)));
  EXPECT_TRUE(server.expectLog(LogColor::Yellow, "0 | Peer  set name to \\x1b[2Jx\\x0a[00:00:00] fake"));
}

// Channel message `sequence` of a long burst: sizes from empty data to nearly the largest message,
// runs of tiny ones between them, each data beginning with its sequence number.
Bytes burstMessage(std::uint32_t sequence) {
  static constexpr std::size_t sizes[] = {0, 100, 9000, 0, 60000, 20, 0, 1500, 30000, 0};
  const std::size_t size = sequence % 40 < 30 ? 0 : sizes[sequence % 10];
  Bytes data = u16(static_cast<int>(sequence & 0xFFFF)) + u16(static_cast<int>(sequence >> 16));
  for (std::size_t i = 0; i < size; ++i)
    data.push_back(static_cast<std::uint8_t>(sequence * 31 + i));
  return bytes({static_cast<int>(sequence & 0xFF)}) + u16(0) + data;
}

// A sender's burst of far more than one receive waits in its socket (the server is stopped
// meanwhile) and more follows: the server takes several receives of it in a pass, copying or
// borrowing long data, starting its chunk over in the middle of a receive. Each receiver gets every
// message whole and in order.
TEST(PeerStream, ABurstOfManyReceivesReachesEveryReceiverWholeAndInOrder) {
  ChannelOf room({"sender", "ann", "bob"});
  constexpr std::uint32_t messages = 600;  // about 1.8 MB
  room.server.pause();
  std::thread sender([&] {
    for (std::uint32_t sequence = 0; sequence < messages;) {
      Bytes batch;
      for (int i = 0; i < 50; ++i, ++sequence)
        batch = batch + framed(0x20, burstMessage(sequence));
      room[0].send(batch);
    }
  });
  ::usleep(100'000);  // the socket fills while the server stands still
  room.server.resume();
  std::uint32_t got[3] = {};
  std::vector<std::thread> readers;
  for (std::size_t reader : {1, 2})
    readers.emplace_back([&, reader] {
      for (; got[reader] < messages; ++got[reader]) {
        std::optional<Message> message = room[reader].receiveSkippingHeartbeats(5000);
        Bytes expected = burstMessage(got[reader]);
        expected.insert(expected.begin() + 3, {0, 0});  // the sender's ID, 0
        if (!message || message->type != 0x20 || message->payload != expected)
          return;
        if (got[reader] % 500 == 0)
          room[reader].keepAlive();
      }
    });
  sender.join();
  for (std::thread& reader : readers)
    reader.join();
  EXPECT_EQ(got[1], messages) << "ann: the first message missing or wrong";
  EXPECT_EQ(got[2], messages) << "bob: the first message missing or wrong";
  EXPECT_TRUE(room.server.logsNothing(0));
}

}  // namespace
}  // namespace ostavin::test
