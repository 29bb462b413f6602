#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <sys/uio.h>

#include "Limits.h"
#include "net/Connection.h"
#include "net/EventLoop.h"
#include "output/Backlog.h"
#include "registry/SlotTable.h"

namespace ostavin {

// Everything the server sends to its peers over TCP, and their connections. Every byte for one
// receiver takes one ordered path: relayed messages wait in its outbox until the end of the
// receive that produced them and go out in one gather send; a message the server composed goes
// out at once, behind the outbox; what the socket does not take waits in the receiver's backlog,
// which is sent when the socket reports it writable. No send ever waits on a receiver.
//
// Lifetimes: outbox parts point into the sender's receive buffer and the prefix store, so
// flushOutboxes must run before that buffer is compacted, and before any peer is closed.
class PeerOutput {
public:
  explicit PeerOutput(EventLoop& loop);

  // Takes over an admitted peer's connection; the loop watches it for reading from now on.
  void open(PeerId id, Connection connection);
  // Closes the connection; whatever was still queued for it is dropped.
  void close(PeerId id);
  Connection& connection(PeerId id) { return receivers.get(id).connection; }

  // A message of the server's own, for one receiver.
  void send(PeerId id, std::span<const std::uint8_t> bytes);

  // A relayed message: room for its prefix (11 bytes), then its parts queued for one receiver.
  std::uint8_t* takeRelayPrefix();
  void queueRelay(PeerId id, const iovec* parts, int partCount);
  // Sends every outbox; afterwards nothing points into a receive buffer.
  void flushOutboxes();
  bool outboxesEmpty() const { return outboxPeers.empty() && relayPrefixesUsed == 0; }

  // The socket of a receiver with a backlog reported room.
  void sendBacklog(PeerId id);

  // Receivers whose backlog passed its limit, one at a time; the server drops them between steps.
  bool hasOverflowed() const { return !overflowedPeers.empty(); }
  PeerId takeOverflowed();
  bool isOverflowed(PeerId id) const {
    const Receiver* receiver = receivers.find(id);
    return receiver && receiver->overflowed;
  }

private:
  struct Receiver {
    Receiver() { reset(); }
    void reset() {
      connection = Connection();
      outboxCount = 0;
      inOutboxList = false;
      backlog.release();
      overflowed = false;
    }

    Connection connection;
    std::array<iovec, outboxCapacity> outbox;  // relayed parts from the current receive
    std::uint16_t outboxCount;                 // parts in outbox
    bool inOutboxList;                         // listed in outboxPeers
    Backlog backlog;                           // bytes its socket did not take at once
    bool overflowed;                           // backlog passed its limit: departs at the next safe point
  };

  void flushOutbox(PeerId id, Receiver& receiver);
  void write(PeerId id, Receiver& receiver, const iovec* parts, int partCount);
  void watchWrites(PeerId id, Receiver& receiver, bool write);

  EventLoop& loop;
  SlotTable<Receiver> receivers;  // by PeerId
  std::vector<PeerId> outboxPeers;       // receivers whose outbox holds parts
  std::vector<PeerId> overflowedPeers;   // receivers to drop at the next safe point
  std::array<std::uint8_t, relayPrefixCapacity * relayPrefixSize> relayPrefixes;
  std::size_t relayPrefixesUsed = 0;
};

} // namespace ostavin
