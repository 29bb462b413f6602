#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "ChannelOf.h"

namespace ostavin::test {
namespace {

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
