#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <sys/uio.h>

#include "Limits.h"
#include "SlotTable.h"
#include "net/Connection.h"
#include "net/EventLoop.h"
#include "output/Backlog.h"
#include "output/Retention.h"

namespace ostavin {

// Everything the server sends to its peers over TCP, and their connections. Every byte for one
// receiver takes one ordered path: relayed messages wait in its outbox until the end of the pass
// (or until the relay chunk is full) and go out in one gather send, however many senders they came
// from; a message the server composed goes out at once, behind the outbox; what the socket does not
// take waits in the receiver's backlog, which is sent when the socket reports it writable. No send
// ever waits on a receiver.
//
// Lifetimes: outbox parts point into the relay chunk, and long data that was not copied into the
// sender's receive buffer (borrowed), so flushBorrowed must run before that buffer is compacted
// (checked); closing a peer sends every outbox first. Order: channel messages that follow each
// other to one channel form a run, queued for its receivers once when it ends; every other send
// ends the open run first, so every receiver gets every message in the order it came. Each
// outbox remembers whose bytes it holds, so what its socket does not take is counted against
// the senders that caused it, as if each had been sent at once.
//
// Slow receivers: one past the high-water mark is congested (the server then stops reading the
// peers that fill its backlog); one past the hard bound, or that took nothing for the stall
// time-out, is marked overflowed and dropped by the server at its next safe point. What a receiver
// took is what left the kernel's queue toward it, sampled at each check: epoll reports a socket
// writable only once a good part of its send buffer is free, which a slow but steady reader may
// take many seconds to free.
class PeerOutput {
public:
  using Duration = std::chrono::milliseconds;

  // `maxPeers` bounds the PeerIds whose bytes a backlog accounts for.
  PeerOutput(EventLoop& loop, std::uint16_t maxPeers);

  // Takes over an admitted peer's connection; the loop watches it for reading from now on.
  void open(PeerId id, Connection connection);
  // Closes the connection (a FIN, after what the socket took, and the rest of a message it took
  // part of: never a message cut in half); whatever else was still queued for it is dropped.
  // `afterOutput` (a peer that said Goodbye): the connection outlives the peer until what was
  // queued for it is out, then its FIN, reading and dropping what it sends, for farewellTime.
  void close(PeerId id, bool afterOutput = false);
  // A readiness report for such a connection, and the end of their time.
  void serveFarewell(std::uint16_t slot, bool readable, bool writable);
  void expireFarewells();
  std::optional<Duration> nextFarewellDue() const;
  // A peer whose connection ended but whose session waits for it to come back: the connection
  // closes, what was queued for it is dropped, and until attach() everything for it is dropped.
  void detach(PeerId id);
  // The session's new connection; the peer starts afresh, with nothing queued.
  void attach(PeerId id, Connection connection);
  bool isDetached(PeerId id) const;
  Connection& connection(PeerId id) { return receivers.get(id).connection; }

  // The server's uptime at the start of the current step: stall times are counted from it.
  void setNow(Duration now) { this->now = now; }
  // The peer whose messages are being handled: bytes a receiver's backlog takes in meanwhile are
  // counted as that peer's. None outside a peer's messages (heartbeats).
  void setCause(std::optional<PeerId> cause) { this->cause = cause; }
  // Bytes of messages of the server's own handed to send() so far: what a request cost.
  std::uint64_t composedBytes() const { return composed; }

  // A message of the server's own, for one receiver.
  void send(PeerId id, std::span<const std::uint8_t> bytes);
  // The same, outside the counted stream of an acknowledged session (the Connect answer, Closing,
  // Missed): never retained.
  void sendUncounted(PeerId id, std::span<const std::uint8_t> bytes);

  // The acknowledged stream: from now on everything counted that is sent to the peer, or would be
  // while it is detached, is retained until the client acknowledges it (to the bound). Off:
  // nothing is retained, and what was is dropped.
  void retain(PeerId id, bool on);
  void acknowledge(PeerId id, std::uint64_t received);
  // A session taken back that received everything before `received`: what it no longer finds, then
  // (sent by the caller in between) replayMissed sends everything retained from there on, in order.
  Retention::Missed missedSince(PeerId id, std::uint64_t received);
  void replayRetained(PeerId id);
  // The same message for each of `receivers` but `except`: the one fan-out of notifications.
  void sendToEach(std::span<const PeerId> receivers, std::optional<PeerId> except, std::span<const std::uint8_t> bytes);

