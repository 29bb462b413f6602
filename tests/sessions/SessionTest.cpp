#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "InProcessServer.h"
#include "Protocol.h"

// Revision 4, in the test's own process on a test clock: every byte each connection gets, and every
// log line, at once.
namespace ostavin::test {
namespace {

using std::chrono::milliseconds;

const std::string banner = "Ostavin server build 7 (Linux/ARMv6)";

Bytes keyBytes(const wire::SessionKey& key) { return Bytes(key.begin(), key.end()); }
Bytes closing(int reason, std::string_view text) { return bytes({reason}) + test::text(text); }
Message closingMessage(int reason, std::string_view text) { return {0xC0, closing(reason, text)}; }

std::vector<std::string> texts(const std::vector<LogLine>& lines) {
  std::vector<std::string> out;
  for (const LogLine& line : lines)
    out.push_back(line.text);
  return out;
}

TEST(Revision4, ANewSessionGetsItsIdAndAKeyOfItsOwn) {
  InProcessServer server;
  InProcessServer::Opening first = server.openRevision4();
  InProcessServer::Opening second = server.openRevision4();
  ASSERT_TRUE(first.id && second.id);
  ASSERT_EQ(first.answer.size(), 1u);
  EXPECT_EQ(first.answer[0], (Message{0x00, bytes({0, 1}) + u16(0) + keyBytes(first.key) + text(banner)}));
  EXPECT_EQ(number(*second.id), 1);
  EXPECT_NE(first.key, wire::SessionKey{}) << "a key of random bytes";
  EXPECT_NE(first.key, second.key);
  EXPECT_EQ(texts(server.logLines()),
            (std::vector<std::string>{"0 | Peer connected from 127.0.0.1", "1 | Peer connected from 127.0.0.1"}));
}

// What the server closes a revision-4 connection with at the door: a refusal where the client
// asked for something, then the reason, then the close. A revision-3 client sees what it always saw.
TEST(Revision4, AtTheDoorEachRefusalComesWithItsReason) {
  const Bytes handshake4(wire::handshakeRevision4.begin(), wire::handshakeRevision4.end());
  const Bytes handshake3(wire::handshake.begin(), wire::handshake.end());
  wire::SessionKey unknown{};
  unknown[0] = 0x42;
  struct Case {
    const char* name;
    Settings settings;
    Bytes opening;
    std::vector<Message> answer;
  };
  const Case cases[] = {
      {"no such session",
       {},
       handshake4 + bytes({0x00, 17, 0x00}) + keyBytes(unknown),
       {{0x00, bytes({0, 0}) + text("No such session")}, closingMessage(8, "No such session")}},
      {"server full",
       Settings{.maxPeers = 0},
       handshake4 + bytes({0x00, 17, 0x00}) + Bytes(16, 0),
       {{0x00, bytes({0, 0}) + text("Server is full")}, closingMessage(2, "Server is full")}},
      {"server full, revision 3",
       Settings{.maxPeers = 0},
       handshake3,
       {{0x00, bytes({0, 0}) + text("Server is full")}}},
      {"not a Connect request",
       {},
       handshake4 + bytes({0x00, 17, 0x01}) + Bytes(16, 0),
       {closingMessage(5, "Protocol error")}},
      {"a Connect request of the wrong size",
       {},
       handshake4 + bytes({0x00, 16, 0x00}) + Bytes(17, 0),
       {closingMessage(5, "Protocol error")}},
      {"a 25-byte request that is not a Connect",
       {},
       handshake4 + bytes({0x00, 25, 0x01}) + Bytes(24, 0),
       {closingMessage(5, "Protocol error")}},
      {"another message first", {}, handshake4 + framed(0x90, Bytes(17, 0)), {closingMessage(5, "Protocol error")}},
  };
  for (const Case& c : cases) {
    InProcessServer server(0, c.settings);
    InProcessServer::Opening opening = server.openRaw(c.opening);
    EXPECT_FALSE(opening.id) << c.name;
    EXPECT_EQ(opening.answer, c.answer) << c.name;
    EXPECT_TRUE(opening.closed) << c.name;
    EXPECT_TRUE(server.logLines().empty()) << c.name;
  }
}

// ann (revision 4, 0) created "room" and is its master; bob (revision 3, 1) joined it.
struct AnnAndBob : InProcessServer {
  wire::SessionKey key{};
  PeerId ann{0};
  PeerId bob{1};

