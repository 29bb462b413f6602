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

// Every kind of message has a minimum size. One byte under it, a message gets a refusal, a
// diagnostic or nothing, as its kind says, and nobody else hears of it; at the minimum it is
// carried out. ann (0) masters "room" (0) with bob (1); the short messages come from a peer (2)
// with nothing in its buffer yet, so that the diagnostic's dump is known.
TEST(Dispatch, EachKindHasItsMinimumSizeAndWhatAShorterMessageGets) {
  struct Case {
    const char* kind;
    std::uint8_t type;
    std::optional<Bytes> tooShort;  // one byte under the minimum; none when any size will do
    Bytes refusal;                  // what its sender gets, if anything
    std::string diagnostic;         // the first of the three red lines, if any
    std::string dump;               // ... and the third
    Bytes shortest;                 // the minimum, from ann
    std::optional<Message> toAnn;   // what that brings ann and bob
    std::optional<Message> toBob;
  };
  const Case cases[] = {
      {"any request: its code",
       0x00,
       Bytes{},
       {},
       "Error: Message too short for a request. ID: 2",
       "- - - - 0 0 0 0 0 0 ",
       bytes({5}),
       std::nullopt,
       std::nullopt},
      {"set name: code and a byte of name", 0x00, bytes({1}), refusal(1, "", "Can't set a blank name"), "", "",
       setNameRequest("x"), Message{0x00, nameDone("x")}, Message{0x90, memberUpdate(0, 0, true, "x")}},
      {"join: code, flags and a byte of name", 0x00, bytes({2, 0}),
       refusal(2, "", "Can't join a channel with a blank name"), "", "", joinRequest("c"),
       Message{0x00, joinCreated("c", 1)}, std::nullopt},
      {"leave: code and channel",
       0x00,
       bytes({3, 0}),
       {},
       "",
       "",
       leaveRequest(0),
       Message{0x00, leaveDone(0)},
       Message{0x90, memberLeft(0, 0)}},
      {"channel list: its code",
       0x00,
       std::nullopt,
       {},
       "",
       "",
       channelListRequest(),
       Message{0x00, bytes({4, 1}) + channelListEntry(2, "room")},
       std::nullopt},
      {"channel message: tag and channel",
       0x20,
       bytes({7, 0}),
       {},
       "Error: Message too short for a channel message(TCP). ID: 2",
       "- - - - 32 2 7 0 0 0 ",
       bytes({7, 0, 0}),
       std::nullopt,
       Message{0x20, bytes({7, 0, 0, 0, 0})}},
      {"peer message: tag, channel and target",
       0x30,
       bytes({1, 0, 0, 1}),
       {},
       "Error: Message too short for a peer message(TCP). ID: 2",
       "- - - - 48 4 1 0 0 1 ",
       bytes({1, 0, 0, 1, 0}),
       std::nullopt,
       Message{0x30, bytes({1, 0, 0, 0, 0})}},
      {"keep-alive: nothing", 0x90, std::nullopt, {}, "", "", {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ChannelOf room({"ann", "bob"});
    InProcessClient stranger = room.server.admitted();
    room.server.logLines();
    if (c.tooShort) {
      stranger.sendMessage(c.type, *c.tooShort);
      if (!c.refusal.empty()) {
        EXPECT_TRUE(receives(stranger, 0x00, c.refusal)) << c.kind;
      }
      if (!c.diagnostic.empty()) {
        EXPECT_TRUE(room.server.expectLog(LogColor::Red, c.diagnostic)) << c.kind;
        EXPECT_TRUE(room.server.expectLog(LogColor::Red, "Buffer address: 2")) << c.kind;
        EXPECT_TRUE(room.server.expectLog(LogColor::Red, c.dump)) << c.kind;
      }
      EXPECT_TRUE(stranger.receivesNothing()) << c.kind;
      EXPECT_TRUE(room[0].receivesNothing()) << c.kind;
      EXPECT_TRUE(room[1].receivesNothing()) << c.kind;
      EXPECT_TRUE(room.server.logsNothing()) << c.kind;
    }
    room[0].sendMessage(c.type, c.shortest);
    if (c.toAnn) {
      EXPECT_TRUE(receives(room[0], c.toAnn->type, c.toAnn->payload)) << c.kind;
    }
    if (c.toBob) {
      EXPECT_TRUE(receives(room[1], c.toBob->type, c.toBob->payload)) << c.kind;
    }
    EXPECT_TRUE(room[0].receivesNothing()) << c.kind;
    EXPECT_TRUE(room[1].receivesNothing()) << c.kind;
    for (const LogLine& line : room.server.logLines())
      EXPECT_EQ(line.text.find("too short"), std::string::npos) << c.kind << ": " << line.text;
  }
}

}  // namespace
}  // namespace ostavin::test
