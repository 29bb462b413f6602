#include <gtest/gtest.h>

#include <vector>

#include "ServerEvents.h"

namespace ostavin::supervise {
namespace {

using std::chrono::milliseconds;
using Rooms = std::set<std::string>;

const ServerEvents::Clock::time_point logStart{};

ServerEvents heard(const std::vector<std::string>& lines) {
  ServerEvents events;
  for (const std::string& line : lines)
    events.line(line, logStart);
  events.settle(logStart + ServerEvents::joinPatience);
  return events;
}

// Lines exactly as the server writes them on the journal's stream (src/requests/Joining.cpp,
// src/peers/Peers.cpp), names escaped as its log escapes them.
TEST(ServerEvents, ChannelsCreatedAndDestroyedAsTheLogSaysThem) {
  const struct {
    const char* what;
    std::vector<std::string> lines;
    Rooms rooms;
  } cases[] = {
      {"created, with its join line", {"<6>Created channel lobby", "<6>0 | Peer ann joined channel lobby"}, {"lobby"}},
      {"created and destroyed",
       {"<6>Created channel lobby", "<6>0 | Peer ann joined channel lobby", "<6>0 | Peer ann left the channel lobby",
        "<6>Channel lobby destroyed"},
       {}},
      {"hidden: listed, without the flag",
       {"<6>Created channel m-4411, hidden, closed on leave", "<6>3 | Peer mm joined channel m-4411"},
       {"m-4411"}},
      {"a name that ends like a flag, told apart by the join line",
       {"<6>Created channel a, hidden", "<6>3 | Peer mm joined channel a, hidden"},
       {"a, hidden"}},
      {"such a name that is hidden too",
       {"<6>Created channel a, hidden, hidden", "<6>3 | Peer mm joined channel a, hidden"},
       {"a, hidden"}},
      {"the join line lost: the flag is taken off", {"<6>Created channel a, closed on leave"}, {"a"}},
      {"the join line lost, another line behind",
       {"<6>Created channel a, hidden", "<4>Log: 3 lines left out, over the limit of 200 lines a second"},
       {"a"}},
      {"two created back to back", {"<6>Created channel a", "<6>Created channel b"}, {"a", "b"}},
      {"created and destroyed before its join line was settled", {"<6>Created channel a", "<6>Channel a destroyed"},
       {}},
      {"a name with escaped bytes, kept as the log writes it",
       {"<6>Created channel r\\x1b\\\\1 \xc3\xa9", "<6>0 | Peer ann joined channel r\\x1b\\\\1 \xc3\xa9"},
       {"r\\x1b\\\\1 \xc3\xa9"}},
      // What a client shapes: its lines begin with its ID, whatever its names say.
      {"a channel named like a created line",
       {"<6>Created channel x", "<6>0 | Peer ann joined channel x", "<6>1 | bob joined channel Created channel y",
        "<6>1 | Peer bob left the channel Channel x destroyed"},
       {"x"}},
      {"not the journal's form", {"Created channel a", "[09:05:08] Created channel b"}, {}},
      {"another priority", {"<4>Created channel a", "<6>Created channel b", "<4>Channel b destroyed"}, {"b"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(heard(c.lines).rooms(), c.rooms) << c.what;
}

TEST(ServerEvents, ACreatedChannelWaitsForItsJoinLineOnlySoLong) {
  ServerEvents events;
  events.line("<6>Created channel a, hidden", logStart);
  EXPECT_EQ(events.due(), logStart + ServerEvents::joinPatience);
  events.settle(logStart + milliseconds(99));
  EXPECT_TRUE(events.rooms().empty());
  events.settle(logStart + milliseconds(100));
  EXPECT_EQ(events.rooms(), Rooms{"a"});
  EXPECT_EQ(events.due(), std::nullopt);
}

TEST(ServerEvents, CountsOfWhatTheStatusLineDoesNotCarry) {
  const ServerEvents events = heard({
      "<6>0 | Peer connected from 10.0.0.7",
      "<6>0 | Peer ann disconnected",                     // left
      "<4>1 | Peer bob disconnected",                     // dropped
      "<4>Peer 2 timed out",                              // timed out, then lost or dropped
      "<4>2 | Peer cy lost its connection, session kept for 10 s",
      "<6>2 | Peer cy took its session back from 10.0.0.9",
      "<4>Log: 1234 lines dropped while standard output was blocked",
      "<4>Log: 66 lines left out, over the limit of 200 lines a second",
      // A client's names cannot make a count: these end in its text.
      "<6>3 | Peer  set name to x disconnected",
      "<6>3 | Peer x disconnected set name to y took its session back from 1.2.3.4",
      "<6>3 | Peer y joined channel z disconnected",
      "<6>3 | y joined channel z disconnected",
      "<6>3 | Peer y left the channel z disconnected",
      "<7>3 | Peer y asked for the channel list disconnected",
      "<6>Peer 9 timed out",
  });
  LogCounts expected;
  expected.peersLeft = 1;
  expected.peersDropped = 1;
  expected.timedOut = 1;
  expected.sessionsLost = 1;
  expected.sessionsResumed = 1;
  expected.linesLost = 1234 + 66;
  EXPECT_EQ(events.counts(), expected);
}

}  // namespace
}  // namespace ostavin::supervise

namespace ostavin::supervise {
namespace {

// A destroyed line left out over the server's rate limit: two status lines without channels, and
// no creation between them, empty the list; a creation heard in between keeps it.
TEST(ServerEvents, TwoStatusLinesWithoutChannelsEmptyWhatLostLinesLeft) {
  ServerEvents events;
  events.line("<6>Created channel a", logStart);
  events.line("<6>0 | Peer ann joined channel a", logStart);
  events.counted(1);
  events.counted(0);  // "Channel a destroyed" was left out
  EXPECT_EQ(events.rooms(), Rooms{"a"});
  events.counted(0);
  EXPECT_TRUE(events.rooms().empty());

  // A status line sent before a creation, read after its log line.
  events.counted(0);
  events.line("<6>Created channel b", logStart);
  events.line("<6>0 | Peer ann joined channel b", logStart);
  events.counted(0);
  EXPECT_EQ(events.rooms(), Rooms{"b"});
  events.counted(1);
  events.counted(0);
  EXPECT_EQ(events.rooms(), Rooms{"b"});
  events.counted(0);
  EXPECT_TRUE(events.rooms().empty());
}

}  // namespace
}  // namespace ostavin::supervise