  // A relayed message: `bytes` of room in the relay chunk to write it into once (every outbox is
  // sent first when the chunk must start over), then its parts queued.
  // Inline, as the next two: they run once per relayed message.
  std::uint8_t* takeRelaySpace(std::size_t bytes) {
    if (relayChunkUsed + bytes > relayChunkCapacity)
      flushOutboxes();  // within a receive too: its buffer is compacted only after the receive
    std::uint8_t* space = relayChunk.get() + relayChunkUsed;
    relayChunkUsed += bytes;
    return space;
  }
  // A relayed channel message, one part in the chunk, that follows the open run in the chunk, to
  // the same channel from the same sender, joins it; false when it does not.
  bool extendRun(ChannelId channel, PeerId sender, iovec part) {
    if (run.messages == 0 || run.channel != channel || run.sender != sender || run.start + run.length != part.iov_base)
      return false;
    run.length += part.iov_len;
    ++run.messages;
    return true;
  }
  // A relayed channel message, one part in the chunk, for each of `receivers` but `sender`: it
  // extends the open run when it can, and starts a new one otherwise. The receivers are read when
  // the run starts.
  void relayToChannel(ChannelId channel, PeerId sender, std::span<const PeerId> receivers, iovec part);
  // A relayed message for one receiver (a peer message, or a channel message whose data stays in
  // the sender's buffer, one receiver at a time); parts that follow the receiver's last one in the
  // chunk extend it.
  bool relayTo(PeerId id, const iovec* parts, int partCount);  // false: the receiver is leaving
  // Ends the open run: its receivers get it, each once.
  void closeRun();
  // Sends every outbox, the open run first, and starts the chunk over: once a pass.
  void flushOutboxes();
  // Sends every outbox if some part of one still points into a receive buffer, which may then be
  // compacted; otherwise they wait for the end of the pass.
  void flushBorrowed();
  bool holdsBorrowed() const { return borrowed; }
  bool outboxesEmpty() const { return outboxPeers.empty() && relayChunkUsed == 0 && run.messages == 0; }
  // Relayed messages queued so far, each counted once per receiver.
  std::uint64_t relayedMessages() const { return relayed; }

  // The socket of a receiver with a backlog reported room.
  void sendBacklog(PeerId id);
  // Whether some receiver's backlog holds bytes.
  bool anyBehind() const { return !backloggedPeers.empty(); }

  // Whether the loop reads the peer's connection; a sender held back is not read.
  void setReading(PeerId id, bool reading);
  bool isReading(PeerId id) const;

  // Congestion: receivers past the high-water mark. `onEased` is told, at once, of each congested
  // receiver that got back below the low-water mark or went away.
  bool isCongested(PeerId id) const;
  bool anyCongested() const { return !congestedPeers.empty(); }
  const std::vector<PeerId>& congested() const { return congestedPeers; }
  void setOnEased(std::function<void(PeerId)> handler) { onEased = std::move(handler); }
  // Whether `sender` filled at least heavySenderShare of what the receiver's backlog took in since
  // it was last empty: the senders to slow down for it, and only those.
  bool isFedBy(PeerId receiver, PeerId sender) const;

  // Samples what each receiver with a backlog took since the last check, once per check interval:
  // one that took nothing for the stall time-out is marked overflowed. Says whether it sampled
  // now, and when the next check is due, if any backlog is waiting.
  struct ProgressCheck {
    bool sampled;
    std::optional<Duration> next;
  };
  ProgressCheck checkProgress();
  // What the receiver took over its latest checks, back to fairRateWindow (while it had a
  // backlog): TCP tells of a slow reader's progress in bursts, when its receive window opens
  // again, so one check alone says little. `whole` once the checks cover the whole window.
  struct Taken {
    std::uint64_t bytes;
    Duration span;
    bool whole;
  };
  Taken takenLately(PeerId id) const;
  Duration checkInterval() const { return lastCheckSpan; }
  // Time held against a receiver for holding others back while taking too little.
  Duration& holdDebt(PeerId id);
  // A receiver that held others back too long: dropped as a slow receiver.
  void markSlow(PeerId id);

  // A last message for a receiver that is being dropped (marked overflowed): what is queued for it
  // is dropped, all but the rest of the message its socket took part of, so that the stream stays
  // whole; then one send. It gets there only if the socket takes some of it at once (the close
  // then sends its rest).
  void sendLast(PeerId id, std::span<const std::uint8_t> bytes);

  // Shutting down: every connection is read (what arrives is dropped) and sent what waits for it;
  // its FIN follows once that is out. finishStep serves a readiness report meanwhile.
  void beginFinishing();
  void finishStep(PeerId id, bool readable, bool writable);
  // Whether every connection has its output and its FIN out, and its peer closed its side.
  bool allFinished() const;
  // The deadline: what did not go out of a backlog is dropped, but for the rest of a message its
  // socket took part of (it gets room for it): every connection ends with a FIN after whole messages.
  void giveUp();

  // Receivers to drop, one at a time; the server drops them between steps.
  bool hasOverflowed() const { return !overflowedPeers.empty(); }
  PeerId takeOverflowed();
  bool isOverflowed(PeerId id) const {
    const Receiver* receiver = receivers.find(id);
    return receiver && receiver->overflowed;
  }

private:
  // Bytes of an outbox that one peer's messages caused (nobody: the server's own).
  struct Share {
    PeerId cause;
    std::uint32_t bytes;
  };
  static constexpr PeerId nobody{0xFFFF};

