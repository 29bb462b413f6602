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

TEST(LogOutput, UnreadLogNeverStopsTheRelayAndDropsOnlyWholeCountedLines) {
  ChannelOf room({"ann", "bob"});
  TestClient flood = TestClient::admitted(room.server.port());
  ASSERT_TRUE(room.server.expectLog(LogColor::LightYellow, "2 | Peer connected from 127.0.0.1"));

  // From here the test reads nothing of the log until the flood is over: the pipe fills, then
  // the server's queue, then lines are dropped. Requests and relays go on all along.
  const int floodSize = 3000;
  for (int first = 0; first < floodSize; first += 100) {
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

}  // namespace
}  // namespace ostavin::test
