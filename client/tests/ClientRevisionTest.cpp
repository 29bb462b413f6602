// Revision 4 against a stand-in server that plays its bytes: the opening the client sends, the
// fall-back to revision 3, the server's reason before a close, and the key in UDP registrations.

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
using test::opening4;
using test::raw;
using test::sessionKey;
using test::u16;
using Events = std::vector<std::string>;

// Polls until the client has sent everything it may send (bounded).
void sendAll(test::ClientGroup& group, Client& client) {
  // Capped at 100 polls, so a client that never stops writing fails the test instead of hanging.
  for (int i = 0; i < 100 && client.wantsToWrite(); ++i)
    group.pollOnce();
}

// A revision-4 opening asks for a new session. Requests made before the answer are held and go out
// only after it.
TEST(ClientRevision4, TheOpeningIsTheHandshakeAndAConnectRequestAndRequestsWaitForTheAnswer) {
  test::RawServer server;
  test::ClientGroup group;
  test::LoggedClient& member = group.add(test::shortConnect());
  Client& client = member.client;
  ASSERT_EQ(client.connect("127.0.0.1", server.port()), Result::Ok);
  // Made before admission, so this request must wait for the answer.
  ASSERT_EQ(client.setName("ann"), Result::Ok);
  ASSERT_TRUE(server.accept());
  sendAll(group, client);
  EXPECT_EQ(server.receive(64, 100ms), opening4())
      << "00 00 0B 00 \"revision 4\", then 00 11 00 and 16 zero bytes: a new session; the name waits";
  // The size that other tests read with `receive(33)`.
  EXPECT_EQ(opening4().size(), 33u);
  EXPECT_FALSE(client.wantsToWrite()) << "a held request is nothing to write yet";

  server.send(answer4(1, 2));
  EXPECT_EQ(group.next(member, 1), Events{"Connected peer=2 banner=\"b4\""});
  // The answer itself sets the revision to Four.
  EXPECT_EQ(client.revision(), Revision::Four);
  sendAll(group, client);
  const std::string name = frame(0x00, raw({1}) + "ann");
  EXPECT_EQ(server.receive(name.size()), name) << "the answer lets the requests out";
}

// A server that speaks only revision 3 closes a revision-4 opening without a word, with a FIN or,
// when our bytes are unread, a reset. The client connects again at once with revision 3, sends
// the requests made meanwhile, and keeps to revision 3 for that server.
TEST(ClientRevision4, ARevision3ServerIsMetWithRevision3AndTheRequestsGoOutOnTheNewConnection) {
  // A FIN and a reset both mean fall-back here, so the test runs once for each.
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    test::RawServer server;
    test::ClientGroup group;
    test::LoggedClient& member = group.add(test::shortConnect());
    Client& client = member.client;
    ASSERT_EQ(client.connect("127.0.0.1", server.port()), Result::Ok);
    ASSERT_EQ(client.setName("ann"), Result::Ok);
    ASSERT_EQ(client.joinChannel("lobby"), Result::Ok);
    ASSERT_TRUE(server.accept());
    sendAll(group, client);
    ASSERT_EQ(server.receive(33), opening4());
    reset ? server.resetConnection() : server.closeConnection();

    // The client reconnects without any clock movement, within these polls.
    for (int i = 0; i < 20; ++i)
      group.pollOnce();
    ASSERT_TRUE(server.accept()) << "a second connection";
    sendAll(group, client);
    // The requests held on the first connection go out right behind the revision-3 handshake.
    EXPECT_EQ(server.receive(64, 100ms),
              test::handshakeBytes + frame(0x00, raw({1}) + "ann") + frame(0x00, raw({2, 0}) + "lobby"));
    server.send(test::accepted);
    EXPECT_EQ(group.next(member, 1), Events{"Connected peer=2 banner=\"banner!\""}) << "no event for the fall-back";
    // The fall-back is recorded as the client's revision.
    EXPECT_EQ(client.revision(), Revision::Three);

    // After a deliberate disconnect the client still remembers that this server speaks revision 3.
    client.disconnect();
    EXPECT_EQ(group.next(member, 1), Events{"Disconnected disconnected by the client"});
    ASSERT_EQ(client.connect("127.0.0.1", server.port()), Result::Ok);
    ASSERT_TRUE(server.accept());
    sendAll(group, client);
    EXPECT_EQ(server.receive(64, 100ms), test::handshakeBytes) << "revision 3 straight away for this server";

    // A new server on another port. The remembered revision belongs to the first server only.
    test::RawServer other;
    client.disconnect();
    ASSERT_EQ(client.connect("127.0.0.1", other.port()), Result::Ok);
    ASSERT_TRUE(other.accept());
    sendAll(group, client);
    EXPECT_EQ(other.receive(33), opening4()) << "another server is asked for revision 4 again";
  }
}