  AnnAndBob() {
    InProcessServer::Opening opening = openRevision4();
    key = opening.key;
    EXPECT_EQ(connect(), bob);
    message(ann, 0x00, setNameRequest("ann"));
    message(bob, 0x00, setNameRequest("bob"));
    message(ann, 0x00, joinRequest("room"));
    message(bob, 0x00, joinRequest("room"));
    sent(ann);
    sent(bob);
    logLines();
  }

  // Time passes with bob keeping alive, a pass at every heartbeat check (each 3 s).
  void elapse(milliseconds time) {
    while (time > milliseconds(0)) {
      const milliseconds step = std::min(time, milliseconds(3000));
      message(bob, 0x90, "");
      advance(step);
      pass();
      time -= step;
    }
  }

  // What a connection that took ann's session back gets: the answer, then where "room" stands.
  std::vector<Message> takenBack() const {
    return {
        {0x00, bytes({0, 2}) + u16(0) + keyBytes(key) + text(banner)},
        {0x00, bytes({2, 3, 4}) + text("room") + u16(0) + memberEntry(0, true, "ann") + memberEntry(1, false, "bob")}};
  }
};

// The client thinks its link is dead, the server does not yet: the new connection takes the
// session over, the old one is told and closed, and nobody else sees anything.
TEST(Revision4, ALiveSessionIsTakenOverWithItsNameChannelsAndMasterRole) {
  AnnAndBob room;
  InProcessServer::Opening again = room.openRevision4(room.key);
  ASSERT_EQ(again.id, room.ann);
  EXPECT_EQ(again.key, room.key);
  EXPECT_EQ(again.answer, room.takenBack());
  EXPECT_EQ(again.oldConnection, (std::vector<Message>{closingMessage(6, "Taken over")}));
  EXPECT_TRUE(again.oldClosed);
  EXPECT_TRUE(room.sent(room.bob).empty()) << "the others see nothing";
  EXPECT_EQ(texts(room.logLines()), (std::vector<std::string>{"0 | Peer ann took its session back from 127.0.0.1"}));

  // It carries on: bob's messages reach it on the new connection.
  room.message(room.bob, 0x21, bytes({7}) + u16(0) + text("hi"));
  EXPECT_EQ(room.sent(room.ann), (std::vector<Message>{{0x21, bytes({7}) + u16(0) + u16(1) + text("hi")}}));
}

// Only a Goodbye ends a session at once: what was queued for it first, then "Goodbye", then the
// close, and the others see the departure; what the client sent behind it is discarded. A close
// without it is a lost link: the session waits. Under revision 3 the code is unknown, and ignored.
TEST(Revision4, AGoodbyeEndsTheSessionAtOnceAndACloseWithoutItLeavesItWaiting) {
  {
    AnnAndBob room;
    room.message(room.bob, 0x21, bytes({7}) + u16(0) + text("hi"));
    const Bytes goodbyeThenMore = framed(0x00, bytes({5})) + framed(0x21, bytes({7}) + u16(0) + text("late"));
    room.receive(room.ann, goodbyeThenMore.data(), goodbyeThenMore.size());
    EXPECT_EQ(room.sent(room.ann),
              (std::vector<Message>{{0x21, bytes({7}) + u16(0) + u16(1) + text("hi")}, closingMessage(9, "Goodbye")}));
    EXPECT_TRUE(room.closed(room.ann));
    EXPECT_EQ(texts(room.logLines()), (std::vector<std::string>{"0 | Peer ann disconnected"}));
    EXPECT_EQ(room.sent(room.bob), (std::vector<Message>{{0x90, memberLeft(0, 0)}})) << "and not \"late\"";
    EXPECT_FALSE(room.openRevision4(room.key).id) << "no session to take back";
  }
  {
    AnnAndBob room;
    room.hangUp(room.ann);
    room.pass();
    EXPECT_EQ(texts(room.logLines()),
              (std::vector<std::string>{"0 | Peer ann lost its connection, session kept for 10 s"}));
    EXPECT_TRUE(room.sent(room.bob).empty()) << "the others see nothing";
    EXPECT_EQ(room.openRevision4(room.key).id, room.ann);
  }
  {
    AnnAndBob room;
    room.message(room.bob, 0x00, bytes({5}));
    EXPECT_TRUE(room.sent(room.bob).empty());
    EXPECT_FALSE(room.closed(room.bob));
    EXPECT_TRUE(room.logLines().empty());
  }
}

// A Goodbye from a peer whose socket is behind: it departs at once, and its connection outlives
// it until everything queued for it is out, then "Goodbye", then the close.
TEST(Revision4, AGoodbyeSendsEverythingQueuedFirst) {
  InProcessServer server;
  server.nextSendBuffer = 4096;
  const InProcessServer::Opening ann = server.openRevision4();
  const PeerId bob = *server.connect();
  server.message(*ann.id, 0x00, setNameRequest("ann"));
  server.message(bob, 0x00, setNameRequest("bob"));
  server.message(*ann.id, 0x00, joinRequest("room"));
  server.message(bob, 0x00, joinRequest("room"));
  server.sent(bob);
  const std::size_t messages = 100;
  for (std::size_t i = 0; i < messages; ++i)
    server.message(bob, 0x21, bytes({7}) + u16(0) + u16(static_cast<int>(i)) + Bytes(998, 0x55));
  server.logLines();
  server.message(*ann.id, 0x00, bytes({5}));
  EXPECT_EQ(texts(server.logLines()), (std::vector<std::string>{"0 | Peer ann disconnected"}));
  EXPECT_EQ(server.sent(bob), (std::vector<Message>{{0x90, memberLeft(0, 0)}})) << "told at once";
  std::vector<Message> got;
  bool closed = false;
  for (int passes = 0; passes < 1000 && !closed; ++passes) {
    closed = server.closed(*ann.id);
    for (Message& message : server.sent(*ann.id))
      got.push_back(std::move(message));
    server.pass();
  }
  EXPECT_TRUE(closed);
  std::size_t relayed = 0;
  for (const Message& message : got) {
    if (message.type == 0x21) {
      EXPECT_EQ(message.payload[5] | (message.payload[6] << 8), static_cast<int>(relayed++));
    }
  }
  EXPECT_EQ(relayed, messages);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), closingMessage(9, "Goodbye"));
}

