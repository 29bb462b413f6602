#include <gtest/gtest.h>

#include "ChannelOf.h"

namespace ostavin::test {
namespace {

TEST(LogOutput, ServerGoesOnAfterTheLogReaderHasGone) {
  TestServer server;
  server.closeLog();
  // Every step logs a line that nobody can read any more.
  for (const char* name : {"ann", "bob", "cat"}) {
    TestClient client = TestClient::named(server.port(), name);
    EXPECT_TRUE(respondsWith(client, setNameRequest(std::string(name) + "2"), nameDone(std::string(name) + "2")));
    EXPECT_TRUE(client.request(joinRequest("room"))) << name;
  }
  TestClient late = TestClient::admitted(server.port());
  EXPECT_TRUE(respondsWith(late, setNameRequest("dan"), nameDone("dan")));
}

// Flood names are numbered and long, so that the log outgrows the pipe and the queue quickly.
std::string floodName(int number) {
  std::string name = "n" + std::to_string(number) + "-";
  name.resize(200, 'x');
  return name;
}

::testing::AssertionResult namesAnswered(TestClient& client, int first, int count) {
  Bytes requests;
  for (int number = first; number < first + count; ++number)
    requests = requests + framed(0x00, setNameRequest(floodName(number)));
  client.send(requests);
  for (int number = first; number < first + count; ++number)
    if (::testing::AssertionResult answered = receives(client, 0x00, nameDone(floodName(number))); !answered)
      return answered << " (name " << number << ")";
  return ::testing::AssertionSuccess();
}

// The flood runs on the test clock: time moves on between batches, so that the flooder's request
// budget and the log's line budget refill and every line is offered to the unread pipe.
TEST(LogOutput, UnreadLogNeverStopsTheRelayAndDropsOnlyWholeCountedLines) {
  ChannelOf room({"ann", "bob"}, {}, "room", TestClock{});
  TestClient flood = TestClient::admitted(room.server.port());
  ASSERT_TRUE(room.server.expectLog(LogColor::LightYellow, "2 | Peer connected from 127.0.0.1"));

  // From here the test reads nothing of the log until the flood is over: the pipe fills, then
  // the server's queue, then lines are dropped. Requests and relays go on all along.
  const int floodSize = 3000;
  for (int first = 0; first < floodSize; first += 100) {
    for (TestClient* client : {&room[0], &room[1], &flood})
      client->keepAlive();
    room.server.advance(std::chrono::seconds(5));
    ASSERT_TRUE(namesAnswered(flood, first, 100));
    room[0].sendMessage(0x2A, bytes({7}) + u16(0) + text("ping"));
    ASSERT_TRUE(receives(room[1], 0x2A, bytes({7}) + u16(0) + u16(0) + text("ping"))) << "after name " << first;
  }

  std::vector<LogLine> lines;
  while (std::optional<LogLine> line = room.server.nextLog(300))
    lines.push_back(*line);
  ASSERT_FALSE(lines.empty());
  // Every name change that was written, in order and whole, then one line that counts the rest.
  const std::size_t written = lines.size() - 1;
  for (std::size_t number = 0; number < written; ++number) {
    std::string previous = number == 0 ? "" : floodName(static_cast<int>(number) - 1);
    EXPECT_EQ(lines[number].color, LogColor::Yellow) << lines[number].raw;
    ASSERT_EQ(lines[number].text, "2 | Peer " + previous + " set name to " + floodName(static_cast<int>(number)));
  }
  EXPECT_LT(written, std::size_t{floodSize}) << "the flood must have outgrown the queue";
  EXPECT_EQ(lines.back().color, LogColor::White);
  EXPECT_EQ(lines.back().text,
            "Log: " + std::to_string(floodSize - written) + " lines dropped while standard output was blocked");

  // The log is back to normal: the next line comes at once.
  EXPECT_TRUE(respondsWith(flood, setNameRequest("calm"), nameDone("calm")));
  EXPECT_TRUE(room.server.expectLog(LogColor::Yellow, "2 | Peer " + floodName(floodSize - 1) + " set name to calm"));
}

// A terminal that is not read (output stopped with Ctrl-S, a remote session that stalls) holds up
// neither the relay nor anyone's keep-alives: lines wait in the log's queue, and what does not fit
// is counted.
TEST(LogOutput, ATerminalThatIsNotReadStopsNeitherTheRelayNorTheKeepAlives) {
  TestServer server({}, TestClock{}, LogOutputKind::Terminal);
  TestClient ann = TestClient::named(server.port(), "ann");
  TestClient bob = TestClient::named(server.port(), "bob");
  ASSERT_TRUE(ann.request(joinRequest("room")));
  ASSERT_TRUE(bob.request(joinRequest("room")));
  ASSERT_TRUE(ann.receiveSkippingHeartbeats()) << "MemberUpdate";
  TestClient flood = TestClient::named(server.port(), std::string(250, 'f'));
  server.logsWithin(100);

  // From here nobody reads the terminal. Each request logs a line of about 300 bytes: far more
  // than the terminal and the log's queue hold.
  Bytes lists;
  for (int i = 0; i < 1200; ++i)
    lists = lists + framed(0x00, channelListRequest());
  flood.send(lists);
  for (int second = 0; second < 10; ++second) {
    ann.sendMessage(0x2A, bytes({7}) + u16(0) + text("ping"));
    ASSERT_TRUE(receives(bob, 0x2A, bytes({7}) + u16(0) + u16(0) + text("ping"))) << "second " << second;
    for (TestClient* client : {&ann, &bob, &flood})
      client->keepAlive();
    server.advance(std::chrono::seconds(1));
  }

  std::vector<LogLine> lines;
  while (std::optional<LogLine> line = server.nextLog(500))
    lines.push_back(*line);
  ASSERT_FALSE(lines.empty());
  for (const LogLine& line : lines) {
    ASSERT_TRUE(line.color) << "a whole line: " << line.raw;
    EXPECT_EQ(line.text.find("timed out"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("disconnected"), std::string::npos) << line.text;
  }
}

}  // namespace
}  // namespace ostavin::test
