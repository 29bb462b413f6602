#include <optional>

#include <gtest/gtest.h>

#include "ChannelOf.h"

namespace ostavin::test {
namespace {

TEST(Dispatch, CategoriesAndRequestCodesWithoutHandlerAreDroppedSilently) {
  InProcessServer server;
  InProcessClient client = server.admitted();
  server.logLines();
  for (int type : {0x10, 0x1F, 0x40, 0x5A, 0x8F, 0xA0, 0xB0, 0xFF})
    client.sendMessage(static_cast<std::uint8_t>(type), setNameRequest("x"));
  for (int code : {0, 5, 255})
    client.sendMessage(0x00, bytes({code}) + text("x"));
  EXPECT_TRUE(client.receivesNothing());
  EXPECT_TRUE(server.logsNothing());
  EXPECT_TRUE(respondsWith(client, setNameRequest("still"), nameDone("still")));
}

TEST(Dispatch, EmptyRequestGivesThreeRedLinesAndTheConnectionGoesOn) {
  struct Case {
    const char* name;
    Bytes before;  // messages in the same receive before the empty request
    std::string address;
    std::string dump;
  };
  const Case cases[] = {
      // First in the buffer: the window starts four bytes before it; the bytes after it belong
      // to the SetName that follows in the same receive.
      {"first message", {}, "Buffer address: 2", "- - - - 0 0 0 2 1 122 "},
      {"after a keep-alive", bytes({0x90, 0x01, 0x07}), "Buffer address: 5", "- 144 1 7 0 0 0 2 1 122 "},
  };
  for (const Case& c : cases) {
    InProcessServer server;
    InProcessClient client = server.admitted();
    server.logLines();
    client.send(c.before + bytes({0x00, 0x00}) + framed(0x00, setNameRequest("z")));
    EXPECT_TRUE(server.expectLog(LogColor::Red, "Error: Message too short for a request. ID: 0")) << c.name;
    EXPECT_TRUE(server.expectLog(LogColor::Red, c.address)) << c.name;
    EXPECT_TRUE(server.expectLog(LogColor::Red, c.dump)) << c.name;
    EXPECT_TRUE(server.expectLog(LogColor::Yellow, "0 | Peer  set name to z")) << c.name;
    EXPECT_TRUE(receives(client, 0x00, nameDone("z"))) << c.name;
  }
}

TEST(Dispatch, KeepAliveIsAnsweredWithNothing) {
  InProcessServer server;
  InProcessClient client = server.admitted();
  server.logLines();
  client.sendMessage(0x90, {});
  client.sendMessage(0x9F, text("anything"));
  EXPECT_TRUE(client.receivesNothing());
  EXPECT_TRUE(server.logsNothing());
}

}  // namespace
}  // namespace ostavin::test