// The acknowledged form (the 25-byte Connect request): the answer carries `taken` (0 for a new
// session), every heartbeat the bytes of whole messages the server has cut out of the client's
// stream, and the answer of a session taken back the same; a partial message left in a dead
// connection is not counted. Revision 3 and the 17-byte form keep B0 00.
TEST(Revision4, TheAcknowledgedFormSaysWhatTheServerTook) {
  InProcessServer server;
  InProcessServer::Opening ann = server.openAcknowledged();
  ASSERT_TRUE(ann.id);
  EXPECT_EQ(ann.answer,
            (std::vector<Message>{{0x00, bytes({0, 1}) + u16(0) + keyBytes(ann.key) + u64(0) + text(banner)}}));
  InProcessServer::Opening plain = server.openRevision4();
  const std::optional<PeerId> bob = server.connect();
  ASSERT_TRUE(plain.id && bob);
  server.message(*ann.id, 0x00, setNameRequest("ann"));  // 6 bytes framed
  server.message(*ann.id, 0x90, u64(0));                 // 10
  EXPECT_EQ(server.sent(*ann.id), (std::vector<Message>{{0x00, nameDone("ann")}}));
  server.advance(milliseconds(3000));
  EXPECT_EQ(server.sent(*ann.id), (std::vector<Message>{{0xB0, u64(16)}}));
  EXPECT_EQ(server.sent(*plain.id), (std::vector<Message>{{0xB0, {}}}));
  EXPECT_EQ(server.sent(*bob), (std::vector<Message>{{0xB0, {}}}));

  const Bytes partial = bytes({0x21, 10, 7});
  server.receive(*ann.id, partial.data(), partial.size());
  server.hangUp(*ann.id);
  server.pass();
  InProcessServer::Opening back = server.openAcknowledged(ann.key, 8 + 10);  // the answer and heartbeat
  ASSERT_EQ(back.id, ann.id);
  EXPECT_EQ(back.answer,
            (std::vector<Message>{{0x00, bytes({0, 2}) + u16(0) + keyBytes(ann.key) + u64(16) + text(banner)}}));
}

