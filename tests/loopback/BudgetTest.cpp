#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "ChannelOf.h"

namespace ostavin::test {
namespace {

// Requests are paid for in what they make the server send and log. A peer that has spent its
// budget is not read until it refills: its requests wait (nothing is refused or lost) and are
// answered in order as time passes, and the wait does not cost it its connection.
TEST(RequestBudget, RequestsOverTheBudgetWaitAndAreAnsweredInOrderOnceItRefills) {
  TestServer server({}, TestClock{});
  TestClient renamer = TestClient::named(server.port(), "start");
  server.logsWithin(50);
  const std::string names[2] = {std::string(255, 'a'), std::string(255, 'b')};
  Bytes requests;
  for (int i = 0; i < 400; ++i)
    requests = requests + framed(0x00, setNameRequest(names[i % 2]));
  renamer.send(requests + framed(0x90, {}));

  int answered = 0;
  while (answered < 400 && receives(renamer, 0x00, nameDone(names[answered % 2]), 300))
    ++answered;
  EXPECT_LT(answered, 400) << "a 255-byte rename costs its answer and two names in the log";
  EXPECT_GT(answered, 100) << "the burst";

  for (int second = 0; second < 20 && answered < 400; ++second) {
    renamer.keepAlive();
    server.advance(std::chrono::seconds(1));
    while (answered < 400 && receives(renamer, 0x00, nameDone(names[answered % 2]), 300))
      ++answered;
  }
  EXPECT_EQ(answered, 400);
  for (const LogLine& line : server.logsWithin(200))
    EXPECT_EQ(line.text.find("timed out"), std::string::npos);
}

// The budget is the peer's own: while one peer waits for its budget, another is served at once.
TEST(RequestBudget, APeerOutOfBudgetDoesNotHoldUpAnother) {
  TestServer server({}, TestClock{});
  TestClient busy = TestClient::named(server.port(), "busy");
  TestClient calm = TestClient::named(server.port(), "calm");
  Bytes lists;
  for (int i = 0; i < 3000; ++i)
    lists = lists + framed(0x00, channelListRequest());
  busy.send(lists);
  EXPECT_TRUE(respondsWith(calm, channelListRequest(), bytes({4, 1})));
  int answered = 0;
  while (busy.receive(200))
    ++answered;
  EXPECT_LT(answered, 3000);
}

}  // namespace
}  // namespace ostavin::test
