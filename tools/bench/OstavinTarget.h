#pragma once

#include <string>

#include "Target.h"

namespace bench {

enum class Transport { Tcp, Udp };

// The Ostavin server: one TCP connection per client (handshake, SetName, JoinChannel), and with
// --transport udp a UDP socket registered for the client's peer ID.
class OstavinTarget : public Target {
public:
  // `runName` keeps names apart from those of an earlier run whose peers the server may not
  // have dropped yet.
  OstavinTarget(std::string host, int port, Transport transport, MessageKind kind, std::string runName);

  std::string connect(std::vector<Client>& clients, const Topology& topology, std::size_t dataSize) override;
  StreamCut cutStream(const std::uint8_t* data, std::size_t count) const override;
  Delivery readDatagram(const std::uint8_t* data, std::size_t count) const override;
  std::size_t skipReplies(const std::uint8_t* data, std::size_t count, bool& failed) const override;
  std::span<const std::uint8_t> keepAlive() const override;
  std::size_t largestDelivery(std::size_t dataSize) const override;

private:
  std::string join(Client& client, const Topology& topology);
  std::string registerDatagrams(Client& client);
  void buildMessage(Client& client, const std::vector<Client>& clients, const Topology& topology,
                    std::size_t dataSize) const;

  std::string host_;
  int port_;
  Transport transport_;
  MessageKind kind_;
  std::string runName_;
};

}  // namespace bench