// Bytes a message takes in a counted stream: its shortest header and its payload.
std::uint64_t framedSize(const Message& message) { return framed(message.type, message.payload).size(); }
std::uint64_t framedSize(const std::vector<Message>& messages) {
  std::uint64_t total = 0;
  for (const Message& message : messages)
    total += framedSize(message);
  return total;
}

Message relayedBy(int sender, std::string_view data) { return {0x21, bytes({7}) + u16(0) + u16(sender) + text(data)}; }

// ann (0) in the acknowledged form and bob (1, revision 3) in "room", which ann created; `received`
// counts what ann's client read of its stream, `taken` what it sent.
struct AcknowledgedRoom : InProcessServer {
  wire::SessionKey key{};
  PeerId ann{0};
  PeerId bob{1};
  std::uint64_t received = 0;
  std::uint64_t taken = 0;

  AcknowledgedRoom() {
    key = openAcknowledged().key;
    EXPECT_EQ(connect(), bob);
    annSends(0x00, setNameRequest("ann"));
    message(bob, 0x00, setNameRequest("bob"));
    annSends(0x00, joinRequest("room"));
    message(bob, 0x00, joinRequest("room"));
    annReads();
    sent(bob);
    logLines();
  }
  void annSends(std::uint8_t type, const Bytes& payload) {
    message(ann, type, payload);
    taken += framed(type, payload).size();
  }
  std::vector<Message> annReads() {
    std::vector<Message> got = sent(ann);
    received += framedSize(got);
    return got;
  }
  // What a connection that takes the session back gets, up to `count` messages, over enough passes
  // for a long replay to go out of the backlog.
  std::vector<Message> collect(std::size_t count) {
    std::vector<Message> got;
    for (int passes = 0; got.size() < count && passes < 1000; ++passes) {
      for (Message& message : sent(ann))
        got.push_back(std::move(message));
      pass();
    }
    return got;
  }
  Message channelState() const {
    return {0x00,
            bytes({2, 3, 4}) + text("room") + u16(0) + memberEntry(0, true, "ann") + memberEntry(1, false, "bob")};
  }
};

