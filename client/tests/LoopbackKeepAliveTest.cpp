// The client against a real server with a 1-second heartbeat, so that peers silent for more
// than 2 seconds are dropped: keep-alives sent on the client's own clock keep it in.

#include <gtest/gtest.h>

#include <thread>

#include "TestServer.h"
#include "support/ClientGroup.h"

namespace ostavin::client {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;
using ostavin::test::TestServer;

TEST(ClientKeepAlive, AutomaticKeepAlivesHoldAChannelPastTheTimeOut) {
  TestServer server(Settings{.heartbeatInterval = std::chrono::seconds(1)});
  test::ClientGroup group;
  // The default 2 s against the default 6 s time-out, scaled to this server's 2 s.
  // Revision 3: a revision-4 session would wait its grace period after the time-out.
  test::LoggedClient& keeper =
      group.connect(server.port(), "keeper", {.keepAliveInterval = 600ms, .revision = Revision::Three});
  test::LoggedClient& silent =
      group.connect(server.port(), "silent", {.keepAliveInterval = 1h, .revision = Revision::Three});
  const auto start = std::chrono::steady_clock::now();
  keeper.client.joinChannel("lobby");
  silent.client.joinChannel("lobby");
  ASSERT_EQ(group.next(keeper, 4).size(), 4u);
  ASSERT_EQ(group.next(silent, 3).size(), 3u);

  EXPECT_EQ(group.next(silent, 1, 5s), Events{"Disconnected closed by the server"});
  EXPECT_EQ(group.next(keeper, 1), Events{"MemberLeft channel=0 peer=1"});
  EXPECT_TRUE(server.skipLogsUntil("Peer 1 timed out"));

  // Twice the time-out after joining, the keeper is still connected and still in the channel.
  EXPECT_EQ(group.drain(keeper, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    start + 4s - std::chrono::steady_clock::now())),
            Events{});
  keeper.client.sendPeerMessage(ChannelId{0}, PeerId{0}, Tag{0}, "still here");
  EXPECT_EQ(group.next(keeper, 1), Events{"PeerMessage tcp low=0 tag=0 channel=0 sender=0 data=\"still here\""});
  EXPECT_GE(keeper.heartbeats, 3);
}

// A loading loop that cannot poll: keepAlive() alone holds the connection, where a client that
// neither polls nor calls it is dropped.
TEST(ClientKeepAlive, KeepAliveWithoutPollingHoldsTheConnectionThroughALongLoad) {
  TestServer server(ostavin::Settings{.heartbeatInterval = std::chrono::seconds(1)});
  test::ClientGroup group;
  test::LoggedClient& loading = group.connect(server.port(), "loading", {.keepAliveInterval = 600ms});
  test::LoggedClient& frozen = group.connect(server.port(), "frozen", {.keepAliveInterval = 600ms});
  ASSERT_EQ(group.next(loading, 2).size(), 2u);
  ASSERT_EQ(group.next(frozen, 2).size(), 2u);

  // Twice the server's 2 s time-out without a poll.
  for (const auto end = std::chrono::steady_clock::now() + 4s; std::chrono::steady_clock::now() < end;) {
    loading.client.keepAlive();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(server.skipLogsUntil("Peer 1 timed out"));
  EXPECT_EQ(group.next(frozen, 1), Events{"Disconnected closed by the server"});
  EXPECT_EQ(group.drain(loading, 300ms), Events{}) << "no Disconnected among the buffered heartbeats";
  EXPECT_EQ(loading.client.state(), ClientState::Connected);
}

}  // namespace
}  // namespace ostavin::client
