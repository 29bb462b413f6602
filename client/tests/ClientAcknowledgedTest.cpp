// Revision 4's acknowledged stream and Goodbye against a stand-in server, on a clock the test
// moves by hand: the 25-byte Connect request and the fall-back to the 17-byte one, what keep-alives
// and heartbeats acknowledge, a resume that sends again what the server has not taken and reads
// the replay before the channel states, the bound on what the client keeps, and the ends the game
// asks for.

#include <gtest/gtest.h>

#include <thread>

#include "ostavin/Client.h"
#include "support/Bytes.h"
#include "support/ClientGroup.h"
#include "support/EventText.h"
#include "support/RawServer.h"

namespace ostavin::client {
namespace {

using namespace std::chrono_literals;
using test::acknowledgedAnswer;
using test::acknowledgedOpening;
using test::closing;
using test::frame;
using test::ManualClock;
using test::raw;
using test::sessionKey;
using test::u16;
using test::u64;
using Events = std::vector<std::string>;

constexpr std::size_t openingSize = 14 + 27;
const std::string nameAnswer = frame(0x00, raw({1, 1, 3}) + "ann");                     // 8 bytes
const std::string lobbyCreated = frame(0x00, raw({2, 1, 1, 5}) + "lobby" + u16(4));     // 13 bytes
const std::string nameRequest = frame(0x00, raw({1}) + "ann");                          // 6 bytes
const std::string joinRequest = frame(0x00, raw({2, 0}) + "lobby");                     // 9 bytes
const std::string goodbye = raw({0x00, 1, 5});

std::string heartbeat(std::uint64_t taken) { return frame(0xB0, u64(taken)); }
std::string keepAlive(std::uint64_t received) { return frame(0x90, u64(received)); }

// A client with reconnection on the test's clock, admitted under the acknowledged form as peer 2,
// named ann and in lobby (channel 4): the server has read its two requests and sent their answers.
struct Acknowledged {
  test::RawServer server;
  test::ClientGroup group;
  test::LoggedClient& member;
  Client& client;

  explicit Acknowledged(ClientSettings settings = {})
      : member(group.add(withClock(settings))), client(member.client) {
    client.connect("127.0.0.1", server.port());
    client.setName("ann");
    client.joinChannel("lobby");
    EXPECT_EQ(nextOpening(), acknowledgedOpening()) << "the opening of a new session";
    server.send(acknowledgedAnswer(1, 2, 0) + nameAnswer + lobbyCreated);
    EXPECT_EQ(group.next(member, 3).size(), 3u);
    sendAll();
    EXPECT_EQ(server.receive(15), nameRequest + joinRequest);
  }

  static ClientSettings withClock(ClientSettings settings) {
    settings.reconnect = true;
    settings.clock = ManualClock::now;
    return settings;
  }

  void sendAll() {
    for (int i = 0; i < 100 && client.wantsToWrite(); ++i)
      group.pollOnce();
  }

  std::string nextOpening() {
    if (!server.accept())
      return "no connection";
    sendAll();
    return server.receive(openingSize);
  }