// The link goes dark with messages in flight both ways: what the server sent that the client did
// not receive, and what was relayed to the waiting session, come back after the answer, in order
// and once, then the room as it stands; the answer's `taken` tells the client which of its sends
// arrived (the one cut short by the drop did not), and what it sends again arrives once.
TEST(AcknowledgedStream, AResumeDeliversWhatTheSessionMissedInOrderAndTakesTheRestOnce) {
  AcknowledgedRoom room;
  room.annSends(0x90, u64(room.received));  // everything so far acknowledged: not kept
  room.message(room.bob, 0x21, bytes({7}) + u16(0) + text("m1"));
  room.message(room.bob, 0x90, "");
  ASSERT_EQ(room.sent(room.ann), (std::vector<Message>{relayedBy(1, "m1")})) << "lost with the link, unread";
  room.annSends(0x21, bytes({7}) + u16(0) + text("a1"));
  const Bytes cutShort = framed(0x21, bytes({7}) + u16(0) + text("a2"));
  room.receive(room.ann, cutShort.data(), cutShort.size() - 1);
  room.hangUp(room.ann);
  room.pass();
  EXPECT_EQ(room.sent(room.bob), (std::vector<Message>{relayedBy(0, "a1")}));

  room.message(room.bob, 0x21, bytes({7}) + u16(0) + text("m2"));
  room.message(room.bob, 0x00, setNameRequest("bo"));
  room.message(room.bob, 0x21, bytes({7}) + u16(0) + text("m3"));
  InProcessServer::Opening back = room.openAcknowledged(room.key, room.received);
  ASSERT_EQ(back.id, room.ann);
  std::vector<Message> expected = {
      {0x00, bytes({0, 2}) + u16(0) + keyBytes(room.key) + u64(room.taken) + text(banner)},
      relayedBy(1, "m1"),
      relayedBy(1, "m2"),
      {0x90, memberUpdate(0, 1, false, "bo")},
      relayedBy(1, "m3"),
      {0x00, bytes({2, 3, 4}) + text("room") + u16(0) + memberEntry(0, true, "ann") + memberEntry(1, false, "bo")}};
  EXPECT_EQ(back.answer, expected);

  room.message(room.ann, 0x21, bytes({7}) + u16(0) + text("a2"));  // sent again: not in `taken`
  EXPECT_EQ(room.sentSkippingHeartbeats(room.bob), (std::vector<Message>{{0x00, nameDone("bo")}, relayedBy(0, "a2")}));
  EXPECT_EQ(texts(room.logLines()), (std::vector<std::string>{"0 | Peer ann lost its connection, session kept for 10 s",
                                                              "1 | Peer bob set name to bo",
                                                              "0 | Peer ann took its session back from 127.0.0.1"}));
}

// Past 256 KiB the oldest whole messages are dropped: a session taken back first hears what it
// missed (Missed: messages and bytes), then gets the rest from where the retention starts. A
// client that acknowledged some of what was sent keeps its count: the replay starts there.
TEST(AcknowledgedStream, PastTheBoundTheOldestMessagesAreDroppedAndReported) {
  AcknowledgedRoom room;
  room.hangUp(room.ann);
  room.pass();
  const std::size_t messages = 300;
  const std::size_t data = 1000;  // relayed as 1009 bytes framed: 4-byte header, 5 of prefix
  for (std::size_t i = 0; i < messages; ++i)
    room.message(room.bob, 0x21, bytes({7}) + u16(0) + u16(static_cast<int>(i)) + Bytes(data - 2, 0x55));
  const std::size_t kept = (256 * 1024) / 1009;  // 259
  InProcessServer::Opening back = room.openAcknowledged(room.key, room.received);
  ASSERT_EQ(back.id, room.ann);
  std::vector<Message> got = back.answer;
  for (Message& message : room.collect(1 + 1 + kept + 1 - got.size()))
    got.push_back(std::move(message));
  ASSERT_EQ(got.size(), 1 + 1 + kept + 1);
  EXPECT_EQ(got[1].type, 0xD0);
  EXPECT_EQ(hex(got[1].payload),
            hex(bytes({static_cast<int>(messages - kept), 0, 0, 0}) + u64((messages - kept) * 1009)));
  for (std::size_t i = 0; i < kept; ++i) {
    const Message& relayed = got[2 + i];
    ASSERT_EQ(relayed.payload.size(), 1005u);
    EXPECT_EQ(relayed.payload[5] | (relayed.payload[6] << 8), static_cast<int>(messages - kept + i)) << "in order";
  }
  EXPECT_EQ(got.back(), room.channelState());
}

