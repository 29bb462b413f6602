// The client against a stand-in server that sends chosen bytes: what the client writes, and
// how it reads split, flooding and hostile streams.

#include <gtest/gtest.h>

#include <variant>

#include "ostavin/Client.h"
#include "support/Bytes.h"
#include "support/ClientGroup.h"
#include "support/RawServer.h"

namespace ostavin::client {
namespace {

using namespace std::chrono_literals;
using test::raw;
using test::u16;
using test::view;
using Events = std::vector<std::string>;

using test::accepted;
using test::handshakeBytes;

// A client connected to a RawServer, the handshake already read by the server.
struct Session {
  // Members are initialized in declaration order: group exists before member is taken from it, and
  // client then binds to member.client, so reordering these fields breaks construction.
  test::RawServer server;
  test::ClientGroup group;
  test::LoggedClient& member;
  Client& client = member.client;

  // Connects, accepts, polls until the handshake has left the client's queue (at most 100 polls)
  // and reads it on the server, so a test's later receive calls see only the bytes that test makes
  // the client send.
  explicit Session(ClientSettings settings = {}) : member(group.add(test::revision3(settings))) {
    client.connect("127.0.0.1", server.port());
    EXPECT_TRUE(server.accept());
    for (int i = 0; i < 100 && client.queuedBytes() > 0; ++i)
      group.pollOnce();
    EXPECT_EQ(server.receive(handshakeBytes.size()), handshakeBytes);
  }

  // Sends the shared acceptance and returns the one event it produces.
  Events admitted() {
    server.send(accepted);
    return group.next(member, 1);
  }

