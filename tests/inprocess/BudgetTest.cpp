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

}  // namespace
}  // namespace ostavin::test
