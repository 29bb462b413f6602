#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ByteQueue.h"

namespace bench {

// One simulated game client: its sockets, its buffers and how far its sending has got.
struct Client {
  int index = 0;  // position in the run; carried in every message's probe as the sender

  // Sockets (-1 when not used by the target and transport).
  int streamFd = -1;    // TCP connection whose incoming bytes carry deliveries to this client
  int commandFd = -1;   // TCP connection that `outgoing` is written to (same as streamFd, or
                        // Redis's separate publishing connection, whose replies are skipped)
  int datagramFd = -1;  // UDP socket: messages are sent and received here with --transport udp

  // What the server told at setup.
  std::uint16_t peerId = 0;
  std::uint16_t channelId = 0;

  ByteQueue received;  // bytes from streamFd not yet cut into messages
  ByteQueue replies;   // bytes from commandFd when it is a connection of its own
  ByteQueue outgoing;  // bytes for commandFd that the socket has not taken yet

  // One whole message as this client sends it (framed, or a datagram, or a command); only the
  // probe inside the data changes from one message to the next.
  std::vector<std::uint8_t> message;
  std::size_t dataOffset = 0;  // where the data starts in `message`
  std::size_t dataSize = 0;

  // Sending.
  std::uint64_t sent = 0;             // messages sent so far; also the next sequence number
  std::uint64_t forgiven = 0;         // datagram window: messages given up on as lost
  std::uint64_t nextSendAt = 0;       // fixed rate: when the next message is due
  std::uint64_t windowStalledAt = 0;  // datagram window: when the window last filled up
  std::vector<long> receiverStreams;  // ledger stream of each receiver of this client's messages
  bool windowChanged = false;         // a receiver got one of its messages since the last top-up
  bool datagramBlocked = false;       // the UDP socket refused a send: wait until writable
  bool keepAliveOwed = false;         // a keep-alive is due but `outgoing` had no room for it
  bool watchingWrites = false;        // commandFd is in the poll set for writability
  bool dropped = false;               // a connection failed or the server closed it
};

}  // namespace bench
