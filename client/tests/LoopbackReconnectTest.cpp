// The library's sessions against the real server: a dropped link within the grace period, and a
// server restart.
#include <algorithm>
#include <csignal>
#include <iterator>

#include <gtest/gtest.h>

#include "TestServer.h"
#include "support/ClientGroup.h"
#include "support/CuttingProxy.h"

namespace ostavin::client {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;
using ostavin::test::TestServer;

// Polls until an event of `member` starts with `prefix` (or the time is up); returns the events it
// skipped on the way, that one last.
Events until(test::ClientGroup& group, test::LoggedClient& member, std::string_view prefix,
             std::chrono::milliseconds timeout = 5s) {
  Events seen;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    Events one = group.next(member, 1, 200ms);
    if (one.empty())
      continue;
    seen.push_back(one[0]);
    if (one[0].starts_with(prefix))
      return seen;
  }
  return seen;
}

// A game loop whose link is cut (both ends reset, as a network does) takes its session back: same
// ID, name, channels and master role, UDP registered again; the others see nothing.
TEST(ClientReconnectLive, ADroppedLinkIsTakenBackWithIdNameChannelsAndUdp) {
  TestServer server;
  test::CuttingProxy proxy(server.port());
  test::ClientGroup group;
  test::LoggedClient& alice = group.connect(proxy.port(), "alice", {.reconnect = true});
  alice.client.joinChannel("lobby");
  alice.client.joinChannel("quiz");
  ASSERT_EQ(group.next(alice, 4).size(), 4u) << "Connected, NameSet, two ChannelJoined";
  alice.client.registerUdp();
  ASSERT_EQ(group.next(alice, 1).size(), 1u) << "UdpRegistered";
  test::LoggedClient& bob = group.connect(server.port(), "bob");
  bob.client.joinChannel("lobby");
  ASSERT_EQ(group.next(bob, 3).size(), 3u);
  bob.client.registerUdp();
  ASSERT_EQ(group.next(bob, 1).size(), 1u) << "UdpRegistered";
  ASSERT_EQ(group.next(alice, 1), Events{"MemberUpdate channel=0 peer=1 master=0 name=\"bob\""});

  proxy.cut();
  const Events resumed = until(group, alice, "Resumed");
  ASSERT_FALSE(resumed.empty());
  EXPECT_TRUE(resumed.front().starts_with("Reconnecting attempt=1")) << resumed.front();
  EXPECT_EQ(resumed.back(), "Resumed peer=0 name=\"alice\"");
  // The channels' state comes behind the replay of what alice had not read; the UDP registration,
  // made again at the resume, may be answered before it or after.
  Events back = until(group, alice, "ChannelState channel=1");
  const auto isRegistered = [](const std::string& event) { return event.starts_with("UdpRegistered"); };
  if (std::none_of(back.begin(), back.end(), isRegistered))
    std::ranges::copy(until(group, alice, "UdpRegistered"), std::back_inserter(back));
  EXPECT_NE(std::find(back.begin(), back.end(), "ChannelState channel=0 \"lobby\" members=[0:\"alice\"* 1:\"bob\"]"),
            back.end());
  EXPECT_NE(std::find(back.begin(), back.end(), "ChannelState channel=1 \"quiz\" members=[0:\"alice\"*]"), back.end());
  const auto registered = std::find_if(back.begin(), back.end(), isRegistered);
  ASSERT_NE(registered, back.end()) << "UDP registered again after the resume";  // a failure, not a crash
  EXPECT_EQ(registered->substr(0, 21), "UdpRegistered peer=0 ");
  EXPECT_EQ(group.drain(bob, 300ms), Events{}) << "the others see nothing";

  alice.client.sendChannelDatagram(ChannelId{0}, Tag{7}, ByteView(reinterpret_cast<const std::uint8_t*>("pos"), 3));
  EXPECT_EQ(group.next(bob, 1), Events{"ChannelMessage udp low=0 tag=7 channel=0 sender=0 data=\"pos\""});
  bob.client.sendChannelMessage(ChannelId{0}, Tag{1}, "hi alice");
  EXPECT_EQ(group.next(alice, 1), Events{"ChannelMessage tcp low=0 tag=1 channel=0 sender=1 data=\"hi alice\""});
}

// A server that stops and comes back knows nothing of the old session: the client reports it lost
// and connects as new.
TEST(ClientReconnectLive, AcrossAServerRestartTheSessionIsLostAndTheClientConnectsAsNew) {
  const std::uint16_t port = ostavin::test::freePort();
  auto first = std::make_unique<TestServer>(port, Settings{});
  ASSERT_TRUE(first->skipLogsUntil("Ostavin server build 7 (Linux/ARMv6) started on port " + std::to_string(port)));
  test::ClientGroup group;
  test::LoggedClient& alice = group.connect(port, "alice", {.reconnect = true});
  ASSERT_EQ(group.next(alice, 2).size(), 2u) << "Connected, NameSet";
  first->signal(SIGTERM);
  // The server waits up to its 1 s deadline for alice's side of the close, which she gives only
  // when polled: the bound here is above that deadline.
  ASSERT_EQ(first->waitForExit(5000), 0);
  first.reset();
  TestServer second(port, Settings{});
  const Events events = until(group, alice, "Connected", 10s);
  ASSERT_FALSE(events.empty());
  EXPECT_NE(
      std::find_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("SessionLost"); }),
      events.end());
  EXPECT_TRUE(events.back().starts_with("Connected")) << events.back();
}

}  // namespace
}  // namespace ostavin::client