  // The server's answers to joins that created these channels: sends to them are allowed.
  void inChannels(std::initializer_list<unsigned> channels) {
    // One answer per ID reporting a created channel named "c"; the client then counts itself a
    // member, so sends to that ID are not refused with NotInChannel.
    for (const unsigned channel : channels)
      server.send(test::frame(0x00, raw({2, 1, 1, 1, 'c'}) + u16(channel)));
    // Each answer yields one event; a shortfall means some answer was not read as a join.
    EXPECT_EQ(group.next(member, channels.size()).size(), channels.size());
  }
};

// Each case makes one request, flushes it and compares the exact bytes the server reads; receive
// takes only the expected length, so a frame that is too long would show up as a mismatch in the
// next case.
TEST(ClientStream, RequestsAndMessagesGoOutAsFramedBytes) {
  struct Case {
    const char* name;
    // A plain function pointer: the lambdas capture nothing and convert to it.
    Result (*send)(Client&);
    std::string bytes;
  };
  const Case cases[] = {
      {"set name", [](Client& c) { return c.setName("alice"); }, raw({0x00, 6, 1}) + "alice"},
      {"create hidden, closed on leave",
       [](Client& c) {
         return c.joinChannel("lobby", {true, true});
       },
       raw({0x00, 7, 2, 3}) + "lobby"},
      {"join, no flags", [](Client& c) { return c.joinChannel("x"); }, raw({0x00, 3, 2, 0}) + "x"},
      {"leave channel 258", [](Client& c) { return c.leaveChannel(ChannelId{258}); }, raw({0x00, 3, 3, 2, 1})},
      {"channel list", [](Client& c) { return c.requestChannelList(); }, raw({0x00, 1, 4})},
      {"channel message, low bits 0xA", [](Client& c) { return c.sendChannelMessage(ChannelId{3}, Tag{7}, "hi", 0xA); },
       raw({0x2A, 5, 7, 3, 0}) + "hi"},
      {"peer message, empty", [](Client& c) { return c.sendPeerMessage(ChannelId{3}, PeerId{9}, Tag{7}, ""); },
       raw({0x30, 5, 7, 3, 0, 9, 0})},
      {"keep-alive", [](Client& c) { return c.sendKeepAlive(); }, raw({0x90, 0})},
      {"300 data bytes take the 16-bit size",
       [](Client& c) { return c.sendChannelMessage(ChannelId{1}, Tag{0}, std::string(300, 'd')); },
       raw({0x20, 254, 0x2F, 0x01, 0, 1, 0}) + std::string(300, 'd')},
      {"any message", [](Client& c) { return c.sendMessage(0x41, view("?")); }, raw({0x41, 1}) + "?"},
  };
  Session session;
  ASSERT_EQ(session.admitted(), Events{"Connected peer=2 banner=\"banner!\""});
  // Channels 1, 3 and 258 are the ones the cases send to or leave; 258 is 1×256 + 2 and goes out
  // low byte first, as 2 then 1.
  session.inChannels({1, 3, 258});
  for (const Case& c : cases) {
    ASSERT_EQ(c.send(session.client), Result::Ok) << c.name;
    // flush writes the queued frame now rather than at the next poll.
    session.client.flush();
    EXPECT_EQ(session.server.receive(c.bytes.size()), c.bytes) << c.name;
  }
}

// Checks refusals in order of the state they need: nothing for an idle client, then channel
// membership, frame and queue size, UDP registration, an already open connection, and finally
// finishing.
TEST(ClientStream, EachRefusedSendSaysWhy) {
  Client idle;
  EXPECT_EQ(idle.setName("x"), Result::NotConnected);
  EXPECT_EQ(idle.sendChannelMessage(ChannelId{0}, Tag{0}, "x"), Result::NotConnected);
  EXPECT_EQ(idle.finish(), Result::NotConnected);
  // The name cannot resolve, so connect fails at once instead of reporting later through an event.
  EXPECT_EQ(idle.connect("no such host.invalid", 1), Result::UnknownHost);

  // The queue holds 65550 bytes: one full 65536-byte frame plus 14.
  Session session({.maxQueuedBytes = 65536 + 14});
  session.admitted();
  EXPECT_EQ(session.client.sendChannelMessage(ChannelId{0}, Tag{0}, "x"), Result::NotInChannel);
  EXPECT_EQ(session.client.leaveChannel(ChannelId{0}), Result::NotInChannel);
  session.inChannels({0});
  // 3 + 65529 payload bytes with the 4-byte header frame to 65536, the server's buffer size;
  // the peer message's 5-byte head leaves 65527.
  EXPECT_EQ(session.client.sendChannelMessage(ChannelId{0}, Tag{0}, std::string(65529, 'x')), Result::Ok);
  // The whole frame is still queued, since nothing has been flushed yet.
  EXPECT_EQ(session.client.queuedBytes(), 65536u);
  // One payload byte more would make a 65537-byte frame, past the 65536 limit, so it is refused as
  // TooLarge.
  EXPECT_EQ(session.client.sendChannelMessage(ChannelId{0}, Tag{0}, std::string(65530, 'x')), Result::TooLarge);
  EXPECT_EQ(session.client.sendPeerMessage(ChannelId{0}, PeerId{1}, Tag{0}, std::string(65528, 'x')), Result::TooLarge);
  EXPECT_EQ(session.client.setName(std::string(65535, 'n')), Result::TooLarge);
  EXPECT_EQ(session.client.sendPeerMessage(ChannelId{0}, PeerId{1}, Tag{0}, std::string(8, 'x')), Result::QueueFull)
      << "14 bytes left in the queue, 15 needed";
  EXPECT_EQ(session.client.sendKeepAlive(), Result::Ok) << "2 bytes still fit";
  // 65536 + 2 = 65538, still within the 65550 limit.
  EXPECT_EQ(session.client.queuedBytes(), 65538u);
  // No registerUdp has succeeded, so datagrams are refused even in a joined channel.
  EXPECT_EQ(session.client.sendChannelDatagram(ChannelId{0}, Tag{0}, view("x")), Result::UdpNotRegistered);
  EXPECT_EQ(session.client.connect("127.0.0.1", session.server.port()), Result::AlreadyConnected);
  // After finish, new requests get Finishing instead of being queued.
  EXPECT_EQ(session.client.finish(), Result::Ok);
  EXPECT_EQ(session.client.setName("late"), Result::Finishing);
}

// The stream is fed in chunks of 1, 2, 3, 5 and 7 bytes with a poll after each, so the client sees
// headers and payloads cut at many offsets and must hold partial frames until they complete.
TEST(ClientStream, MessagesSplitAtAnyByteAreReadWhole) {
  // Acceptance, a member update, a heartbeat, a channel message written with the 16-bit size form,
  // and a member leaving: five messages.
  const std::string stream = accepted + raw({0x90, 5}) + u16(1) + u16(4) + raw({0}) + raw({0xB0, 0}) +
                             raw({0x21, 254, 7, 0, 9}) + u16(1) + u16(4) + "hi" + raw({0x90, 4}) + u16(1) + u16(4);
  for (const std::size_t chunk : {1, 2, 3, 5, 7}) {
    Session fresh;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      fresh.server.send(stream.substr(at, chunk));
      fresh.group.pollOnce();
    }
    // Only four events come back, because the heartbeat is counted by the logged client rather
    // than logged as a line.
    EXPECT_EQ(fresh.group.next(fresh.member, 4), (Events{
                                                     "Connected peer=2 banner=\"banner!\"",
                                                     "MemberUpdate channel=1 peer=4 master=0 name=\"\"",
                                                     "ChannelMessage tcp low=1 tag=9 channel=1 sender=4 data=\"hi\"",
                                                     "MemberLeft channel=1 peer=4",
                                                 }))
        << "chunks of " << chunk;
    EXPECT_EQ(fresh.member.heartbeats, 1);
  }
}

// Each case gets a fresh session; close makes the server hang up after sending. The 50 ms drain
// then shows that nothing follows the expected events, in particular no second Disconnected.
TEST(ClientStream, BrokenOrHostileServersEndTheConnectionCleanly) {
  struct Case {
    const char* name;
    std::string bytes;
    bool close;
    Events expected;
  };
  // The last case ends with no Disconnected: a repeated handshake answer is passed on as
  // UnknownMessage and the connection stays open.
  const Case cases[] = {
      {"size past any buffer",
       accepted + raw({0x20, 255, 0xFF, 0xFF, 0xFF, 0xFF}),
       false,
       {"Connected peer=2 banner=\"banner!\"", "Disconnected protocol error"}},
      {"size just past the receive buffer",
       accepted + raw({0x20, 255, 0xFB, 0xFF, 0x01, 0}),
       false,
       {"Connected peer=2 banner=\"banner!\"", "Disconnected protocol error"}},
      {"no answer to the handshake first", raw({0xB0, 0}), false, {"Disconnected protocol error"}},
      {"unknown type before the answer", raw({0x41, 0}), false, {"Disconnected protocol error"}},
      {"server full",
       raw({0x00, 16, 0, 0}) + "Server is full",
       true,
       {"ConnectRefused \"Server is full\"", "Disconnected refused by the server"}},
      {"closed in the middle of a message",
       accepted + raw({0x20, 10, 1, 2}),
       true,
       {"Connected peer=2 banner=\"banner!\"", "Disconnected closed by the server"}},
      {"a second answer to the handshake",
       accepted + accepted,
       false,
       {"Connected peer=2 banner=\"banner!\"", "UnknownMessage tcp type=00 payload=\"\\x00\\x01\\x02\\x00banner!\""}},
  };
  for (const Case& c : cases) {
    Session session;
    session.server.send(c.bytes);
    if (c.close)
      session.server.closeConnection();
    EXPECT_EQ(session.group.next(session.member, c.expected.size()), c.expected) << c.name;
    EXPECT_EQ(session.group.drain(session.member, 50ms), Events{}) << c.name;
  }
}

// Polls the client directly instead of through the group and counts Heartbeat events itself;
// MemberLeft, sent last, marks the end of the stream.
TEST(ClientStream, AFloodOfSmallMessagesIsDeliveredOverSeveralPolls) {
  Session session;
  constexpr int flood = 5000;
  std::string bytes = accepted;
  for (int i = 0; i < flood; ++i)
    bytes += raw({0xB0, 0});
  bytes += raw({0x90, 4}) + u16(1) + u16(4);
  session.server.send(bytes);

  int heartbeats = 0;
  std::size_t largestPoll = 0;
  bool last = false;
  // With no sleep between passes, 2000 caps the number of poll calls rather than the time spent.
  for (int pass = 0; pass < 2000 && !last; ++pass) {
    const auto events = session.client.poll();
    largestPoll = std::max(largestPoll, events.size());
    for (const Event& event : events) {
      heartbeats += std::holds_alternative<Heartbeat>(event) ? 1 : 0;
      last = last || std::holds_alternative<MemberLeft>(event);
    }
  }
  EXPECT_TRUE(last);
  EXPECT_EQ(heartbeats, flood);
  // 5000 heartbeats cannot come out in one poll, so some poll is cut at the cap, and no poll goes
  // past it.
  EXPECT_EQ(largestPoll, Client::maxEventsPerPoll);
}

// With nothing listening for UDP, three attempts 20 ms apart go unanswered and the client gives up
// with UdpUnavailable, and datagram sends stay refused.
TEST(ClientStream, UdpWithoutAnAnswerIsGivenUpAfterTheLastAttempt) {
  Session session({.udpRetryInterval = 20ms, .udpAttempts = 3});
  EXPECT_EQ(session.client.registerUdp(), Result::NotConnected) << "needs the peer ID of an admitted client";
  session.admitted();
  ASSERT_EQ(session.client.registerUdp(), Result::Ok);
  EXPECT_EQ(session.group.next(session.member, 1), Events{"UdpUnavailable"});  // nothing listens for UDP here
  EXPECT_FALSE(session.client.udpRegistered());
  EXPECT_EQ(session.client.sendChannelDatagram(ChannelId{0}, Tag{0}, view("x")), Result::UdpNotRegistered);
}

TEST(ClientStream, AClosedPortIsReportedAsARefusedConnection) {
  std::uint16_t closedPort = 0;
  {
    // The RawServer is destroyed at the end of this block, leaving its port number with no
    // listener.
    test::RawServer gone;
    closedPort = gone.port();
  }
  test::ClientGroup group;
  test::LoggedClient& member = group.add();
  // connect only starts the attempt, so it returns Ok; the refusal comes later as the one
  // Disconnected event.
  ASSERT_EQ(member.client.connect("127.0.0.1", closedPort), Result::Ok);
  EXPECT_EQ(group.next(member, 1), Events{"Disconnected connection refused"});
  EXPECT_EQ(member.client.state(), ClientState::Idle);
}

// finish refuses new requests but still sends what is queued and closes the client's side; the
// session ends only when the server closes its own.
TEST(ClientStream, FinishSendsWhatIsQueuedAndEndsWhenTheServerCloses) {
  Session session;
  session.admitted();
  ASSERT_EQ(session.client.setName("last words"), Result::Ok);
  ASSERT_EQ(session.client.finish(), Result::Ok);
  EXPECT_EQ(session.client.setName("too late"), Result::Finishing);
  EXPECT_EQ(session.client.state(), ClientState::Finishing);
  session.group.pollOnce();
  // 13 bytes: the three-byte frame and request head plus the ten bytes of "last words".
  EXPECT_EQ(session.server.receive(13), raw({0x00, 11, 1}) + "last words");
  EXPECT_TRUE(session.server.clientClosed());
  // A heartbeat sent before the server closes must still be read after finish.
  session.server.send(raw({0xB0, 0}));
  session.server.closeConnection();
  EXPECT_EQ(session.group.next(session.member, 1), Events{"Disconnected finished"});
  EXPECT_EQ(session.member.heartbeats, 1) << "messages before the close still arrive";
}

}  // namespace
}  // namespace ostavin::client
