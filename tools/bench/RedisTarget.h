#pragma once

#include <string>

#include "Target.h"

namespace bench {

// Redis pub/sub, for comparison: each client SUBSCRIBEs on one connection and PUBLISHes on a
// second one (a subscribed connection takes no other commands). Channel messages publish to the
// client's channel; peer messages to the target's own channel, which only the target subscribes.
// A subscriber also receives its own publishes: those are skipped and not counted.
class RedisTarget : public Target {
public:
  RedisTarget(std::string host, int port, MessageKind kind, std::string runName);

  std::string connect(std::vector<Client>& clients, const Topology& topology, std::size_t dataSize) override;
  StreamCut cutStream(const std::uint8_t* data, std::size_t count) const override;
  Delivery readDatagram(const std::uint8_t* data, std::size_t count) const override;
  std::size_t skipReplies(const std::uint8_t* data, std::size_t count, bool& failed) const override;
  std::span<const std::uint8_t> keepAlive() const override;
  std::size_t largestDelivery(std::size_t dataSize) const override;

private:
  std::string channelName(const Topology& topology, int client) const;
  std::string subscribe(Client& client, const std::string& channel);

  std::string host_;
  int port_;
  MessageKind kind_;
  std::string runName_;
};

}  // namespace bench
