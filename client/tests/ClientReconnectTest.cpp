// Automatic reconnection against a stand-in server, on a clock the test moves by hand: a lost
// session taken back and restated, one started again as new, the attempts and their end, and
// what the game may do meanwhile.

#include <gtest/gtest.h>

#include "ostavin/Client.h"
#include "support/Bytes.h"
#include "support/ClientGroup.h"
#include "support/RawServer.h"

namespace ostavin::client {
namespace {

using namespace std::chrono_literals;
using test::answer4;
using test::closing;
using test::frame;
using test::ManualClock;
using test::noKey;
using test::opening4;
using test::raw;
using test::sessionKey;
using test::u16;
using Events = std::vector<std::string>;

// The server's restatement of the two channels, as it stands after the loss: bob joined lobby.
const std::string lobbyState = frame(0x00, raw({2, 3, 5}) + "lobby" + u16(4) + u16(0) + raw({1, 5}) + "alice" + u16(2) +
                                               raw({0, 3}) + "ann" + u16(5) + raw({0, 3}) + "bob");
// Used alone when lobby is gone, and together with lobbyState when both channels survive.
const std::string quizState = frame(0x00, raw({2, 3, 4}) + "quiz" + u16(7) + u16(2) + raw({1, 3}) + "ann");
// The event line logged for lobbyState. The asterisk follows the member who is the channel's
// master; `channelsOf` shows the same fact as master=0.
const std::string lobbyStateEvent = "ChannelState channel=4 \"lobby\" members=[0:\"alice\"* 2:\"ann\" 5:\"bob\"]";
const std::string quizStateEvent = "ChannelState channel=7 \"quiz\" members=[2:\"ann\"*]";
// The first event after any plain server close with reconnection on. It gives the attempt number
// and the Disconnected reason that caused it, in place of a bare Disconnected.
const std::string lostLink = "Reconnecting attempt=1 after: Disconnected closed by the server";

// Renders every roster as "name(id) master=N id:name ...", joined by " | ", for example "lobby(4)
// master=0 0:alice 2:ann | quiz(7) master=2 2:ann". An empty list becomes "none", so a cleared
// roster is plain in a failure message.
std::string channelsOf(const Client& client) {
  std::string text;
  for (const ChannelRoster& roster : client.channels()) {
    text += (text.empty() ? "" : " | ") + roster.name + "(" + std::to_string(number(roster.id)) +
            ") master=" + (roster.master ? std::to_string(number(*roster.master)) : "none");
    for (const RosterMember& member : roster.members)
      text += " " + std::to_string(number(member.peerId)) + ":" + member.name;
  }
  return text.empty() ? "none" : text;
}

// A client with automatic reconnection on the test's clock, admitted by a stand-in server under
// revision 4 as peer 2 with `sessionKey`, named ann, in lobby (channel 4, alice its master) and
// quiz (channel 7, which it created).
struct Resumable {
  // Declared before `group` and `member`, so the port exists before the client connects in the
  // constructor.
  test::RawServer server;
  test::ClientGroup group;
  // Initialised from `group.add` in the member list. `client` reads `member.client`, so
  // declaration order matters: `group`, then `member`, then `client`.
  test::LoggedClient& member;
  Client& client;

  explicit Resumable(ClientSettings settings = {})
      : member(group.add(withReconnection(settings))), client(member.client) {
    // The logged Disconnected events then carry the server's stated reason in parentheses, as the
    // reason-driven cases expect.
    member.serverReasons = true;
    // The name and both joins are made before the server has answered. They are held until the
    // answer and only then written.
    client.connect("127.0.0.1", server.port());
    client.setName("ann");
    client.joinChannel("lobby");
    client.joinChannel("quiz");
    // The first opening has no key, so a new session is asked for.
    EXPECT_EQ(nextOpening(), opening4());
    // The admission, the name confirmation and both channel confirmations go out in one write. The
    // client must split them into separate messages.
    server.send(answer4(1, 2) + frame(0x00, raw({1, 1, 3}) + "ann") +
                frame(0x00, raw({2, 1, 0, 5}) + "lobby" + u16(4) + u16(0) + raw({1, 5}) + "alice") +
                frame(0x00, raw({2, 1, 1, 4}) + "quiz" + u16(7)));
    // One event per message sent. They are consumed here so each test starts from an empty log.
    EXPECT_EQ(group.next(member, 4).size(), 4u);
    // Only now, after the answer, may the held requests leave.
    sendAll();
    // 23 is the combined length of the three request frames. Reading exactly that much leaves
    // nothing unread for later receives.
    EXPECT_EQ(server.receive(23),
              frame(0x00, raw({1}) + "ann") + frame(0x00, raw({2, 0}) + "lobby") + frame(0x00, raw({2, 0}) + "quiz"));
    // The baseline roster that reconnection cases compare against while the link is down.
    EXPECT_EQ(channelsOf(client), "lobby(4) master=0 0:alice 2:ann | quiz(7) master=2 2:ann");
  }

