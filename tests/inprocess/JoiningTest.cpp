/*
 * Checks the order in which join refusals are tried, and that the server-wide channel limit comes
 * after the per-peer limit. Also checks that created channels take the lowest free id and log
 * their flags. Each test sets up peers with admitted or named, sends join requests, and compares
 * the exact reply bytes through respondsWith.
 */
#include <gtest/gtest.h>

#include "Expect.h"
#include "InProcessServer.h"

namespace ostavin::test {
namespace {

TEST(Joining, RefusalsComeInTheirOrder) {
  // With a limit of 5, member's "room" plus busy's four channels fill the server. busy's "b5"
  // could hit either limit, and the refusal it gets shows the per-peer check wins.
  InProcessServer server(Settings{.maxChannels = 5});
  const std::string longest(255, 'c');
  InProcessClient unnamed = server.admitted();
  InProcessClient member = server.named("member");
  // The same name is allowed while the two share no channel; it is refused only when twin joins
  // "room".
  InProcessClient twin = server.named("member");  // same name, no channel in common yet
  InProcessClient busy = server.named("busy");
  ASSERT_TRUE(respondsWith(member, joinRequest("room"), joinCreated("room", 0)));
  for (const char* channel : {"b1", "b2", "b3", "b4"})
    ASSERT_TRUE(busy.request(joinRequest(channel)));

  struct Case {
    const char* name;
    InProcessClient& client;
    Bytes request;
    Bytes response;
  };
  // Each case passes every check before its own. The over-long name is refused even for an unnamed
  // peer, so length comes before the name check. member is refused as already in the channel, not
  // for its name, so membership comes before the name-taken check.
  const Case cases[] = {
      {"code alone", unnamed, bytes({2}), refusal(2, "", "Can't join a channel with a blank name")},
      {"flags alone", member, bytes({2, 3}), refusal(2, "", "Can't join a channel with a blank name")},
      {"name over 255 bytes, before the name check", unnamed, joinRequest(longest + "x"),
       refusal(2, longest, "Channel name is too long")},
      {"no name, existing channel", unnamed, joinRequest("room"),
       refusal(2, "room", "Set a name before joining a channel")},
      {"already a member, though its own name is there", member, joinRequest("room"),
       refusal(2, "room", "You are in this channel already")},
      {"a member bears the name", twin, joinRequest("room"), refusal(2, "room", "Name already taken")},
      {"in four channels, new name", busy, joinRequest("b5"), refusal(2, "b5", "You joined too many channels")},
  };
  // A refusal echoes the request code 2 and the channel name; the name is cut to 255 bytes when
  // too long.
  for (const Case& c : cases)
    EXPECT_TRUE(respondsWith(c.client, c.request, c.response)) << c.name;

  // A peer in four channels may still join existing ones.
  EXPECT_TRUE(respondsWith(busy, joinRequest("room"), joinedExisting("room", 0) + memberEntry(1, true, "member")));
}

TEST(Joining, ChannelsLimitComesAfterThePerPeerLimit) {
  InProcessServer server(Settings{.maxChannels = 2});
  InProcessClient first = server.named("first");
  InProcessClient second = server.named("second");
  // first makes "x" and "y", filling a limit of 2, while second is in no channel, so only the
  // server-wide limit applies.
  ASSERT_TRUE(first.request(joinRequest("x")));
  ASSERT_TRUE(first.request(joinRequest("y")));
  EXPECT_TRUE(respondsWith(second, joinRequest("z"), refusal(2, "z", "Channels limit reached")));

  // Here busy's four channels reach both limits at once, and the per-peer refusal still comes out.
  InProcessServer crowded(Settings{.maxChannels = 4});
  InProcessClient busy = crowded.named("busy");
  for (const char* channel : {"a", "b", "c", "d"})
    ASSERT_TRUE(busy.request(joinRequest(channel)));
  EXPECT_TRUE(respondsWith(busy, joinRequest("e"), refusal(2, "e", "You joined too many channels")));
}

TEST(Joining, CreatedChannelsTakeTheLowestFreeIdAndAreLogged) {
  InProcessServer server;
  InProcessClient client = server.named("maker");
  server.logLines();
  EXPECT_TRUE(respondsWith(client, joinRequest("first"), joinCreated("first", 0)));
  EXPECT_TRUE(server.expectLog(LogColor::LightCyan, "Created channel first"));
  EXPECT_TRUE(server.expectLog(LogColor::Cyan, "0 | Peer maker joined channel first"));
  // Flags 3 log as "hidden, closed on leave", and the channel takes the next id, 1.
  EXPECT_TRUE(respondsWith(client, joinRequest("second", 3), joinCreated("second", 1)));
  EXPECT_TRUE(server.expectLog(LogColor::LightCyan, "Created channel second, hidden, closed on leave"));
  server.logLines();
  // maker was alone in "first", so leaving it frees id 0, which "third" then reuses.
  EXPECT_TRUE(respondsWith(client, leaveRequest(0), leaveDone(0)));
  EXPECT_TRUE(respondsWith(client, joinRequest("third", 1), joinCreated("third", 0)));
  // "Third" gets id 2 while "third" holds 0.
  EXPECT_TRUE(respondsWith(client, joinRequest("Third"), joinCreated("Third", 2))) << "names are case-sensitive";
  server.logLines();
  // With ids 0 to 2 taken, "fourth" gets 3; flags 2 log only "closed on leave".
  EXPECT_TRUE(respondsWith(client, joinRequest("fourth", 2), joinCreated("fourth", 3)));
  EXPECT_TRUE(server.expectLog(LogColor::LightCyan, "Created channel fourth, closed on leave"));
}

}  // namespace
}  // namespace ostavin::test
