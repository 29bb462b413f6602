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

} // namespace
} // namespace ostavin::test