  static ClientSettings withReconnection(ClientSettings settings) {
    settings.reconnect = true;
    // With the test's clock, delays and time-outs fire exactly when the test advances time, never
    // by wall-clock drift.
    settings.clock = ManualClock::now;
    settings.acknowledged = false;  // the acknowledged form has its own tests
    return settings;
  }

  // Capped at 100 polls, so a client that always wants to write fails the test instead of hanging
  // it.
  void sendAll() {
    for (int i = 0; i < 100 && client.wantsToWrite(); ++i)
      group.pollOnce();
  }

  // The stand-in server takes the client's next connection and reads its opening.
  std::string nextOpening() {
    // A string rather than a failed assertion, so the caller's comparison shows "no connection"
    // next to the expected opening.
    if (!server.accept())
      return "no connection";
    sendAll();
    // 33 bytes is the opening's size with or without a key: the key fills the 16 bytes that are
    // zero for a new session.
    return server.receive(33);
  }

  // The clock moves on, and the client is polled for a moment.
  Events after(std::chrono::milliseconds time) {
    // Time moves first, so timers due at exactly `time` fire during the 20 ms of polling that
    // follows.
    ManualClock::advance(time);
    return group.drain(member, 20ms);
  }
};

// A plain server close after admission must lead to a resumed session: the client keeps its
// rosters while reconnecting, presents the key, and rebuilds the rosters from whatever the server
// restates. The stale roster is then replaced, not merged.
TEST(ClientReconnect, ALostLinkIsTakenBackWithTheKeyAndTheServerRestatesTheChannels) {
  struct Case {
    const char* name;
    std::string restated;  // what the server sends behind its "taken back" answer
    Events expected;       // after Reconnecting
    // Expected `channelsOf` output once the session is back.
    std::string channels;
    // Expected client name after resumption. The trailing underscore only avoids clashing with the
    // case's `name`.
    std::string name_;
  };
  // In the third case quiz was the last channel, so nothing marks the end of the restatement. The
  // client learns it is over only when the heartbeat arrives, and only then reports quiz closed
  // and Resumed. In the fourth case the rename the lost connection never confirmed is taken from
  // the restated rosters.
  const Case cases[] = {
      {"both channels are still there",
       lobbyState + quizState,
       {lobbyStateEvent, quizStateEvent, "Resumed peer=2 name=\"ann\""},
       "lobby(4) master=0 0:alice 2:ann 5:bob | quiz(7) master=2 2:ann",
       "ann"},
      {"lobby was destroyed meanwhile",
       quizState,
       {"ChannelClosed channel=4 \"lobby\"", quizStateEvent, "Resumed peer=2 name=\"ann\""},
       "quiz(7) master=2 2:ann",
       "ann"},
      {"quiz, the last, was destroyed: the next message says the restatement is over",
       lobbyState + raw({0xB0, 0}),
       {lobbyStateEvent, "ChannelClosed channel=7 \"quiz\"", "Resumed peer=2 name=\"ann\"", "Heartbeat"},
       "lobby(4) master=0 0:alice 2:ann 5:bob",
       "ann"},
      {"the master role moved and a rename went through that the lost connection never confirmed",
       frame(0x00, raw({2, 3, 5}) + "lobby" + u16(4) + u16(0) + raw({0, 5}) + "alice" + u16(2) + raw({1, 4}) + "anna") +
           frame(0x00, raw({2, 3, 4}) + "quiz" + u16(7) + u16(2) + raw({1, 4}) + "anna"),
       {"ChannelState channel=4 \"lobby\" members=[0:\"alice\" 2:\"anna\"*]",
        "MasterChanged channel=4 peer=2 name=\"anna\"", "ChannelState channel=7 \"quiz\" members=[2:\"anna\"*]", "Resumed peer=2 name=\"anna\""},
       "lobby(4) master=2 0:alice 2:anna | quiz(7) master=2 2:anna",
       "anna"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Resumable session;
    // Needed so the heartbeat that ends the third case's restatement shows in the log.
    session.member.logHeartbeats = true;
    // A plain close with no Closing: the case that takes the session back.
    session.server.closeConnection();
    EXPECT_EQ(session.group.next(session.member, 1), Events{lostLink});
    EXPECT_EQ(session.client.state(), ClientState::Reconnecting);
    EXPECT_EQ(channelsOf(session.client), "lobby(4) master=0 0:alice 2:ann | quiz(7) master=2 2:ann")
        << "kept while reconnecting";
    EXPECT_EQ(session.nextOpening(), opening4(sessionKey)) << "the attempt presents the key";

    // The answer that takes the session back, followed at once by the case's restatement.
    session.server.send(answer4(2, 2) + c.restated);
    EXPECT_EQ(session.group.next(session.member, c.expected.size()), c.expected);
    EXPECT_EQ(channelsOf(session.client), c.channels);
    EXPECT_EQ(session.client.name(), c.name_);
    EXPECT_EQ(session.client.state(), ClientState::Connected);
    EXPECT_EQ(session.client.peerId(), PeerId{2});
    // Lobby when it survived, quiz otherwise. Sending on it proves the restored roster is usable
    // on the new connection.
    const ChannelId kept = session.client.channels().front().id;
    ASSERT_EQ(session.client.sendChannelMessage(kept, Tag{1}, "back"), Result::Ok);
    session.sendAll();
    // The frame carries the kept channel's number, so the 9 bytes fit either channel.
    EXPECT_EQ(session.server.receive(9), frame(0x20, raw({1, number(kept), 0}) + "back"));
    // Channel 9 was never joined, so the rebuilt roster must not accept it.
    EXPECT_EQ(session.client.sendChannelMessage(ChannelId{9}, Tag{1}, "x"), Result::NotInChannel);
  }
}

// A UDP registration does not survive the loss. It is sent again with the same key, but only after
// Resumed, and with a fresh token.
TEST(ClientReconnect, UdpIsRegisteredAgainWithTheKeyOnceTheSessionIsBack) {
  Resumable session;
  ASSERT_EQ(session.client.registerUdp(), Result::Ok);
  const std::string first = session.server.receiveDatagram();
  // The first 19 bytes are the marker, the peer as u16 and the 16-byte key. The last 4 bytes are
  // the token.
  ASSERT_EQ(first.substr(0, 19), raw({0x70}) + u16(2) + sessionKey);
  // An echo whose first byte is 0xA0 and which otherwise repeats the registration is the reply the
  // client accepts.
  session.server.answerDatagram("\xA0" + first.substr(1));
  ASSERT_EQ(session.group.next(session.member, 1).size(), 1u);
  ASSERT_TRUE(session.client.udpRegistered());

  session.server.closeConnection();
  EXPECT_EQ(session.group.next(session.member, 1), Events{lostLink});
  // Registration is cleared as soon as the link is lost, not when the session returns.
  EXPECT_FALSE(session.client.udpRegistered());
  EXPECT_EQ(session.client.sendChannelDatagram(ChannelId{4}, Tag{0}, test::view("x")), Result::Reconnecting);
  EXPECT_EQ(session.nextOpening(), opening4(sessionKey));
  EXPECT_EQ(session.server.receiveDatagram(50ms), "") << "no registration before the session is back";
  session.server.send(answer4(2, 2) + lobbyState + quizState);
  // The last of the three events: two channel states, then Resumed.
  EXPECT_EQ(session.group.next(session.member, 3).back(), "Resumed peer=2 name=\"ann\"");

  const std::string again = session.server.receiveDatagram();
  // The same 23-byte layout as the first registration.
  ASSERT_EQ(again.size(), 23u);
  EXPECT_EQ(again.substr(0, 19), raw({0x70}) + u16(2) + sessionKey);
  EXPECT_NE(again.substr(19), first.substr(19)) << "a new token: late echoes of the old one are not taken";
  session.server.answerDatagram("\xA0" + again.substr(1));
  const Events registered = session.group.next(session.member, 1);
  ASSERT_EQ(registered.size(), 1u);
  // `rfind` at position 0 returning 0 means the event starts with this text. The token part
  // varies.
  EXPECT_EQ(registered[0].rfind("UdpRegistered peer=2", 0), 0u) << registered[0];
  EXPECT_EQ(session.client.sendChannelDatagram(ChannelId{4}, Tag{0}, test::view("x")), Result::Ok);
}

// When the server refuses the key, the client starts a new session immediately, with no delay and
// no attempt count. The game learns of it through SessionLost and must rejoin.
TEST(ClientReconnect, ASessionTheServerNoLongerKnowsIsStartedAgainAsNew) {
  Resumable session;
  session.server.closeConnection();
  EXPECT_EQ(session.group.next(session.member, 1), Events{lostLink});
  EXPECT_EQ(session.nextOpening(), opening4(sessionKey));
  // A refusal naming the session, then a Closing. The client must treat this as an answer rather
  // than a failed attempt.
  session.server.send(frame(0x00, raw({0, 0}) + "No such session") + closing(8, "No such session"));
  EXPECT_EQ(session.group.drain(session.member, 20ms), Events{}) << "no new attempt: the server answered";
  EXPECT_EQ(session.nextOpening(), opening4(noKey)) << "at once, without the key";
  // The third argument gives the new session its own 16-byte key.
  session.server.send(answer4(1, 9, std::string(16, 'k')));
  EXPECT_EQ(session.group.next(session.member, 2),
            (Events{"SessionLost no such session", "Connected peer=9 banner=\"b4\""}));
  EXPECT_EQ(session.client.state(), ClientState::Connected);
  EXPECT_EQ(session.client.peerId(), PeerId{9});
  // Nothing from the old session carries over: no name, no channels.
  EXPECT_EQ(session.client.name(), "");
  EXPECT_EQ(channelsOf(session.client), "none") << "the game joins again";
  EXPECT_EQ(session.client.setName("ann"), Result::Ok);
}

TEST(ClientReconnect, AttemptsComeOneDelayApartAndTheLastFailureEndsTheSession) {
  // Three attempts, each given 2 s to be answered, with 1 s between a timed-out attempt and the
  // next.
  Resumable session({.handshakeTimeout = 2000ms, .reconnectAttempts = 3, .reconnectDelay = 1000ms});
  session.server.closeConnection();
  EXPECT_EQ(session.group.next(session.member, 1), Events{lostLink});
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(session.nextOpening(), opening4(sessionKey));
    // 1999 ms is just short of the 2000 ms handshake time-out.
    EXPECT_EQ(session.after(1999ms), Events{}) << "the server does not answer";
    if (attempt == 3)
      break;
    // At exactly 2000 ms the attempt ends and the client closes its side, but nothing is logged
    // until the next attempt starts.
    EXPECT_EQ(session.after(1ms), Events{}) << "the attempt timed out; the next waits a delay";
    EXPECT_TRUE(session.server.clientClosed());
    // The full 1000 ms delay remains right after the time-out, and the state stays Reconnecting.
    EXPECT_EQ(session.client.timeUntilDue(), 1000ms);
    EXPECT_EQ(session.client.state(), ClientState::Reconnecting);
    // At 999 ms no attempt is made. The last 1 ms starts it and logs it with the previous failure
    // as the reason; attempt 1's time-out yields "attempt=2 ... handshake timed out".
    EXPECT_EQ(session.after(999ms), Events{});
    EXPECT_FALSE(session.server.accept(20ms));
    EXPECT_EQ(session.after(1ms), Events{"Reconnecting attempt=" + std::to_string(attempt + 1) +
                                         " after: Disconnected handshake timed out"});
  }
  // The third attempt's time-out is the last failure. The session ends: Idle, rosters cleared,
  // peer reset to 0.
  EXPECT_EQ(session.after(1ms), Events{"Disconnected handshake timed out"});
  EXPECT_EQ(session.client.state(), ClientState::Idle);
  EXPECT_EQ(channelsOf(session.client), "none");
  EXPECT_EQ(session.client.peerId(), PeerId{0});
  EXPECT_EQ(session.after(10s), Events{});
  EXPECT_FALSE(session.server.accept(20ms)) << "no fourth attempt";
}

// A server that is stopping may take a connection and close it unanswered, as one of revision 3
// does: while a revision-4 session is being taken back, that is a failed attempt.
TEST(ClientReconnect, AnAttemptClosedUnansweredIsAFailureNotASignOfRevision3) {
  Resumable session({.reconnectDelay = 1000ms});
  session.server.closeConnection();
  EXPECT_EQ(session.group.next(session.member, 1), Events{lostLink});
  EXPECT_EQ(session.nextOpening(), opening4(sessionKey));
  session.server.closeConnection();
  // Polling without moving the clock: the failed attempt logs nothing yet.
  EXPECT_EQ(session.after(0ms), Events{});
  EXPECT_FALSE(session.server.accept(20ms)) << "no connection at once";
  // The retry waits the full delay, and the close becomes its reason.
  EXPECT_EQ(session.after(1000ms), Events{"Reconnecting attempt=2 after: Disconnected closed by the server"});
  EXPECT_EQ(session.nextOpening(), opening4(sessionKey)) << "revision 4 still, with the key";
  // Unlike a first connect, this close does not cause a fall-back, because the server already
  // spoke revision 4.
  EXPECT_EQ(session.client.revision(), Revision::Four);
}

// What the server said as it closed decides: take the session back, start a new one, or stop.
TEST(ClientReconnect, TheServersReasonDecidesBetweenTakingBackStartingAgainAndStopping) {
  // The three outcomes a loss can lead to.
  enum class Then { TakeBack, StartAgain, Stop };
  struct Case {
    const char* name;
    std::string closing;  // empty: the server closes without a word
    bool reset;           // closes with a reset
    bool silent;          // says nothing and keeps the connection: the client's time-out
    Then then;
    std::string lost;         // what the client reports of the lost connection
    std::string sessionLost;  // with Then::StartAgain
  };
  // In these cases timed out, a reset and silence are taken back; slow receiver and shutting down
  // start again without the key; taken over, message too large and protocol error stop. A Stop
  // outcome is reported as a plain Disconnected, with no attempt number.
  const Case cases[] = {
      {"timed out: the session waits to be taken back", closing(1, "Timed out"), false, false, Then::TakeBack,
       "Reconnecting attempt=1 after: Disconnected closed by the server (server: timed out \"Timed out\")", ""},
      {"a reset", "", true, false, Then::TakeBack, "Reconnecting attempt=1 after: Disconnected closed by the server",
       ""},
      {"silence", "", false, true, Then::TakeBack, "Reconnecting attempt=1 after: Disconnected server silent", ""},
      {"slow receiver: not graced", closing(3, "Slow receiver"), false, false, Then::StartAgain,
       "Reconnecting attempt=1 after: Disconnected closed by the server (server: slow receiver \"Slow receiver\")",
       "SessionLost slow receiver"},
      {"shutting down", closing(7, "Shutting down"), false, false, Then::StartAgain,
       "Reconnecting attempt=1 after: Disconnected closed by the server (server: shutting down \"Shutting down\")",
       "SessionLost shutting down"},
      {"taken over: another holds the key", closing(6, "Taken over"), false, false, Then::Stop,
       "Disconnected closed by the server (server: taken over \"Taken over\")", ""},
      {"message too large", closing(4, "Message too large"), false, false, Then::Stop,
       "Disconnected closed by the server (server: message too large \"Message too large\")", ""},
      {"protocol error", closing(5, "Protocol error"), false, false, Then::Stop,
       "Disconnected closed by the server (server: protocol error \"Protocol error\")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Resumable session;
    if (c.silent) {
      // 9999 ms of silence is not yet a loss.
      EXPECT_EQ(session.after(9999ms), Events{});
      ManualClock::advance(1ms);  // the default 10 s without a byte
    } else {
      session.server.send(c.closing);
      // A reset here takes the session back exactly as a FIN does.
      c.reset ? session.server.resetConnection() : session.server.closeConnection();
    }
    EXPECT_EQ(session.group.next(session.member, 1), Events{c.lost});
    // After a stop the client makes no further connection and is Idle at once.
    if (c.then == Then::Stop) {
      EXPECT_EQ(session.client.state(), ClientState::Idle);
      EXPECT_FALSE(session.server.accept(50ms));
      continue;
    }
    // Only the opening shows which path the client chose: with or without the key.
    const std::string opening = session.nextOpening();
    if (c.then == Then::TakeBack) {
      EXPECT_EQ(opening, opening4(sessionKey));
      session.server.send(answer4(2, 2) + lobbyState + quizState);
      EXPECT_EQ(session.group.next(session.member, 3).back(), "Resumed peer=2 name=\"ann\"");
    } else {
      EXPECT_EQ(opening, opening4(noKey)) << "the session is gone: no point presenting its key";
      // A fresh admission as peer 3, a different peer from the lost session.
      session.server.send(answer4(1, 3));
      // SessionLost carries the server's reason for the lost session, followed by the new
      // admission.
      EXPECT_EQ(session.group.next(session.member, 2), (Events{c.sessionLost, "Connected peer=3 banner=\"b4\""}));
    }
  }
}

// Every request answers Reconnecting, in both reconnection phases. Either way of stopping ends the
// session at once, and no further attempt is made.
TEST(ClientReconnect, WhileReconnectingSendsAreRefusedAndTheGameMayStop) {
  struct Case {
    const char* name;
    bool betweenAttempts;  // the first attempt has failed, the next one waits
    // A plain function pointer: the case lambdas capture nothing, so they convert to it.
    void (*stop)(Client&);
    std::string end;
  };
  const Case cases[] = {
      {"disconnect during an attempt", false, [](Client& c) { c.disconnect(); },
       "Disconnected disconnected by the client"},
      {"finish during an attempt", false, [](Client& c) { c.finish(); }, "Disconnected finished"},
      {"disconnect between attempts", true, [](Client& c) { c.disconnect(); },
       "Disconnected disconnected by the client"},
      {"finish between attempts", true, [](Client& c) { c.finish(); }, "Disconnected finished"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A 2000 ms time-out, so `after(2000ms)` ends the first attempt and leaves the client between
    // attempts.
    Resumable session({.handshakeTimeout = 2000ms});
    Client& client = session.client;
    session.server.closeConnection();
    EXPECT_EQ(session.group.next(session.member, 1), Events{lostLink});
    EXPECT_EQ(session.nextOpening(), opening4(sessionKey));
    if (c.betweenAttempts) {
      EXPECT_EQ(session.after(2000ms), Events{});
      // Between attempts the client holds no socket.
      EXPECT_EQ(client.tcpDescriptor(), -1);
    }
    // Every request below is refused, so nothing is queued for the new connection.
    EXPECT_EQ(client.setName("x"), Result::Reconnecting);
    EXPECT_EQ(client.joinChannel("x"), Result::Reconnecting);
    EXPECT_EQ(client.leaveChannel(ChannelId{4}), Result::Reconnecting);
    EXPECT_EQ(client.requestChannelList(), Result::Reconnecting);
    EXPECT_EQ(client.sendChannelMessage(ChannelId{4}, Tag{0}, "x"), Result::Reconnecting);
    EXPECT_EQ(client.sendPeerMessage(ChannelId{4}, PeerId{0}, Tag{0}, "x"), Result::Reconnecting);
    EXPECT_EQ(client.sendKeepAlive(), Result::Reconnecting);
    EXPECT_EQ(client.registerUdp(), Result::Reconnecting);
    EXPECT_EQ(client.sendChannelDatagram(ChannelId{4}, Tag{0}, test::view("x")), Result::Reconnecting);
    // A connect is refused while reconnecting, because the reconnection still counts as a
    // connection.
    EXPECT_EQ(client.connect("127.0.0.1", session.server.port()), Result::AlreadyConnected);
    EXPECT_EQ(client.peerId(), PeerId{2}) << "the session's until it is taken back or lost";

    // Stopping ends the session, rosters included, with no further attempt.
    c.stop(client);
    EXPECT_EQ(session.group.next(session.member, 1), Events{c.end});
    EXPECT_EQ(client.state(), ClientState::Idle);
    EXPECT_EQ(channelsOf(client), "none");
    EXPECT_EQ(session.after(10s), Events{});
    EXPECT_FALSE(session.server.accept(20ms)) << "no attempt after the game stopped";
  }
}

// A connection that timed out before any answer was never admitted, so reconnection does not start
// even with `reconnect` set.
TEST(ClientReconnect, OnlyAConnectionTheServerAdmittedIsMadeAgain) {
  test::RawServer server;
  test::ClientGroup group;
  test::LoggedClient& member = group.add(test::shortConnect({.handshakeTimeout = 2000ms, .reconnect = true, .clock = ManualClock::now}));
  ASSERT_EQ(member.client.connect("127.0.0.1", server.port()), Result::Ok);
  ASSERT_TRUE(server.accept());
  for (int i = 0; i < 100 && member.client.wantsToWrite(); ++i)
    group.pollOnce();
  // This reaches the 2000 ms handshake time-out exactly.
  ManualClock::advance(2000ms);
  EXPECT_EQ(group.next(member, 1), Events{"Disconnected handshake timed out"});
  // No second connection follows the failed first connect.
  EXPECT_FALSE(server.accept(50ms));
}

// A server of revision 3 keeps no sessions: a lost connection is made again as a new one, in
// revision 3 from the start.
TEST(ClientReconnect, AgainstARevision3ServerALostConnectionStartsANewSession) {
  test::RawServer server;
  test::ClientGroup group;
  test::LoggedClient& member = group.add(test::shortConnect({.reconnect = true, .clock = ManualClock::now}));
  Client& client = member.client;
  // Bounded at 100 polls, so a stuck client fails rather than hangs.
  const auto sendAll = [&] {
    for (int i = 0; i < 100 && client.wantsToWrite(); ++i)
      group.pollOnce();
  };
  ASSERT_EQ(client.connect("127.0.0.1", server.port()), Result::Ok);
  ASSERT_TRUE(server.accept());
  sendAll();
  // The revision-4 opening is closed unanswered: the sign of a revision-3 server.
  ASSERT_EQ(server.receive(33), opening4());
  server.closeConnection();
  // A few polls let the client see the close and connect again on its own.
  for (int i = 0; i < 20; ++i)
    group.pollOnce();
  ASSERT_TRUE(server.accept());
  sendAll();
  // 14 bytes: the revision-3 handshake alone, with nothing held behind it.
  EXPECT_EQ(server.receive(14), test::handshakeBytes);
  server.send(test::accepted);
  EXPECT_EQ(group.next(member, 1), Events{"Connected peer=2 banner=\"banner!\""});

  server.closeConnection();
  // A revision-3 session also reconnects, reported as attempt 1.
  EXPECT_EQ(group.next(member, 1), Events{lostLink});
  ASSERT_TRUE(server.accept());
  sendAll();
  EXPECT_EQ(server.receive(14), test::handshakeBytes) << "revision 3 at once: known for this server";
  // An admission as peer 6 with an empty banner, as the event shows.
  server.send(raw({0x00, 4, 0, 1, 6, 0}));
  // "none": a revision-3 session has no reason to report for the loss.
  EXPECT_EQ(group.next(member, 2), (Events{"SessionLost none", "Connected peer=6 banner=\"\""}));
}

}  // namespace
}  // namespace ostavin::client