// Acknowledged bytes are not kept: a client that received everything gets no replay; one that
// claims more than it was sent gets none either.
TEST(AcknowledgedStream, WhatTheClientAcknowledgedIsNotReplayed) {
  for (std::uint64_t extra : {0, 1000}) {
    AcknowledgedRoom room;
    room.message(room.bob, 0x21, bytes({7}) + u16(0) + text("m1"));
    room.annReads();
    room.annSends(0x90, u64(room.received));
    room.hangUp(room.ann);
    room.pass();
    InProcessServer::Opening back = room.openAcknowledged(room.key, room.received + extra);
    ASSERT_EQ(back.answer.size(), 2u);
    EXPECT_EQ(back.answer[1], room.channelState());
  }
}

// A full server gives a newcomer the slot of the session that has waited longest, which departs
// as at the end of its grace; with no session waiting, the newcomer is refused as ever.
TEST(WaitingSessions, AFullServerGivesANewcomerTheSlotOfTheLongestWaitingSession) {
  InProcessServer server(0, Settings{.maxPeers = 3});
  const sf::IpAddress first(10, 0, 0, 1), second(10, 0, 0, 2);
  const PeerId ann = *server.openRevision4({}, first).id;
  const PeerId bob = *server.openRevision4({}, second).id;
  ASSERT_TRUE(server.connect());
  server.hangUp(bob);  // bob has waited longest
  server.pass();
  server.advance(milliseconds(1000));
  server.hangUp(ann);
  server.pass();
  server.logLines();
  EXPECT_EQ(server.connect(sf::IpAddress(10, 0, 0, 3)), bob);
  EXPECT_EQ(texts(server.logLines()),
            (std::vector<std::string>{"1 | Peer  disconnected", "1 | Peer connected from 10.0.0.3"}));
  EXPECT_EQ(server.connect(sf::IpAddress(10, 0, 0, 4)), ann);
  EXPECT_FALSE(server.connect(sf::IpAddress(10, 0, 0, 5))) << "nobody waits: the server is full";
}

// One address holds at most four waiting sessions: its fifth makes the longest waiting one of them
// depart; another address's are not touched.
TEST(WaitingSessions, OneAddressHoldsAtMostFourWaitingSessions) {
  InProcessServer server;
  const sf::IpAddress host(10, 0, 0, 9), neighbour(10, 0, 0, 7);
  const InProcessServer::Opening neighbours = server.openRevision4({}, neighbour);
  const PeerId other = *neighbours.id;
  std::vector<PeerId> sessions;
  for (int i = 0; i < 6; ++i)
    sessions.push_back(*server.openRevision4({}, host).id);
  server.hangUp(other);
  server.pass();
  server.logLines();
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    server.advance(milliseconds(100));
    server.hangUp(sessions[i]);
    server.pass();
    std::vector<std::string> expected = {std::to_string(number(sessions[i])) +
                                         " | Peer  lost its connection, session kept for 10 s"};
    if (i >= 4)
      expected.push_back(std::to_string(number(sessions[i - 4])) + " | Peer  disconnected");
    EXPECT_EQ(texts(server.logLines()), expected) << i;
  }
  EXPECT_EQ(server.openRevision4(neighbours.key, neighbour).id, other) << "still waiting";
}

