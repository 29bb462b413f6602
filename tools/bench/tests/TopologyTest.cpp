/*
 * Checks how Topology spreads clients over channels. A channel message reaches every other member
 * of the sender's channel, and each sender-receiver pair has its own stream index in [0,
 * streamCount). A peer message goes to one member, round a ring inside each channel.
 */
#include "Topology.h"

#include <gtest/gtest.h>

#include <set>

namespace bench {
namespace {

TEST(BenchTopology, ChannelMessagesGoToEveryOtherMemberOnDistinctStreams) {
  const Topology topology(128, 16, MessageKind::Channel);
  std::set<long> streams;
  for (int sender = 0; sender < 128; ++sender) {
    // 128 clients in 16 channels make channels of 8, so each sender has 7 receivers.
    ASSERT_EQ(topology.receiversOf(sender).size(), 7u);
    for (int receiver : topology.receiversOf(sender)) {
      EXPECT_EQ(topology.channelOf(receiver), topology.channelOf(sender));
      const long stream = topology.streamIndex(sender, receiver);
      ASSERT_GE(stream, 0);
      ASSERT_LT(static_cast<std::size_t>(stream), topology.streamCount());
      EXPECT_TRUE(streams.insert(stream).second);
    }
    EXPECT_EQ(topology.streamIndex(sender, sender), -1);
    EXPECT_EQ(topology.streamIndex(sender, (sender + 1) % 128), -1);  // another channel
  }
  EXPECT_EQ(streams.size(), 128u * 7);
}

TEST(BenchTopology, PeerMessagesGoRoundTheRingOfEachChannel) {
  const Topology topology(10, 3, MessageKind::Peer);  // channels of 4, 3 and 3
  std::multiset<int> receivers;
  for (int sender = 0; sender < 10; ++sender) {
    const int target = topology.peerTarget(sender);
    EXPECT_NE(target, sender);
    EXPECT_EQ(topology.channelOf(target), topology.channelOf(sender));
    EXPECT_GE(topology.streamIndex(sender, target), 0);
    // With channels of three or more members, the reverse of a ring step is never itself a step.
    EXPECT_EQ(topology.streamIndex(target, sender), -1) << "only the ring's direction";
    receivers.insert(target);
  }
  for (int client = 0; client < 10; ++client)
    EXPECT_EQ(receivers.count(client), 1u);
}

}  // namespace
}  // namespace bench
