#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

enum class MessageKind { Channel, Peer };

// Who is in which channel and who receives whose messages. Client i is in channel i % channels.
// A channel message goes to every other member of the sender's channel; a peer message goes to
// the next member of the channel (a ring), so that every member sends and receives one stream.
class Topology {
public:
  Topology(int clients, int channels, MessageKind kind);

  int clients() const { return clients_; }
  int channels() const { return channels_; }
  MessageKind kind() const { return kind_; }

  int channelOf(int client) const { return client % channels_; }
  const std::vector<int>& members(int channel) const { return members_[channel]; }

  // The receiver of a peer message from `sender`.
  int peerTarget(int sender) const;

  // Receivers of each message of `sender`, and how many there are.
  const std::vector<int>& receiversOf(int sender) const { return receivers_[sender]; }

  // Index of the (sender, receiver) stream for the delivery ledger, or -1 when `receiver`
  // should never get messages from `sender` (a misrouted delivery).
  long streamIndex(int sender, int receiver) const;
  std::size_t streamCount() const { return streamCount_; }

private:
  int positionInChannel(int client) const { return client / channels_; }

  int clients_;
  int channels_;
  MessageKind kind_;
  std::vector<std::vector<int>> members_;
  std::vector<std::vector<int>> receivers_;
  std::vector<std::size_t> streamBase_;  // per channel: first stream index of its members
  std::size_t streamCount_ = 0;
};

}  // namespace bench
