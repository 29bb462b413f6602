// The life of a connection against a real server: time-outs when it stops answering, the roster
// checked against the server's own word on who is master, and a client moved mid-session.

#include <gtest/gtest.h>

#include "TestServer.h"
#include "support/ClientGroup.h"

namespace ostavin::client {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;
using ostavin::test::TestServer;

TEST(ClientSessionLive, AServerThatStopsAnsweringEndsTheConnectionWithATimeOut) {
  TestServer server;
  test::ClientGroup group;
  // The short limits keep the test fast: 300 ms to finish the handshake and 500 ms of server
  // silence.
  const ClientSettings quick{.handshakeTimeout = 300ms, .serverSilenceTimeout = 500ms};

  // early finishes its handshake before the pause, so it can only fail by silence; late can only
  // fail by the handshake limit.
  test::LoggedClient& early = group.connect(server.port(), "early", quick);
  ASSERT_EQ(group.next(early, 2).size(), 2u);
  server.pause();  // the kernel still accepts connections; nothing answers
  test::LoggedClient& late = group.connect(server.port(), {}, quick);
  EXPECT_EQ(group.next(late, 1), Events{"Disconnected handshake timed out"});
  EXPECT_EQ(group.next(early, 1), Events{"Disconnected server silent"}) << "no heartbeat for longer than 500 ms";
  server.resume();
}

// The server hands a leaving master's role to the longest-standing member and says nothing;
// a newcomer's join response carries the server's own master flag to compare with.
TEST(ClientSessionLive, RostersAgreeWithTheServerAfterEachHandOver) {
  TestServer server;
  test::ClientGroup group;
  std::vector<test::LoggedClient*> members;
  for (const char* name : {"ann", "ben", "cy"}) {
    test::LoggedClient& member = group.connect(server.port(), name);
    member.client.joinChannel("lobby");
    ASSERT_EQ(group.next(member, 3).size(), 3u) << name;
    members.push_back(&member);
  }
  // This drains ann's MemberUpdates for ben and cy, so later reads see only what the hand-overs
  // cause.
  group.drain(*members[0], 100ms);
  // The lambda reads the master from a client's own roster and gives "none" when the client is not
  // in the channel or the roster names no master.
  const auto master = [](const test::LoggedClient& member) {
    const ChannelRoster* roster = member.client.channel(ChannelId{0});
    return roster != nullptr && roster->master ? std::string(roster->member(*roster->master)->name) : "none";
  };
  EXPECT_EQ(master(*members[2]), "ann");

  // The server sends no hand-over message, so the MasterChanged event that cy sees is the client's
  // own conclusion from its roster.
  members[0]->client.leaveChannel(ChannelId{0});
  EXPECT_EQ(group.next(*members[2], 2),
            (Events{"MemberLeft channel=0 peer=0", "MasterChanged channel=0 peer=1 name=\"ben\""}));
  EXPECT_EQ(master(*members[1]), "ben");
  // ben and cy each work out the new master on their own and agree.
  EXPECT_EQ(master(*members[2]), "ben");

  members[1]->client.disconnect();
  EXPECT_EQ(group.next(*members[2], 2),
            (Events{"MemberLeft channel=0 peer=1", "MasterChanged channel=0 peer=2 name=\"cy\""}));
  EXPECT_EQ(master(*members[2]), "cy") << "this client is now the longest-standing member";

  test::LoggedClient& dan = group.connect(server.port(), "dan");
  dan.client.joinChannel("lobby");
  const Events joined = group.next(dan, 3);
  ASSERT_EQ(joined.size(), 3u);
  // dan's join response, written by the server, marks cy as master and so confirms the roster both
  // clients worked out.
  EXPECT_EQ(joined[2], "ChannelJoined channel=0 \"lobby\" joined members=[2:\"cy\"*]") << "the server agrees";
  EXPECT_EQ(master(dan), "cy");
  group.drain(*members[2], 100ms);
  const ChannelRoster* roster = members[2]->client.channel(ChannelId{0});
  ASSERT_NE(roster, nullptr);
  // cy comes first and the newcomer dan second; the newest member is added at the end of the
  // roster.
  ASSERT_EQ(roster->members.size(), 2u);
  EXPECT_EQ(roster->members[1].name, "dan");
}

TEST(ClientSessionLive, AClientMovedMidSessionCarriesOn) {
  TestServer server;
  test::ClientGroup group;
  test::LoggedClient& peer = group.connect(server.port(), "peer");
  peer.client.joinChannel("lobby");
  ASSERT_EQ(group.next(peer, 3).size(), 3u);

  // These bare Clients sit outside the group, so they are polled and flushed by hand while the
  // group keeps the other client running.
  Client first;
  ASSERT_EQ(first.connect("127.0.0.1", server.port()), Result::Ok);
  ASSERT_EQ(first.setName("mover"), Result::Ok);
  // The client is move-constructed while its connection and name request are still in flight.
  Client moved(std::move(first));
  ASSERT_EQ(moved.joinChannel("lobby"), Result::Ok);
  bool joined = false;
  // Up to 300 rounds: group.pollOnce serves the other client while the moved one is polled
  // directly until its join is answered.
  for (int i = 0; i < 300 && !joined; ++i) {
    group.pollOnce();
    for (const Event& event : moved.poll())
      joined = joined || std::holds_alternative<ChannelJoined>(event);
  }
  ASSERT_TRUE(joined);
  Client assigned;
  // Move assignment into a client that was never connected; the session has to survive this second
  // move as well.
  assigned = std::move(moved);
  ASSERT_EQ(assigned.sendChannelMessage(ChannelId{0}, Tag{1}, "still me"), Result::Ok);
  // The flush sends the queued message at once, because nothing polls this client afterwards.
  assigned.flush();
  // The other client sees the join and then the message, both under peer 1, so the session
  // survived both moves.
  EXPECT_EQ(group.next(peer, 2), (Events{"MemberUpdate channel=0 peer=1 master=0 name=\"mover\"",
                                         "ChannelMessage tcp low=0 tag=1 channel=0 sender=1 data=\"still me\""}));
}

}  // namespace
}  // namespace ostavin::client