// A lost connection (here one that fell silent) leaves the session waiting: it holds its ID, name
// and channels, what is sent to it meanwhile is dropped, and it is taken back within the grace
// period with nobody else the wiser. Past the grace period it departs as any peer does.
TEST(Revision4, ALostSessionWaitsItsGracePeriodThenDepartsAsUsual) {
  AnnAndBob room;
  const std::vector<std::string> lost = {"Peer 0 timed out", "0 | Peer ann lost its connection, session kept for 10 s"};
  room.elapse(milliseconds(9000));  // ann is silent: timed out at the check at 9 s
  EXPECT_EQ(texts(room.logLines()), lost);
  room.message(room.bob, 0x21, bytes({7}) + u16(0) + text("unheard"));
  room.message(room.bob, 0x00, setNameRequest("ann"));
  EXPECT_EQ(room.sentSkippingHeartbeats(room.bob),
            (std::vector<Message>{{0x00, refusal(1, "ann", "Name already taken in channel room")}}))
      << "it still holds its name";

  room.elapse(milliseconds(9999));
  EXPECT_EQ(texts(room.logLines()), std::vector<std::string>{});
  InProcessServer::Opening back = room.openRevision4(room.key);
  ASSERT_EQ(back.id, room.ann);
  EXPECT_EQ(back.answer, room.takenBack()) << "what was relayed meanwhile is gone";
  EXPECT_TRUE(room.sentSkippingHeartbeats(room.bob).empty());
  EXPECT_EQ(texts(room.logLines()), (std::vector<std::string>{"0 | Peer ann took its session back from 127.0.0.1"}));

  room.elapse(milliseconds(9000));
  EXPECT_EQ(texts(room.logLines()), lost);
  room.elapse(milliseconds(9999));
  EXPECT_EQ(texts(room.logLines()), std::vector<std::string>{});
  room.elapse(milliseconds(1));
  EXPECT_EQ(texts(room.logLines()), (std::vector<std::string>{"0 | Peer ann disconnected"}));
  EXPECT_EQ(room.sentSkippingHeartbeats(room.bob), (std::vector<Message>{{0x90, memberLeft(0, 0)}}));
  InProcessServer::Opening late = room.openRevision4(room.key);
  EXPECT_FALSE(late.id) << "no such session any more";
}

// The first session ever lost, never taken back, still ends on time.
TEST(Revision4, ASessionNeverTakenBackDepartsAtTheEndOfItsGrace) {
  AnnAndBob room;
  room.elapse(milliseconds(9000));
  EXPECT_EQ(texts(room.logLines()),
            (std::vector<std::string>{"Peer 0 timed out", "0 | Peer ann lost its connection, session kept for 10 s"}));
  room.elapse(milliseconds(9999));
  EXPECT_EQ(texts(room.logLines()), std::vector<std::string>{});
  room.elapse(milliseconds(1));
  EXPECT_EQ(texts(room.logLines()), (std::vector<std::string>{"0 | Peer ann disconnected"}));
}

// The server times a silent revision-4 peer out, tells it why, and keeps its session.
TEST(Revision4, ATimedOutPeerIsToldWhyAndItsSessionWaits) {
  AnnAndBob room;
  for (int check = 0; check < 3; ++check) {
    room.message(room.bob, 0x90, "");
    room.advance(milliseconds(3000));
    room.pass();
  }
  EXPECT_EQ(texts(room.logLines()),
            (std::vector<std::string>{"Peer 0 timed out", "0 | Peer ann lost its connection, session kept for 10 s"}));
  const std::vector<Message> got = room.sentSkippingHeartbeats(room.ann);
  EXPECT_EQ(got, (std::vector<Message>{closingMessage(1, "Timed out")}));
  EXPECT_TRUE(room.closed(room.ann));
  EXPECT_EQ(room.openRevision4(room.key).id, room.ann);
}

// A message that can never fit is a kick: the reason, then the departure, no grace period.
TEST(Revision4, AMessageTooLargeIsTheEndOfTheSession) {
  AnnAndBob room;
  const Bytes tooLarge = bytes({0x21, 254, 0xFF, 0xFF}) + Bytes(70000, 0x55);
  room.receive(room.ann, tooLarge.data(), tooLarge.size());
  EXPECT_EQ(room.sent(room.ann), (std::vector<Message>{closingMessage(4, "Message too large")}));
  EXPECT_TRUE(room.closed(room.ann));
  EXPECT_EQ(texts(room.logLines()), (std::vector<std::string>{"0 | Peer ann disconnected"}));
  EXPECT_FALSE(room.openRevision4(room.key).id);
}

}  // namespace
}  // namespace ostavin::test