  // The client's own events, read straight from poll() for the fields the log leaves out, until
  // `count` of them (heartbeats aside) have come; the Resumed among them.
  std::optional<Resumed> pollForResumed(Events& log, std::size_t count) {
    std::optional<Resumed> found;
    for (int i = 0; i < 200 && log.size() < count; ++i) {
      for (const Event& event : client.poll()) {
        if (!std::holds_alternative<Heartbeat>(event))
          log.push_back(test::describe(event));
        if (const auto* resumed = std::get_if<Resumed>(&event))
          found = *resumed;
      }
      std::this_thread::sleep_for(2ms);
    }
    return found;
  }
};

TEST(ClientAcknowledged, AnOlderServerRefusesTheLongConnectRequestAndIsAskedAgainWithTheShortOne) {
  test::RawServer server;
  test::ClientGroup group;
  test::LoggedClient& member = group.add();
  member.client.connect("127.0.0.1", server.port());
  member.client.setName("ann");
  ASSERT_TRUE(server.accept());
  for (int i = 0; i < 20; ++i)
    group.pollOnce();
  // Such a server reads the handshake and 19 bytes of the request, and finds the size wrong.
  EXPECT_EQ(server.receive(openingSize), acknowledgedOpening());
  server.send(closing(5, "Protocol error"));
  server.closeConnection();
  EXPECT_EQ(group.drain(member, 50ms), Events{}) << "no event";
  ASSERT_TRUE(server.accept()) << "asked again at once";
  for (int i = 0; i < 20; ++i)
    group.pollOnce();
  EXPECT_EQ(server.receive(33), test::opening4());
  server.send(test::answer4(1, 2));
  EXPECT_EQ(group.next(member, 1), Events{"Connected peer=2 banner=\"b4\""});
  for (int i = 0; i < 20; ++i)
    group.pollOnce();
  EXPECT_EQ(server.receive(6), nameRequest) << "the request made before the answer goes out on the new connection";
}

TEST(ClientAcknowledged, KeepAlivesSayWhatWasReadAndHeartbeatsWhatWasTaken) {
  Acknowledged session;
  // Counted from behind the Connect answer: 8 + 13 bytes of answers, then a 10-byte heartbeat.
  session.server.send(heartbeat(15));
  session.group.drain(session.member, 20ms);
  ManualClock::advance(2000ms);
  session.group.drain(session.member, 20ms);
  EXPECT_EQ(session.server.receive(10), keepAlive(31));

  // 64 KiB read since the last acknowledgement: one goes out before the 2 s are up.
  const std::string message = frame(0x20, raw({0}) + u16(4) + u16(5) + std::string(248, 'x'));  // 255 bytes
  std::string flood;
  for (int i = 0; i < 258; ++i)
    flood += message;
  session.server.send(flood);
  EXPECT_EQ(session.group.next(session.member, 258).size(), 258u);
  session.sendAll();
  EXPECT_EQ(session.server.receive(10, 500ms), keepAlive(31 + 258 * 255));
}

TEST(ClientAcknowledged, AResumeSendsAgainWhatTheServerHasNotTakenAndTheReplayFollowsResumed) {
  Acknowledged session;
  session.server.send(heartbeat(6));  // the server has taken the name request only
  ASSERT_EQ(session.client.sendChannelMessage(ChannelId{4}, Tag{1}, "m1"), Result::Ok);
  session.sendAll();
  const std::string m1 = frame(0x21 & 0xF0, raw({1}) + u16(4) + "m1");
  EXPECT_EQ(session.server.receive(7), m1);
  session.server.closeConnection();
  EXPECT_EQ(session.group.next(session.member, 1),
            Events{"Reconnecting attempt=1 after: Disconnected closed by the server"});

  // 21 bytes of answers and the 10-byte heartbeat were read: the replay is to start there.
  EXPECT_EQ(session.nextOpening(), acknowledgedOpening(sessionKey, 31));
  // The server had taken both requests but not m1: m1 goes out again, before anything new.
  const std::string replayed = frame(0x20, raw({9}) + u16(4) + u16(5) + "hi");
  const std::string lobbyState = frame(0x00, raw({2, 3, 5}) + "lobby" + u16(4) + u16(2) + raw({1, 3}) + "ann" + u16(5) +
                                                 raw({0, 3}) + "bob");
  session.server.send(acknowledgedAnswer(2, 2, 15) + frame(0xD0, raw({1, 0, 0, 0}) + u64(40)) + replayed + lobbyState);
  Events log;
  const std::optional<Resumed> resumed = session.pollForResumed(log, 3);
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(log, (Events{"Resumed peer=2 name=\"ann\"", "ChannelMessage tcp low=0 tag=9 channel=4 sender=5 data=\"hi\"",
                         "ChannelState channel=4 \"lobby\" members=[2:\"ann\"* 5:\"bob\"]"}))
      << "the session is back with the answer; what the client missed follows, then the channels' state";
  EXPECT_TRUE(resumed->mayHaveMissed) << "the server's Missed said it dropped one message";
  session.sendAll();
  // The keep-alive goes out as the answer is read: what was read before it, the replay to come.
  EXPECT_EQ(session.server.receive(17), m1 + keepAlive(31));
  EXPECT_EQ(session.client.sendChannelMessage(ChannelId{4}, Tag{1}, "m2"), Result::Ok);
  session.sendAll();
  EXPECT_EQ(session.server.receive(7), frame(0x20, raw({1}) + u16(4) + "m2"));
}

TEST(ClientAcknowledged, AResumeWithNothingMissingSaysSoAndTheRestatementEndsAtALiveHeartbeat) {
  Acknowledged session;
  session.server.send(heartbeat(15));
  session.group.drain(session.member, 20ms);
  session.server.closeConnection();
  EXPECT_EQ(session.group.next(session.member, 1).size(), 1u);
  EXPECT_EQ(session.nextOpening(), acknowledgedOpening(sessionKey, 31));
  // No ChannelState comes (lobby is gone); a replayed heartbeat (taken 15, no more than the answer
  // said) does not end the restatement, a live one (the keep-alive sent since counted) does.
  session.server.send(acknowledgedAnswer(2, 2, 15) + heartbeat(15));
  Events log;
  const std::optional<Resumed> resumed = session.pollForResumed(log, 1);
  ASSERT_TRUE(resumed.has_value());
  EXPECT_FALSE(resumed->mayHaveMissed);
  EXPECT_EQ(session.client.state(), ClientState::Connected);
  EXPECT_NE(session.client.channel(ChannelId{4}), nullptr) << "still to be restated";
  session.server.send(heartbeat(25));
  session.pollForResumed(log, 2);
  EXPECT_EQ(log, (Events{"Resumed peer=2 name=\"ann\"", "ChannelClosed channel=4 \"lobby\""}));
}

TEST(ClientAcknowledged, PastTheBoundTheOldestSendsAreDroppedAndTheResumeSaysSomethingMayBeMissing) {
  Acknowledged session({.maxQueuedBytes = std::size_t{4} << 20});
  const std::string data(65000, 'd');
  for (int i = 0; i < 5; ++i) {  // 325 KB the server never acknowledges
    ASSERT_EQ(session.client.sendChannelMessage(ChannelId{4}, Tag{0}, data), Result::Ok);
    session.sendAll();
    EXPECT_EQ(session.server.receive(65007).size(), 65007u);
  }
  session.server.closeConnection();
  EXPECT_EQ(session.group.next(session.member, 1).size(), 1u);
  EXPECT_EQ(session.nextOpening(), acknowledgedOpening(sessionKey, 21));
  session.server.send(acknowledgedAnswer(2, 2, 15) + frame(0x00, raw({2, 3, 5}) + "lobby" + u16(4) + u16(2) + raw({1, 3}) + "ann") +
                      heartbeat(15));
  Events log;
  const std::optional<Resumed> resumed = session.pollForResumed(log, 2);
  ASSERT_TRUE(resumed.has_value());
  EXPECT_TRUE(resumed->mayHaveMissed) << "the first two messages were dropped from what the client keeps";
  session.sendAll();
  // The three newest messages go out again (the bound keeps 256 KiB: three of 65007 bytes).
  EXPECT_EQ(session.server.receive(3 * 65007, 2s).size(), 3u * 65007u);
}

TEST(ClientAcknowledged, FinishSaysGoodbyeBehindWhatIsQueuedAndTheServersClosingEndsItAsFinished) {
  Acknowledged session;
  ASSERT_EQ(session.client.sendChannelMessage(ChannelId{4}, Tag{1}, "m1"), Result::Ok);
  ASSERT_EQ(session.client.finish(), Result::Ok);
  session.sendAll();
  EXPECT_EQ(session.server.receive(10), frame(0x20, raw({1}) + u16(4) + "m1") + goodbye);
  EXPECT_TRUE(session.server.clientClosed()) << "then the sending side is shut";
  session.server.send(closing(9, "Goodbye"));
  session.server.closeConnection();
  EXPECT_EQ(session.group.next(session.member, 1), Events{"Disconnected finished"});
}

TEST(ClientAcknowledged, DisconnectSaysGoodbyeAndReadsTheConnectionToItsEnd) {
  Acknowledged session;
  session.client.disconnect();
  EXPECT_EQ(session.group.next(session.member, 1), Events{"Disconnected disconnected by the client"});
  EXPECT_EQ(session.server.receive(3), goodbye);
  EXPECT_TRUE(session.server.clientClosed());
  // What the server still sends (far more than the socket buffers hold) is read and dropped, so
  // that the close is a FIN and no reset: every byte is taken.
  bool sent = false;
  std::thread server([&] { sent = session.server.send(closing(9, "Goodbye") + std::string(8 << 20, 'x')); });
  for (int i = 0; i < 2000 && !sent; ++i) {
    session.client.poll();
    std::this_thread::sleep_for(1ms);
  }
  server.join();
  EXPECT_TRUE(sent);
  session.server.closeConnection();
  session.client.poll();

  // Under revision 3 there is no Goodbye: the close is at once, as ever.
  test::RawServer old;
  Client client(test::revision3());
  client.connect("127.0.0.1", old.port());
  ASSERT_TRUE(old.accept());
  old.send(test::accepted);
  for (int i = 0; i < 100 && client.state() != ClientState::Connected; ++i)
    client.poll(), std::this_thread::sleep_for(2ms);
  client.disconnect();
  EXPECT_EQ(old.receive(14 + 3, 300ms), test::handshakeBytes) << "the handshake, and no Goodbye";
}

}  // namespace
}  // namespace ostavin::client
