/*
 * Builds every lookup once, in the constructor: each channel's members, each sender's receivers
 * and where each channel's streams start. Client i has position i / channels in channel i %
 * channels, so member lists are ascending and a position is that client's index in its list.
 */
#include "Topology.h"

namespace bench {

Topology::Topology(int clients, int channels, MessageKind kind)
    : clients_(clients), channels_(channels), kind_(kind), members_(channels), receivers_(clients) {
  for (int client = 0; client < clients; ++client)
    members_[channelOf(client)].push_back(client);
  for (int channel = 0; channel < channels; ++channel) {
    streamBase_.push_back(streamCount_);
    const std::size_t size = members_[channel].size();
    // With 5 clients in 2 channels, members are {0,2,4} and {1,3}, bases 0 and 9, 13 streams in
    // all.
    streamCount_ += size * size;  // every ordered pair of members, small for the channel sizes run
  }
  for (int sender = 0; sender < clients; ++sender) {
    if (kind == MessageKind::Peer) {
      receivers_[sender].push_back(peerTarget(sender));
      continue;
    }
    for (int member : members_[channelOf(sender)])
      if (member != sender)
        receivers_[sender].push_back(member);
  }
}

int Topology::peerTarget(int sender) const {
  const std::vector<int>& ring = members_[channelOf(sender)];
  // In that layout client 4's peer wraps round to 0; a lone member is its own peer.
  return ring[(positionInChannel(sender) + 1) % ring.size()];
}

long Topology::streamIndex(int sender, int receiver) const {
  if (sender < 0 || sender >= clients_ || receiver < 0 || receiver >= clients_)
    return -1;
  const int channel = channelOf(sender);
  if (channelOf(receiver) != channel)
    return -1;
  if (kind_ == MessageKind::Peer ? peerTarget(sender) != receiver : sender == receiver)
    return -1;
  const std::size_t size = members_[channel].size();
  // Stream (3, 1) is 9 + 1 * 2 + 0 = 11.
  return static_cast<long>(streamBase_[channel] + static_cast<std::size_t>(positionInChannel(sender)) * size +
                           static_cast<std::size_t>(positionInChannel(receiver)));
}

}  // namespace bench
