#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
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
// Lifetimes: outbox parts point into the relay chunk and the sender's receive buffer, so
// flushOutboxes must run before that buffer is compacted, and before any peer is closed.
//
// Slow receivers: one past the high-water mark is congested (the server then stops reading the
// peers that feed it); one past the hard bound, or whose socket took nothing for the stall
// time-out, is marked overflowed and dropped by the server at its next safe point.
class PeerOutput {
public:
  using Duration = std::chrono::milliseconds;

  explicit PeerOutput(EventLoop& loop);

  // Takes over an admitted peer's connection; the loop watches it for reading from now on.
  void open(PeerId id, Connection connection);
  // Closes the connection; whatever was still queued for it is dropped.
  void close(PeerId id);
  Connection& connection(PeerId id) { return receivers.get(id).connection; }

  // The server's uptime at the start of the current step: stall times are counted from it.
  void setNow(Duration now) { this->now = now; }

  // A message of the server's own, for one receiver.
  void send(PeerId id, std::span<const std::uint8_t> bytes);

  // A relayed message: `bytes` of room in the relay chunk to write it into once, then its parts
  // queued for each receiver (parts that follow the receiver's last one in the chunk extend it).
  std::uint8_t* takeRelaySpace(std::size_t bytes);
  // Whether `bytes` fit in the chunk without starting it over (which sends every outbox first).
  bool hasRelaySpace(std::size_t bytes) const { return relayChunkUsed + bytes <= relayChunkCapacity; }
  void queueRelay(PeerId id, const iovec* parts, int partCount);
  // Sends every outbox; afterwards nothing points into a receive buffer.
  void flushOutboxes();
  bool outboxesEmpty() const { return outboxPeers.empty() && relayChunkUsed == 0; }

  // The socket of a receiver with a backlog reported room.
  void sendBacklog(PeerId id);

  // Whether the loop reads the peer's connection; a sender held back is not read.
  void setReading(PeerId id, bool reading);
  bool isReading(PeerId id) const;

  // Congestion: receivers past the high-water mark. `takeEased` says whether one of them got back
  // below the low-water mark or went away since it was last asked.
  bool isCongested(PeerId id) const;
  bool anyCongested() const { return congestedCount > 0; }
  bool takeEased() { return std::exchange(eased, false); }

  // Receivers with a backlog whose socket took nothing for the stall time-out are marked
  // overflowed; returns when the next such time-out falls due, if any backlog is waiting.
  std::optional<Duration> markStalled();

  // Receivers to drop, one at a time; the server drops them between steps.
  bool hasOverflowed() const { return !overflowedPeers.empty(); }
  PeerId takeOverflowed();
  bool isOverflowed(PeerId id) const;

private:
  struct Receiver {
    Receiver() { reset(); }
    void reset() {
      connection = Connection();
      outboxCount = 0;
      inOutboxList = false;
      backlog.release();
      overflowed = false;
      congested = false;
      reading = true;
      watchingWrites = false;
      lastProgress = {};
    }

    Connection connection;
    std::array<iovec, outboxCapacity> outbox;  // relayed parts from the current receive
    std::uint16_t outboxCount;                 // parts in outbox
    bool inOutboxList;                         // listed in outboxPeers
    Backlog backlog;                           // bytes its socket did not take at once
    bool overflowed;                           // past the bound or stalled: departs at the next safe point
    bool congested;                            // backlog past the high-water mark
    bool reading;                              // the loop reads its connection
    bool watchingWrites;                       // write interest registered: its backlog holds bytes
    Duration lastProgress;                     // when its socket last took bytes of the backlog
  };

  void flushOutbox(PeerId id, Receiver& receiver);
  void write(PeerId id, Receiver& receiver, const iovec* parts, int partCount);
  void backlogChanged(PeerId id, Receiver& receiver);
  void markOverflowed(PeerId id, Receiver& receiver);
  void updateInterest(PeerId id, Receiver& receiver);    // when the write interest changed
  void registerInterest(PeerId id, Receiver& receiver);  // always

  EventLoop& loop;
  SlotTable<Receiver> receivers;               // by PeerId
  std::vector<PeerId> outboxPeers;             // receivers whose outbox holds parts
  std::vector<PeerId> backloggedPeers;         // receivers whose backlog holds bytes
  std::vector<PeerId> overflowedPeers;         // receivers to drop at the next safe point
  std::unique_ptr<std::uint8_t[]> relayChunk;  // relayed messages of the current receive
  std::size_t relayChunkUsed = 0;
  std::size_t congestedCount = 0;
  bool eased = false;
  Duration now{0};
};

}  // namespace ostavin