// A forced revision 3 sends the name straight behind the handshake, without waiting for an answer.
TEST(ClientRevision4, AForcedRevision3NeverTriesRevision4) {
  test::RawServer server;
  test::ClientGroup group;
  test::LoggedClient& member = group.add(test::revision3());
  ASSERT_EQ(member.client.connect("127.0.0.1", server.port()), Result::Ok);
  ASSERT_EQ(member.client.setName("ann"), Result::Ok);
  ASSERT_TRUE(server.accept());
  sendAll(group, member.client);
  // Handshake and request arrive together, proving the client did not hold the name for an answer.
  EXPECT_EQ(server.receive(64, 100ms), test::handshakeBytes + frame(0x00, raw({1}) + "ann"));
}

// Every close of a revision-4 connection comes with the server's reason, which Disconnected
// carries; messages before it are reported first, and the Closing itself ends the connection.
TEST(ClientRevision4, TheServersClosingBecomesTheReasonOfDisconnected) {
  // A message relayed before the Closing. It must be reported before Disconnected.
  const std::string relayed = frame(0x21, raw({7, 4, 0, 5, 0}) + "hi");
  const std::string relayedEvent = "ChannelMessage tcp low=1 tag=7 channel=4 sender=5 data=\"hi\"";
  const std::string admitted = "Connected peer=2 banner=\"b4\"";
  struct Case {
    const char* name;
    std::string bytes;  // after the handshake
    bool close;         // the stand-in server closes behind them
    Events expected;
  };
  // Code 42 is unknown to the client but its text is still shown. A refusal is logged as
  // ConnectRefused, then Disconnected with "refused". A Closing before any answer proves a
  // revision-4 server, so the client does not fall back. Bytes after a Closing are ignored even
  // while the connection stays open.
  const Case cases[] = {
      {"timed out",
       answer4(1, 2) + relayed + closing(1, "Timed out"),
       true,
       {admitted, relayedEvent, "Disconnected closed by the server (server: timed out \"Timed out\")"}},
      {"slow receiver, the connection left open",
       answer4(1, 2) + closing(3, "Slow receiver"),
       false,
       {admitted, "Disconnected closed by the server (server: slow receiver \"Slow receiver\")"}},
      {"message too large",
       answer4(1, 2) + closing(4, "Message too large"),
       true,
       {admitted, "Disconnected closed by the server (server: message too large \"Message too large\")"}},
      {"taken over",
       answer4(1, 2) + closing(6, "Taken over"),
       true,
       {admitted, "Disconnected closed by the server (server: taken over \"Taken over\")"}},
      {"shutting down",
       answer4(1, 2) + closing(7, "Shutting down"),
       true,
       {admitted, "Disconnected closed by the server (server: shutting down \"Shutting down\")"}},
      {"a reason a later server adds",
       answer4(1, 2) + closing(42, "Moved"),
       true,
       {admitted, "Disconnected closed by the server (server: unknown \"Moved\")"}},
      {"no reason: a plain close", answer4(1, 2), true, {admitted, "Disconnected closed by the server"}},
      {"refused: server full",
       frame(0x00, raw({0, 0}) + "Server is full") + closing(2, "Server is full"),
       true,
       {"ConnectRefused \"Server is full\"",
        "Disconnected refused by the server (server: server full \"Server is full\")"}},
      {"refused, closed without a reason",
       frame(0x00, raw({0, 0}) + "Server is full"),
       true,
       {"ConnectRefused \"Server is full\"", "Disconnected refused by the server"}},
      {"a protocol error before any answer: a revision-4 server, no fall-back",
       closing(5, "Protocol error"),
       true,
       {"Disconnected closed by the server (server: protocol error \"Protocol error\")"}},
      {"what follows a Closing is not read",
       answer4(1, 2) + closing(1, "Timed out") + relayed,
       false,
       {admitted, "Disconnected closed by the server (server: timed out \"Timed out\")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RawServer server;
    test::ClientGroup group;
    test::LoggedClient& member = group.add(test::shortConnect());
    member.serverReasons = true;
    ASSERT_EQ(member.client.connect("127.0.0.1", server.port()), Result::Ok);
    ASSERT_TRUE(server.accept());
    sendAll(group, member.client);
    ASSERT_EQ(server.receive(33), opening4());
    // The case's bytes are all sent before any close, so the order of events depends only on what
    // the client reads.
    server.send(c.bytes);
    if (c.close)
      server.closeConnection();
    // Exactly the expected count, then a drain to show nothing else was reported.
    EXPECT_EQ(group.next(member, c.expected.size()), c.expected);
    EXPECT_EQ(group.drain(member, 20ms), Events{});
    // No case reconnects: reconnection is off in these settings.
    EXPECT_EQ(member.client.state(), ClientState::Idle);
    EXPECT_FALSE(server.accept(20ms)) << "no other connection";
    if (!c.close) {
      EXPECT_TRUE(server.clientClosed()) << "the client closed on the Closing";
    }
  }
}

// A registration is 23 bytes and carries the session key. A reply counts only if it echoes this
// client's own registration, and once registered, datagrams are still checked against the rosters.
TEST(ClientRevision4, TheUdpRegistrationCarriesTheSessionKey) {
  test::RawServer server;
  test::ClientGroup group;
  test::LoggedClient& member = group.add(test::shortConnect());
  Client& client = member.client;
  ASSERT_EQ(client.connect("127.0.0.1", server.port()), Result::Ok);
  ASSERT_TRUE(server.accept());
  sendAll(group, client);
  ASSERT_EQ(server.receive(33), opening4());
  server.send(answer4(1, 2));
  ASSERT_EQ(group.next(member, 1).size(), 1u);

  ASSERT_EQ(client.registerUdp(), Result::Ok);
  const std::string registration = server.receiveDatagram();
  ASSERT_EQ(registration.size(), 23u) << "[70][peer u16][key 16][token 4]";
  EXPECT_EQ(registration.substr(0, 19), raw({0x70}) + u16(2) + sessionKey);
  // A reply that does not echo this client's registration (another key) is not its own.
  std::string otherKey = registration;
  // The reply marker replaces the registration marker.
  otherKey[0] = static_cast<char>(0xA0);
  // Byte 3 is the first key byte (marker at 0, peer at 1 and 2). Flipping it makes the reply name
  // another session.
  otherKey[3] = static_cast<char>(otherKey[3] ^ 0xFF);
  server.answerDatagram(otherKey);
  // The foreign reply is still logged as one event, but it does not register the client.
  ASSERT_EQ(group.next(member, 1).size(), 1u);
  EXPECT_FALSE(client.udpRegistered());
  server.answerDatagram("\xA0" + registration.substr(1));
  const Events registered = group.next(member, 1);
  ASSERT_EQ(registered.size(), 1u);
  // `rfind` at 0 checks the prefix. The token itself varies from run to run.
  EXPECT_EQ(registered[0].rfind("UdpRegistered peer=2 token=", 0), 0u) << registered[0];
  // The client is registered, yet it joined no channel, so channel 3 is unknown to it.
  EXPECT_TRUE(client.udpRegistered());  const std::uint8_t data[] = {1};
  EXPECT_EQ(client.sendChannelDatagram(ChannelId{3}, Tag{0}, data), Result::NotInChannel)
      << "datagrams too name a channel the client is in";
  EXPECT_EQ(client.sendPeerDatagram(ChannelId{3}, PeerId{2}, Tag{0}, data), Result::NotInChannel);
  // Neither refused datagram reached the server.
  EXPECT_EQ(server.receiveDatagram(50ms), "");
}

}  // namespace
}  // namespace ostavin::client
