#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Client.h"
#include "Topology.h"

namespace bench {

// A message that reached a client, as the target's wire shows it.
struct Delivery {
  bool isData = false;  // false: something else (a response, a heartbeat), skipped
  int senderPeer = -1;  // the server's ID of the sender, when the wire names it
  int channelId = -1;   // the channel it came through, when the wire names it
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

struct StreamCut {
  std::size_t consumed = 0;  // 0: the next message has not fully arrived
  bool malformed = false;    // bytes that this reader can never make sense of
  std::size_t needed = 0;    // when incomplete: bytes the whole message takes, if known
  Delivery delivery;
};

// The server under test: how clients connect and join, and how its messages look on the wire.
class Target {
public:
  virtual ~Target() = default;

  // Opens every client's connections, brings each into its channel and builds its message.
  // Returns an error text, or an empty string when all clients are ready.
  virtual std::string connect(std::vector<Client>& clients, const Topology& topology, std::size_t dataSize) = 0;

  // Cuts the next message from bytes received on a client's streamFd.
  virtual StreamCut cutStream(const std::uint8_t* data, std::size_t count) const = 0;

  // Reads one datagram received on a client's datagramFd.
  virtual Delivery readDatagram(const std::uint8_t* data, std::size_t count) const = 0;

  // Skips replies received on a separate commandFd: the bytes of whole replies at the front;
  // sets `failed` when a reply reports an error or cannot be read.
  virtual std::size_t skipReplies(const std::uint8_t* data, std::size_t count, bool& failed) const = 0;

  // Bytes that keep a client from being timed out, written every few seconds; empty: none.
  virtual std::span<const std::uint8_t> keepAlive() const = 0;

  // How long a whole message may be on a stream, for sizing receive buffers.
  virtual std::size_t largestDelivery(std::size_t dataSize) const = 0;
};

}  // namespace bench
