#include <gtest/gtest.h>

#include "Expect.h"
#include "TestClient.h"
#include "TestServer.h"

namespace ostavin::test {
namespace {

TEST(Dispatch, LowHalfOfTheTypeByteDoesNotMatter) {
  TestServer server;
  TestClient client = TestClient::admitted(server.port());
  client.sendMessage(0x05, setNameRequest("low"));
  EXPECT_TRUE(receives(client, 0x00, nameDone("low")));
}

TEST(Dispatch, CategoriesAndRequestCodesWithoutHandlerAreDroppedSilently) {
  TestServer server;
  TestClient client = TestClient::admitted(server.port());
  server.logsWithin(100);
  for (int type : {0x10, 0x1F, 0x40, 0x5A, 0x8F, 0xA0, 0xB0, 0xFF})
    client.sendMessage(static_cast<std::uint8_t>(type), setNameRequest("x"));
  for (int code : {0, 5, 255})
    client.sendMessage(0x00, bytes({code}) + text("x"));
  EXPECT_TRUE(client.receivesNothing(200));
  EXPECT_TRUE(server.logsNothing(0));
  EXPECT_TRUE(respondsWith(client, setNameRequest("still"), nameDone("still")));
}

TEST(Dispatch, EmptyRequestGivesThreeRedLinesAndTheConnectionGoesOn) {
  struct Case {
    const char* name;
    Bytes before;  // messages in the same segment before the empty request
    std::string address;
    std::string dump;
  };
  const Case cases[] = {
      // First in the buffer: the window starts four bytes before it; the bytes after it belong
      // to the SetName that follows in the same segment.
      {"first message", {}, "Buffer address: 2", "- - - - 0 0 0 2 1 122 "},
      {"after a keep-alive", bytes({0x90, 0x01, 0x07}), "Buffer address: 5", "- 144 1 7 0 0 0 2 1 122 "},
  };
  for (const Case& c : cases) {
    TestServer server;
    TestClient client = TestClient::admitted(server.port());
    server.logsWithin(100);
    client.send(c.before + bytes({0x00, 0x00}) + framed(0x00, setNameRequest("z")));
    EXPECT_TRUE(server.expectLog(LogColor::Red, "Error: Message too short for a request. ID: 0")) << c.name;
    EXPECT_TRUE(server.expectLog(LogColor::Red, c.address)) << c.name;
    EXPECT_TRUE(server.expectLog(LogColor::Red, c.dump)) << c.name;
    EXPECT_TRUE(server.expectLog(LogColor::Yellow, "0 | Peer  set name to z")) << c.name;
    EXPECT_TRUE(receives(client, 0x00, nameDone("z"))) << c.name;
  }
}

TEST(Dispatch, KeepAliveIsAnsweredWithNothing) {
  TestServer server;
  TestClient client = TestClient::admitted(server.port());
  server.logsWithin(100);
  client.sendMessage(0x90, {});
  client.sendMessage(0x9F, text("anything"));
  EXPECT_TRUE(client.receivesNothing(200));
  EXPECT_TRUE(server.logsNothing(0));
}

}  // namespace
}  // namespace ostavin::test
