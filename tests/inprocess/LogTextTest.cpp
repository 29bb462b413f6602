/*
 * Checks that each log line carrying a peer or channel name writes the raw bytes in escaped form,
 * while replies to peers echo the bytes unchanged. A single test walks a fixed chain of requests.
 * At each step it checks the exact coloured lines and that nothing else was logged, then checks
 * the departures.
 */
#include <string>

#include <gtest/gtest.h>

#include "Expect.h"
#include "InProcessServer.h"

namespace ostavin::test {
namespace {

// Names and channel names that would steer a terminal: an escape sequence and a bidirectional
// override or mark. Every log line that carries one escapes it; the peers get the bytes unchanged.
const std::string hostileName = "\x1b[2Jann\xe2\x80\xae";
// In these pairs, escape and non-ASCII bytes appear as backslash-x and two lowercase hex digits,
// while printable ASCII stays as it is.
const std::string hostileNameLogged = "\\x1b[2Jann\\xe2\\x80\\xae";
// The literal is split because a hex escape takes every hex digit that follows, and the 'b' of
// "bob" is one.
const std::string otherName = "\xe2\x81\xa6"
                              "bob\x1b]0;x\x07";
const std::string otherNameLogged = "\\xe2\\x81\\xa6bob\\x1b]0;x\\x07";
const std::string hostileChannel = "\xe2\x80\x8froom\x1b[0m";
const std::string hostileChannelLogged = "\\xe2\\x80\\x8froom\\x1b[0m";

// Both peers start without a name, hence the double space in "Peer  set name".
TEST(LogText, EveryLineThatCarriesClientTextEscapesIt) {
  InProcessServer server;
  InProcessClient ann = server.admitted();
  InProcessClient bob = server.admitted();
  server.logLines();
  struct Step {
    const char* what;
    InProcessClient& client;
    Bytes request;
    std::vector<std::pair<LogColor, std::string>> lines;
  };
  // The steps depend on each other: ann's current name shows up in the next line, and the channel
  // is created, left, ended and created again as id 0.
  const Step steps[] = {
      {"set name", ann, setNameRequest("plain"), {{LogColor::Yellow, "0 | Peer  set name to plain"}}},
      {"set name, both names",
       ann,
       setNameRequest(hostileName),
       {{LogColor::Yellow, "0 | Peer plain set name to " + hostileNameLogged}}},
      {"set name, the old one",
       ann,
       setNameRequest("ann"),
       {{LogColor::Yellow, "0 | Peer " + hostileNameLogged + " set name to ann"}}},
      {"set name again",
       ann,
       setNameRequest(hostileName),
       {{LogColor::Yellow, "0 | Peer ann set name to " + hostileNameLogged}}},
      {"create and join",
       ann,
       joinRequest(hostileChannel, 2),
       {{LogColor::LightCyan, "Created channel " + hostileChannelLogged + ", closed on leave"},
        {LogColor::Cyan, "0 | Peer " + hostileNameLogged + " joined channel " + hostileChannelLogged}}},
      {"set name of the other",
       bob,
       setNameRequest(otherName),
       {{LogColor::Yellow, "1 | Peer  set name to " + otherNameLogged}}},
      {"join an existing channel",
       bob,
       joinRequest(hostileChannel),
       {{LogColor::Cyan, "1 | " + otherNameLogged + " joined channel " + hostileChannelLogged}}},
      {"channel list",
       bob,
       channelListRequest(),
       {{LogColor::Green, "1 | Peer " + otherNameLogged + " requested channel list"}}},
      {"leave",
       bob,
       leaveRequest(0),
       {{LogColor::DarkGray, "1 | Peer " + otherNameLogged + " left the channel " + hostileChannelLogged}}},
      {"join again",
       bob,
       joinRequest(hostileChannel),
       {{LogColor::Cyan, "1 | " + otherNameLogged + " joined channel " + hostileChannelLogged}}},
      {"the master leaves: the channel ends",
       ann,
       leaveRequest(0),
       {{LogColor::DarkGray, "0 | Peer " + hostileNameLogged + " left the channel " + hostileChannelLogged},
        {LogColor::LightRed, "Channel " + hostileChannelLogged + " destroyed"}}},
      {"join to create it again",
       bob,
       joinRequest(hostileChannel),
       {{LogColor::LightCyan, "Created channel " + hostileChannelLogged},
        {LogColor::Cyan, "1 | Peer " + otherNameLogged + " joined channel " + hostileChannelLogged}}},
  };
  // Each step's lines must appear in order, and then no further line may follow.
  for (const Step& step : steps) {
    step.client.sendMessage(0x00, step.request);
    for (const auto& [color, line] : step.lines)
      EXPECT_TRUE(server.expectLog(color, line)) << step.what;
    EXPECT_TRUE(server.logsNothing()) << step.what;
  }
  // Replies were queued during the loop. ann's first two name replies show the hostile name echoed
  // as raw bytes.
  EXPECT_TRUE(receives(ann, 0x00, nameDone("plain")));
  EXPECT_TRUE(receives(ann, 0x00, nameDone(hostileName))) << "the bytes as they came";

  // Departures: the peer's line, and the channel that ends with its last member.
  bob.closeNow();
  EXPECT_TRUE(server.expectLog(LogColor::Red, "1 | Peer " + otherNameLogged + " disconnected"));
  EXPECT_TRUE(server.expectLog(LogColor::LightRed, "Channel " + hostileChannelLogged + " destroyed"));
  // ann is in no channel by now, so her departure logs only her own line.
  ann.closeNow();
  EXPECT_TRUE(server.expectLog(LogColor::Red, "0 | Peer " + hostileNameLogged + " disconnected"));
  EXPECT_TRUE(server.logsNothing());
}

}  // namespace
}  // namespace ostavin::test