  struct Receiver {
    Receiver() { reset(); }
    void reset() {
      connection = Connection();
      outboxCount = 0;
      shareCount = 0;
      inOutboxList = false;
      backlog.release();
      overflowed = false;
      congested = false;
      reading = true;
      watchingWrites = false;
      lastProgress = {};
      handedToKernel = 0;
      takenAtCheck = 0;
      takenBeforeCheck = 0;
      lately = {};
      latelyNext = 0;
      latelyCount = 0;
      baselined = false;
      fedTotal = 0;
      holdDebt = {};
      detached = false;
    }

    Connection connection;
    std::array<iovec, outboxCapacity> outbox;  // relayed parts of the current pass
    std::uint16_t outboxCount;                 // parts in outbox
    std::array<Share, outboxCapacity> shares;  // whose bytes the outbox holds, in its order
    std::uint16_t shareCount;                  // entries in shares
    bool inOutboxList;                         // listed in outboxPeers
    Backlog backlog;                           // bytes its socket did not take at once
    bool overflowed;                           // past the bound or stalled: departs at the next safe point
    bool congested;                            // backlog past the high-water mark
    bool reading;                              // the loop reads its connection
    bool watchingWrites;                       // write interest registered: its backlog holds bytes
    Duration lastProgress;                     // when it last took bytes
    std::uint64_t handedToKernel;              // bytes its socket took, ever
    std::uint64_t takenAtCheck;                // bytes it had taken (acknowledged) at the last check
    std::uint64_t takenBeforeCheck;            // ... and at the check before
    std::array<Taken, fairRateChecks> lately;  // what it took at each of its last checks
    std::size_t latelyNext;                    // where the next check goes in `lately`
    std::size_t latelyCount;                   // checks in `lately`, up to its size
    bool baselined;                            // a check since its backlog began set where it stood
    std::vector<std::uint32_t> fedBy;          // backlog bytes by sender since it was last empty
    std::uint64_t fedTotal;                    // their sum
    Duration holdDebt;                         // time held against it for holding others back
    bool detached;                             // no connection: its session waits for one
    // Not reset with the connection: it outlives a detach. Kept only for an acknowledged session.
    bool retaining = false;
    Retention retention;
    bool finished = false;    // shutting down: its output and FIN are out
    bool peerClosed = false;  // shutting down: its peer closed its side, or the connection broke
  };

  bool queue(PeerId id, const iovec* parts, int partCount, PeerId from);
  void sendOwn(PeerId id, std::span<const std::uint8_t> bytes, bool counted);
  void flushOutbox(PeerId id, Receiver& receiver);
  void write(PeerId id, Receiver& receiver, const iovec* parts, int partCount, std::span<const Share> shares,
             bool counted = true);
  void countFed(Receiver& receiver, PeerId from, std::size_t bytes);
  void backlogChanged(PeerId id, Receiver& receiver);
  void markOverflowed(PeerId id, Receiver& receiver);
  void setCongested(PeerId id, Receiver& receiver, bool congested);
  void backlogEmptied(Receiver& receiver);
  void updateInterest(PeerId id, Receiver& receiver);    // when the write interest changed
  void registerInterest(PeerId id, Receiver& receiver);  // always
  void finishIfOut(PeerId id, Receiver& receiver);
  void finishWhole(Receiver& receiver);
  void endFarewell(std::uint16_t slot);

  EventLoop& loop;
  std::uint16_t maxPeers;
  SlotTable<Receiver, PeerId> receivers;       // by PeerId
  std::vector<PeerId> outboxPeers;             // receivers whose outbox holds parts
  std::vector<PeerId> backloggedPeers;         // receivers whose backlog holds bytes
  std::vector<PeerId> overflowedPeers;         // receivers to drop at the next safe point
  std::vector<PeerId> congestedPeers;          // receivers past the high-water mark
  std::unique_ptr<std::uint8_t[]> relayChunk;  // relayed messages of the current pass
  std::size_t relayChunkUsed = 0;
  bool borrowed = false;  // some outbox part points outside the chunk, into a receive buffer
  // The open channel run: messages that follow each other in the chunk, from one sender to one
  // channel, and the receivers they go to, copied when it started.
  struct Run {
    ChannelId channel{};
    PeerId sender{};
    std::uint8_t* start = nullptr;
    std::size_t length = 0;
    std::uint32_t messages = 0;  // 0: no run
    std::vector<PeerId> receivers;
  };
  Run run;
  std::uint64_t relayed = 0;
  std::function<void(PeerId)> onEased;
  Duration now{0};
  std::optional<PeerId> cause;
  std::uint64_t composed = 0;
  std::optional<Duration> lastCheck;
  Duration lastCheckSpan{0};

  // Connections of peers that said Goodbye, still sending what was queued for them.
  struct Farewell {
    Connection connection;
    Backlog backlog;
    Duration until{0};
    bool finished = false;    // its FIN is out
    bool peerClosed = false;  // its peer closed its side: no more reading
  };
  SlotTable<Farewell, std::uint16_t> farewells;  // by slot, below maxPeers
  std::vector<std::uint16_t> expiredFarewells;
};

}  // namespace ostavin
