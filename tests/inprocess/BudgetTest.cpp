#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "Expect.h"
#include "InProcessServer.h"

namespace ostavin::test {
namespace {

// Requests are paid for in what they make the server send and log. A peer that has spent its
// budget is not read until it refills: its requests wait (nothing is refused or lost) and are
// answered in order as time passes, and the wait does not cost it its connection.
TEST(RequestBudget, RequestsOverTheBudgetWaitAndAreAnsweredInOrderOnceItRefills) {
  InProcessServer server;
  InProcessClient renamer = server.named("start");
  server.logLines();
  const std::string names[2] = {std::string(255, 'a'), std::string(255, 'b')};
  Bytes requests;
  for (int i = 0; i < 400; ++i)
    requests = requests + framed(0x00, setNameRequest(names[i % 2]));
  renamer.send(requests + framed(0x90, {}));

  int answered = 0;
  while (answered < 400 && receives(renamer, 0x00, nameDone(names[answered % 2])))
    ++answered;
  EXPECT_LT(answered, 400) << "a 255-byte rename costs its answer and two names in the log";
  EXPECT_GT(answered, 100) << "the burst";

  for (int second = 0; second < 20 && answered < 400; ++second) {
    renamer.keepAlive();
    server.advance(std::chrono::seconds(1));
    while (answered < 400 && receives(renamer, 0x00, nameDone(names[answered % 2])))
      ++answered;
  }
  EXPECT_EQ(answered, 400);
  for (const LogLine& line : server.logLines())
    EXPECT_EQ(line.text.find("timed out"), std::string::npos);
}

// Every kind of request is charged, at least its minimum: behind more requests of any one kind than
// the burst holds at the minimum, a rename waits until the budget has refilled.
TEST(RequestBudget, EveryKindOfRequestIsCharged) {
  struct Case {
    const char* kind;
    Bytes request;
  };
  const Case cases[] = {
      {"SetName", setNameRequest("n")},
      {"JoinChannel", joinRequest("room")},
      {"LeaveChannel", leaveRequest(9)},
      {"ChannelList", channelListRequest()},
      {"a JoinChannel too short for its name", bytes({2})},
  };
  const int count = static_cast<int>(requestBurstBytes / minimumRequestCost) + 50;
  for (const Case& c : cases) {
    InProcessServer server(Settings{.heartbeatInterval = std::chrono::seconds(0)});
    InProcessClient client = server.admitted();
    Bytes requests;
    for (int i = 0; i < count; ++i)
      requests = requests + framed(0x00, c.request);
    client.send(requests + framed(0x00, setNameRequest("probe")));
    const auto probeAnswered = [&] {
      bool answered = false;
      while (std::optional<Message> message = client.receive())
        answered = answered || *message == Message{0x00, nameDone("probe")};
      return answered;
    };
    EXPECT_FALSE(probeAnswered()) << c.kind;
    server.advance(std::chrono::seconds(30));
    EXPECT_TRUE(probeAnswered()) << c.kind;
  }
}

}  // namespace
}  // namespace ostavin::test
