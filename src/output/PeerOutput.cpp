/*
 * Queues and sends every byte the server writes to its peers. Relayed messages gather in
 * per-receiver outboxes that point into a shared relay chunk or a sender's buffer, and leave in
 * one gather send when flushOutboxes ends the pass or something must go ahead of them; the
 * server's own messages go out at once, behind them. Whatever a socket does not take lands in the
 * receiver's backlog, whose size drives the congested and overflowed states, whose bytes are
 * charged to the senders that caused them, and whose drain checkProgress samples. An open channel
 * run is closed before any other send, so order holds. Closing can hand a connection with queued
 * output to a Farewell slot, and shutdown runs beginFinishing, then finishStep on each readiness
 * report, until allFinished or giveUp.
 */
#include "output/PeerOutput.h"

#include <algorithm>

#include "Check.h"
#include "IdList.h"

namespace ostavin {

PeerOutput::PeerOutput(EventLoop& loop, std::uint16_t maxPeers)
    : loop(loop), maxPeers(maxPeers), relayChunk(new std::uint8_t[relayChunkCapacity]) {
  // Each of these lists holds a receiver or slot at most once at a time, so reserving maxPeers up
  // front keeps pushes from allocating while messages are handled.
  outboxPeers.reserve(maxPeers);
  backloggedPeers.reserve(maxPeers);
  overflowedPeers.reserve(maxPeers);
  congestedPeers.reserve(maxPeers);
  run.receivers.reserve(maxPeers);
  expiredFarewells.reserve(maxPeers);
}

void PeerOutput::open(PeerId id, Connection connection) {
  Receiver& receiver = receivers.create(id);
  receiver.connection = std::move(connection);
  // One counter per sender number: countFed and isFedBy ignore any sender whose number is at or
  // past maxPeers.
  receiver.fedBy.assign(maxPeers, 0);
}

void PeerOutput::close(PeerId id, bool afterOutput) {
  flushOutboxes();  // what others were sent before it left goes first, and no part outlives it
  Receiver& receiver = receivers.get(id);
  // The receiver leaves the congested and backlogged lists here, but onEased runs only at the end,
  // after removal, so the handler already finds the peer gone.
  const bool wasCongested = receiver.congested;
  if (wasCongested)
    eraseId(congestedPeers, id);
  eraseId(backloggedPeers, id);
  // The connection leaves the loop under its Peer source, and a farewell adds it back under its
  // own slot.
  loop.remove(receiver.connection);
  const std::optional<std::uint16_t> slot = farewells.lowestFreeId(maxPeers);
  // A farewell is kept only if there is output to deliver, the receiver is not being dropped, and
  // a slot below maxPeers is free. For example, a Goodbye with an empty backlog gets its FIN at
  // once through finishWhole.
  if (afterOutput && !receiver.backlog.empty() && !receiver.overflowed && slot) {
    Farewell& farewell = farewells.create(*slot);
    farewell.connection = std::move(receiver.connection);
    farewell.backlog = std::move(receiver.backlog);
    // expireFarewells ends the farewell at this deadline, whether or not its output is out.
    farewell.until = now + farewellTime;
    loop.add(farewell.connection, Source::Farewell, *slot);
    loop.setInterest(farewell.connection, Source::Farewell, *slot, true, true);
  } else {
    finishWhole(receiver);
  }
  receivers.remove(id);
  if (wasCongested && onEased)
    onEased(id);
}

void PeerOutput::detach(PeerId id) {
  flushOutboxes();  // what others were sent before it went first, and no part outlives it
  Receiver& receiver = receivers.get(id);
  const bool wasCongested = receiver.congested;
  if (wasCongested)
    eraseId(congestedPeers, id);
  eraseId(backloggedPeers, id);
  loop.remove(receiver.connection);
  finishWhole(receiver);
  // fedBy is moved around reset so its maxPeers-sized allocation survives, then zeroed. retaining
  // and retention lie outside reset, so an acknowledged session keeps its stream across the
  // detach.
  std::vector<std::uint32_t> fedBy = std::move(receiver.fedBy);
  receiver.reset();
  receiver.fedBy = std::move(fedBy);
  std::fill(receiver.fedBy.begin(), receiver.fedBy.end(), 0);
  // From here queue and write drop everything for this receiver, except what its retention keeps.
  receiver.detached = true;
  if (wasCongested && onEased)
    onEased(id);
}

void PeerOutput::attach(PeerId id, Connection connection) {
  Receiver& receiver = receivers.get(id);
  OSTAVIN_CHECK(receiver.detached);
  receiver.connection = std::move(connection);
  receiver.detached = false;
  // The stall clock restarts from the reattach, not from the old connection's last progress.
  receiver.lastProgress = now;
}

bool PeerOutput::isDetached(PeerId id) const {
  const Receiver* receiver = receivers.find(id);
  return receiver && receiver->detached;
}

void PeerOutput::send(PeerId id, std::span<const std::uint8_t> bytes) { sendOwn(id, bytes, true); }

void PeerOutput::sendUncounted(PeerId id, std::span<const std::uint8_t> bytes) { sendOwn(id, bytes, false); }

void PeerOutput::sendOwn(PeerId id, std::span<const std::uint8_t> bytes, bool counted) {
  closeRun();  // the channel messages before it go first
  // composed counts every own message, counted or not.
  composed += bytes.size();
  Receiver& receiver = receivers.get(id);
  if (receiver.outboxCount > 0)
    flushOutbox(id, receiver);  // relayed messages queued before this one go first
  // An iovec takes a non-const base pointer, hence the cast.
  iovec part{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  // The whole message is one share of the current cause, so a backlogged tail is charged to the
  // peer whose message led to it.
  const Share share{cause.value_or(nobody), static_cast<std::uint32_t>(bytes.size())};
  write(id, receiver, &part, 1, {&share, 1}, counted);
}

void PeerOutput::retain(PeerId id, bool on) {
  Receiver& receiver = receivers.get(id);
  // Turning retention off replaces the Retention with an empty one, dropping whatever was kept.
  if (!on)
    receiver.retention = Retention{};
  receiver.retaining = on;
}

void PeerOutput::acknowledge(PeerId id, std::uint64_t received) {
  Receiver& receiver = receivers.get(id);
  if (receiver.retaining)
    receiver.retention.acknowledge(received);
}

Retention::Missed PeerOutput::missedSince(PeerId id, std::uint64_t received) {
  Receiver& receiver = receivers.get(id);
  if (!receiver.retaining)
    return {};
  const Retention::Missed missed = receiver.retention.missedSince(received);
  // Acknowledging `received` right after reading what was missed leaves retained only what
  // replayRetained will send.
  receiver.retention.acknowledge(received);
  return missed;
}

// What is retained is already counted and kept: it goes out as it is, not retained again.
void PeerOutput::replayRetained(PeerId id) {
  closeRun();
  Receiver& receiver = receivers.get(id);
  if (receiver.outboxCount > 0)
    flushOutbox(id, receiver);
  // retention.parts fills at most the two iovecs it is given.
  iovec parts[2] = {};
  const int count = receiver.retention.parts(parts);
  if (count == 0)
    return;
  // Charged to nobody, because the replay is no sender's doing.
  const Share share{nobody, static_cast<std::uint32_t>(receiver.retention.size())};
  write(id, receiver, parts, count, {&share, 1}, false);
}

void PeerOutput::sendToEach(std::span<const PeerId> receiverIds, std::optional<PeerId> except,
                            std::span<const std::uint8_t> bytes) {
  // `id != except` holds for every id when except is empty.
  for (PeerId id : receiverIds)
    if (id != except)
      send(id, bytes);
}

void PeerOutput::relayToChannel(ChannelId channel, PeerId sender, std::span<const PeerId> receiverIds, iovec part) {
  if (extendRun(channel, sender, part))
    return;
  closeRun();
  run.channel = channel;
  run.sender = sender;
  run.start = static_cast<std::uint8_t*>(part.iov_base);
  run.length = part.iov_len;
  run.messages = 1;
  // The receivers are copied now, so a later change to the caller's list does not reach this run.
  run.receivers.assign(receiverIds.begin(), receiverIds.end());
}

void PeerOutput::closeRun() {
  if (run.messages == 0)
    return;
  const iovec whole{run.start, run.length};
  const std::uint32_t messages = run.messages;
  run.messages = 0;
  // The sender is skipped, and a receiver that queue refuses adds nothing. For example, a run of 3
  // messages to 4 other receivers adds 4 through queue and 2 per receiver here, 12 in all.
  for (PeerId id : run.receivers)
    if (id != run.sender && queue(id, &whole, 1, run.sender))
      relayed += messages - 1;  // queue counted one
}

bool PeerOutput::relayTo(PeerId id, const iovec* parts, int partCount) {
  closeRun();  // the channel messages before it go first
  return queue(id, parts, partCount, cause.value_or(nobody));
}

bool PeerOutput::queue(PeerId id, const iovec* parts, int partCount, PeerId from) {
  Receiver* found = receivers.find(id);
  // A leaving receiver gets nothing, and so does a detached one without a retained stream. A
  // detached one that retains goes on, so that write can append to its retention.
  if (!found || found->overflowed || (found->detached && !found->retaining))
    return false;
  Receiver& receiver = *found;
  ++relayed;
  // A share starts whenever the cause changes, so the shares describe the outbox bytes as
  // consecutive stretches of one cause each, in order.
  const bool newShare = receiver.shareCount == 0 || receiver.shares[receiver.shareCount - 1].cause != from;
  // Room is judged on parts before any merge, and a full share array also forces a flush. Flushing
  // sends what was queued ahead of these parts, so order holds.
  if (receiver.outboxCount + partCount > outboxCapacity || (newShare && receiver.shareCount == outboxCapacity))
    flushOutbox(id, receiver);
  // After a flush shareCount is 0 even when the cause did not change, so a share is opened in that
  // case too.
  if (newShare || receiver.shareCount == 0)
    receiver.shares[receiver.shareCount++] = {from, 0};
  Share& share = receiver.shares[receiver.shareCount - 1];
  const std::uint8_t* chunkEnd = relayChunk.get() + relayChunkCapacity;
  for (int i = 0; i < partCount; ++i) {
    const auto* start = static_cast<const std::uint8_t*>(parts[i].iov_base);
    // A part that starts outside the chunk lies in a receive buffer, which is why flushBorrowed
    // must send it before that buffer is compacted.
    borrowed = borrowed || start < relayChunk.get() || start >= chunkEnd;
    share.bytes += static_cast<std::uint32_t>(parts[i].iov_len);
    // A receiver of every message of a pass ends up with one part: the whole chunk.
    if (receiver.outboxCount > 0) {
      iovec& last = receiver.outbox[receiver.outboxCount - 1];
      // Merging ignores shares, because their byte counts alone say whose bytes each stretch is.
      // For example, parts at chunk offsets 0..100 and 100..160 become one 160-byte iovec.
      if (static_cast<std::uint8_t*>(last.iov_base) + last.iov_len == parts[i].iov_base) {
        last.iov_len += parts[i].iov_len;
        continue;
      }
    }
    receiver.outbox[receiver.outboxCount++] = parts[i];
  }
  // inOutboxList keeps each receiver listed only once until the next flushOutboxes.
  if (!receiver.inOutboxList) {
    receiver.inOutboxList = true;
    outboxPeers.push_back(id);
  }
  return true;
}

void PeerOutput::flushOutbox(PeerId id, Receiver& receiver) {
  const int count = receiver.outboxCount;
  const int shareCount = receiver.shareCount;
  // Both counts are zeroed before write, so the outbox reads as empty from here, while the entries
  // themselves are passed as they stand.
  receiver.outboxCount = 0;
  receiver.shareCount = 0;
  if (count > 0)
    write(id, receiver, receiver.outbox.data(), count, {receiver.shares.data(), static_cast<std::size_t>(shareCount)});
}

void PeerOutput::flushOutboxes() {
  closeRun();
  for (PeerId id : outboxPeers) {
    Receiver* receiver = receivers.find(id);
    // A receiver removed since it was listed is skipped.
    if (!receiver)
      continue;
    receiver->inOutboxList = false;
    flushOutbox(id, *receiver);
  }
  outboxPeers.clear();
  // Every outbox is now empty, so no part points into the chunk, and it can be written from its
  // start again.
  relayChunkUsed = 0;
  borrowed = false;
}

void PeerOutput::flushBorrowed() {
  if (borrowed)
    flushOutboxes();
}

// What the socket does not take at once is queued behind whatever is already queued, so each
// receiver still gets every message whole and in order. The queued bytes are the tail of the
// parts: each is counted as the peer's whose share it belongs to.
void PeerOutput::write(PeerId id, Receiver& receiver, const iovec* parts, int partCount, std::span<const Share> shares,
                       bool counted) {
  // This runs before the detached check, so a detached session that retains still builds up its
  // stream. Uncounted sends and receivers being dropped add nothing.
  if (receiver.retaining && counted && !receiver.overflowed)
    receiver.retention.append(parts, partCount, !receiver.detached);  // the copy only an acknowledged session pays for
  if (receiver.overflowed || receiver.detached)
    return;  // leaving at the next safe point, or no connection: nothing is worth queueing
  std::size_t total = 0;
  for (int i = 0; i < partCount; ++i)
    total += parts[i].iov_len;
  std::size_t sent = 0;
  // A direct send is tried only when the backlog is empty, since bytes already waiting would
  // otherwise be overtaken; behind a backlog, everything is appended.
  if (receiver.backlog.empty()) {
    long taken = receiver.connection.send(parts, partCount);
    if (taken < 0)
      return;  // the connection is broken and its own receive will say so
    receiver.handedToKernel += static_cast<std::size_t>(taken);
    if (static_cast<std::size_t>(taken) == total)
      return;
    // A partial or zero-byte send starts a backlog: the stall clock starts here, and the receiver
    // is listed once, until the backlog empties.
    sent = static_cast<std::size_t>(taken);
    receiver.lastProgress = now;
    backloggedPeers.push_back(id);
  }
  receiver.backlog.append(parts, partCount, sent);
  // The sent bytes come off the front of the shares in order, and the rest is charged to each
  // share's cause. For example, shares A:100 and B:50 with 120 sent leave A charged 0 and B
  // charged 30.
  std::size_t skip = sent;
  for (const Share& share : shares) {
    const std::size_t skipped = std::min<std::size_t>(skip, share.bytes);
    skip -= skipped;
    countFed(receiver, share.cause, share.bytes - skipped);
  }
  backlogChanged(id, receiver);
}

void PeerOutput::countFed(Receiver& receiver, PeerId from, std::size_t bytes) {
  // Nothing is counted for zero bytes, or for a sender whose number is outside fedBy.
  if (bytes == 0 || number(from) >= receiver.fedBy.size())
    return;
  receiver.fedBy[number(from)] += static_cast<std::uint32_t>(bytes);
  receiver.fedTotal += bytes;
  // Shares follow what came lately: a receiver that is behind for long counts the old bytes less.
  if (receiver.fedTotal > 4 * backlogLimit) {
    // Halving every entry and the total keeps the proportions, give or take rounding, so later
    // bytes weigh double. For example, A 600 and B 200 of 800 become 300 and 100 of 400.
    for (std::uint32_t& fed : receiver.fedBy)
      fed /= 2;
    receiver.fedTotal /= 2;
  }
}

void PeerOutput::sendBacklog(PeerId id) {
  Receiver* found = receivers.find(id);
  if (!found || found->backlog.empty() || found->overflowed)
    return;
  Receiver& receiver = *found;
  iovec parts[2] = {};
  // The backlog yields at most two parts for one gather send.
  long taken = receiver.connection.send(parts, receiver.backlog.parts(parts));
  if (taken < 0) {
    receiver.backlog.clear();  // broken connection: its receive will report it
  } else if (taken > 0) {
    receiver.backlog.consume(static_cast<std::size_t>(taken));
    receiver.handedToKernel += static_cast<std::size_t>(taken);
    receiver.lastProgress = now;
  }
  // Once empty, the receiver leaves the backlogged list and its history resets. backlogChanged
  // then drops write interest and may lift congestion.
  if (receiver.backlog.empty()) {
    eraseId(backloggedPeers, id);
    backlogEmptied(receiver);
  }
  backlogChanged(id, receiver);
}

void PeerOutput::backlogEmptied(Receiver& receiver) {
  // The rate samples and the baseline are cleared, so the next backlog's first check only records
  // where the receiver stands.
  receiver.lately = {};
  receiver.latelyNext = 0;
  receiver.latelyCount = 0;
  receiver.baselined = false;
  // Zeroing fedBy is skipped when nothing was charged.
  if (receiver.fedTotal == 0)
    return;
  std::fill(receiver.fedBy.begin(), receiver.fedBy.end(), 0);
  receiver.fedTotal = 0;
}

void PeerOutput::backlogChanged(PeerId id, Receiver& receiver) {
  const std::size_t size = receiver.backlog.size();
  // Past the hard bound the receiver is only marked for dropping; congestion and write interest
  // stay as they were.
  if (size > backlogLimit) {
    markOverflowed(id, receiver);
    return;
  }
  // Hysteresis: a receiver becomes congested above the high-water mark and eases only at or below
  // the low-water mark, so a backlog that hovers between the two does not flip back and forth.
  if (!receiver.congested && size > backlogHighWater)
    setCongested(id, receiver, true);
  else if (receiver.congested && size <= backlogLowWater)
    setCongested(id, receiver, false);
  updateInterest(id, receiver);
}

void PeerOutput::setCongested(PeerId id, Receiver& receiver, bool congested) {
  receiver.congested = congested;
  if (congested) {
    congestedPeers.push_back(id);
    return;
  }
  eraseId(congestedPeers, id);
  // Hold debt belongs to one congested spell and is cleared when that spell ends.
  receiver.holdDebt = {};
  if (onEased)
    onEased(id);
}

bool PeerOutput::isFedBy(PeerId receiverId, PeerId sender) const {
  const Receiver* receiver = receivers.find(receiverId);
  if (!receiver || receiver->fedTotal == 0 || number(sender) >= receiver->fedBy.size())
    return false;
  // Multiplying avoids a division. With an inverse of n, a sender qualifies once its bytes reach
  // 1/n of fedTotal; for n=4, 250 of 1000 qualifies and 249 does not.
  return receiver->fedBy[number(sender)] * heavySenderShareInverse >= receiver->fedTotal;
}

void PeerOutput::markOverflowed(PeerId id, Receiver& receiver) {
  // The early return makes this idempotent, so overflowedPeers holds each receiver only once.
  if (receiver.overflowed)
    return;
  receiver.overflowed = true;
  overflowedPeers.push_back(id);
}

void PeerOutput::markSlow(PeerId id) { markOverflowed(id, receivers.get(id)); }

// Returned by reference for the caller to add to; setCongested clears it when congestion ends.
PeerOutput::Duration& PeerOutput::holdDebt(PeerId id) { return receivers.get(id).holdDebt; }

// What a receiver took is what its socket took from the backlog, or what left the kernel's queue
// toward it (bytes handed to the kernel that it no longer holds unacknowledged).
PeerOutput::ProgressCheck PeerOutput::checkProgress() {
  if (backloggedPeers.empty()) {
    // With no backlog the check clock resets, so the first check of a new backlog runs at once and
    // records a zero span.
    lastCheck.reset();
    return {false, std::nullopt};
  }
  if (lastCheck && now < *lastCheck + slowReceiverCheckInterval)
    return {false, *lastCheck + slowReceiverCheckInterval};
  lastCheckSpan = lastCheck ? now - *lastCheck : Duration::zero();
  lastCheck = now;
  for (PeerId id : backloggedPeers) {
    Receiver& receiver = receivers.get(id);
    // A receiver already being dropped is not sampled.
    if (receiver.overflowed)
      continue;
    const std::size_t held = receiver.connection.unacknowledgedBytes();
    // The bytes that left the kernel's queue are those handed over minus those still
    // unacknowledged, floored at zero. For example, 10000 handed and 4000 held give 6000 taken.
    const std::uint64_t taken = receiver.handedToKernel - std::min<std::uint64_t>(held, receiver.handedToKernel);
    // Before a baseline exists, the previous figure is set to the current one, so the first delta
    // is zero. takenAtCheck never goes down, so no delta is ever negative.
    receiver.takenBeforeCheck = receiver.baselined ? receiver.takenAtCheck : taken;
    receiver.takenAtCheck = std::max(receiver.takenAtCheck, taken);
    if (receiver.baselined) {
      // For example, 6000 taken now after 5000 at the last check puts 1000 bytes over
      // lastCheckSpan into the ring, overwriting its oldest entry.
      receiver.lately[receiver.latelyNext] = {receiver.takenAtCheck - receiver.takenBeforeCheck, lastCheckSpan, false};
      receiver.latelyNext = (receiver.latelyNext + 1) % receiver.lately.size();
      receiver.latelyCount = std::min(receiver.latelyCount + 1, receiver.lately.size());
    }
    receiver.baselined = true;  // the first check of a backlog only sets where the receiver stood
    if (receiver.takenAtCheck > receiver.takenBeforeCheck)
      receiver.lastProgress = now;
    // The receiver is marked for dropping when it made no progress, here or in a send, for the
    // whole stall time-out.
    if (receiver.lastProgress + receiverStallTimeout <= now)
      markOverflowed(id, receiver);
  }
  return {true, now + slowReceiverCheckInterval};
}

PeerOutput::Taken PeerOutput::takenLately(PeerId id) const {
  Taken sum{0, Duration::zero(), false};
  const Receiver* receiver = receivers.find(id);
  if (!receiver)
    return sum;
  const std::size_t size = receiver->lately.size();
  // Walks the ring back from the newest check, stopping once the summed spans reach fairRateWindow
  // or the samples run out. For example, one-second checks with a three-second window sum the
  // newest three and set whole.
  for (std::size_t back = 1; back <= receiver->latelyCount && !sum.whole; ++back) {
    const Taken& check = receiver->lately[(receiver->latelyNext + size - back) % size];
    sum.bytes += check.bytes;
    sum.span += check.span;
    sum.whole = sum.span >= fairRateWindow;
  }
  return sum;
}

void PeerOutput::setReading(PeerId id, bool reading) {
  Receiver& receiver = receivers.get(id);
  // When nothing changes, no system call is made.
  if (receiver.reading == reading)
    return;
  receiver.reading = reading;
  registerInterest(id, receiver);
}

bool PeerOutput::isReading(PeerId id) const {
  const Receiver* receiver = receivers.find(id);
  // A detached receiver has no connection to read.
  return receiver && receiver->reading && !receiver->detached;
}

bool PeerOutput::isCongested(PeerId id) const {
  const Receiver* receiver = receivers.find(id);
  return receiver && receiver->congested;
}

// Write interest only while bytes wait: an idle server sleeps whatever its backlogs hold.
void PeerOutput::updateInterest(PeerId id, Receiver& receiver) {
  if (receiver.backlog.empty() != receiver.watchingWrites)
    return;  // unchanged: no system call
  registerInterest(id, receiver);
}

void PeerOutput::registerInterest(PeerId id, Receiver& receiver) {
  // Write interest follows whether the backlog holds bytes, and read interest is whatever the
  // caller last set.
  receiver.watchingWrites = !receiver.backlog.empty();
  loop.setInterest(receiver.connection, Source::Peer, number(id), receiver.reading, receiver.watchingWrites);
}

void PeerOutput::sendLast(PeerId id, std::span<const std::uint8_t> bytes) {
  closeRun();
  Receiver& receiver = receivers.get(id);
  if (receiver.detached)
    return;
  // Truncating to started() keeps only the rest of the message the socket took part of.
  receiver.backlog.truncate(receiver.backlog.started());
  iovec last{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  // What the socket takes leaves the backlog, so that the close that follows sends only the rest
  // of a message it took part of, never a byte twice.
  if (receiver.backlog.empty()) {
    const long taken = receiver.connection.send(&last, 1);
    // If the socket takes nothing, or is broken, the last message is dropped. If it takes part,
    // the rest is queued for the close to send.
    if (taken > 0 && static_cast<std::size_t>(taken) < bytes.size())
      receiver.backlog.append(&last, 1, static_cast<std::size_t>(taken));
    return;
  }
  // The last message goes behind the remainder, and one attempt sends both; whatever the socket
  // takes is consumed.
  receiver.backlog.append(&last, 1, 0);
  iovec parts[2] = {};
  const long taken = receiver.connection.send(parts, receiver.backlog.parts(parts));
  if (taken > 0)
    receiver.backlog.consume(static_cast<std::size_t>(taken));
}

void PeerOutput::serveFarewell(std::uint16_t slot, bool readable, bool writable) {
  Farewell* farewell = farewells.find(slot);
  if (!farewell || !(readable || writable))
    return;
  if (!farewell->backlog.empty()) {
    iovec parts[2] = {};
    const long taken = farewell->connection.send(parts, farewell->backlog.parts(parts));
    if (taken < 0) {
      endFarewell(slot);  // broken: nothing more will arrive
      return;
    }
    const std::size_t sent = static_cast<std::size_t>(taken);
    farewell->backlog.consume(sent);
  }
  // The FIN goes only after the backlog is out, so the peer receives whole messages.
  if (!farewell->finished && farewell->backlog.empty()) {
    farewell->connection.finish();
    farewell->finished = true;
  }
  if (!farewell->peerClosed)
    farewell->peerClosed = farewell->connection.drainUntilClosed();
  if (farewell->finished && farewell->peerClosed) {
    endFarewell(slot);
    return;
  }
  // Read interest lasts until the peer closes, and write interest until the FIN is out.
  loop.setInterest(farewell->connection, Source::Farewell, slot, !farewell->peerClosed, !farewell->finished);
}

void PeerOutput::expireFarewells() {
  // The slots are collected first, so the table is not changed while its entries are walked.
  expiredFarewells.clear();
  for (const auto& entry : farewells.entries())
    if (entry.record->until <= now)
      expiredFarewells.push_back(entry.id);
  for (std::uint16_t slot : expiredFarewells)
    endFarewell(slot);
}

std::optional<PeerOutput::Duration> PeerOutput::nextFarewellDue() const {
  std::optional<Duration> earliest;
  for (const auto& entry : farewells.entries())
    if (!earliest || entry.record->until < *earliest)
      earliest = entry.record->until;
  return earliest;
}

// Its FIN after whole messages, then the socket closes.
void PeerOutput::endFarewell(std::uint16_t slot) {
  Farewell& farewell = farewells.get(slot);
  loop.remove(farewell.connection);
  // An unfinished farewell ends the way finishWhole does: the rest of a partly taken message, with
  // room made for it, then the FIN. A finished farewell already sent its FIN.
  if (!farewell.finished) {
    farewell.backlog.truncate(farewell.backlog.started());
    if (!farewell.backlog.empty()) {
      farewell.connection.makeRoomFor(farewell.backlog.size());
      iovec parts[2] = {};
      farewell.connection.send(parts, farewell.backlog.parts(parts));
    }
    farewell.connection.finish();
  }
  farewells.remove(slot);
}

void PeerOutput::beginFinishing() {
  flushOutboxes();
  for (const auto& entry : receivers.entries()) {
    Receiver& receiver = *entry.record;
    // A detached receiver has no connection, so it counts as finished and closed at once.
    if (receiver.detached) {
      receiver.finished = receiver.peerClosed = true;
      continue;
    }
    receiver.reading = true;  // held back or not: what it sends now is only read and dropped
    registerInterest(entry.id, receiver);
    finishIfOut(entry.id, receiver);
  }
}

void PeerOutput::finishStep(PeerId id, bool readable, bool writable) {
  Receiver* receiver = receivers.find(id);
  // Nothing is done for a detached receiver or for one that is fully done.
  if (!receiver || receiver->detached || (receiver->finished && receiver->peerClosed))
    return;
  if ((readable || writable) && !receiver->backlog.empty())
    sendBacklog(id);  // a broken connection fails it, and its backlog goes
  finishIfOut(id, *receiver);
}

// The FIN once the output is out; reads until the peer's own close, then stops watching it.
void PeerOutput::finishIfOut(PeerId id, Receiver& receiver) {
  if (!receiver.finished && receiver.backlog.empty()) {
    receiver.connection.finish();
    receiver.finished = true;
  }
  if (!receiver.peerClosed && receiver.connection.drainUntilClosed()) {
    receiver.peerClosed = true;
    // Nothing more is read once the peer has closed.
    receiver.reading = false;
  }
  if (receiver.finished && receiver.peerClosed)
    loop.remove(receiver.connection);  // done: a closed socket would be reported without end
  else
    registerInterest(id, receiver);
}

bool PeerOutput::allFinished() const {
  // Any farewell still open still has output going out or a close to wait for.
  if (farewells.count() > 0)
    return false;
  for (const auto& entry : receivers.entries())
    if (!entry.record->finished || !entry.record->peerClosed)
      return false;
  return true;
}

void PeerOutput::giveUp() {
  while (farewells.count() > 0)
    endFarewell(farewells.entries().front().id);
  for (const auto& entry : receivers.entries()) {
    Receiver& receiver = *entry.record;
    // Receivers already finished sent their FIN; the rest get it now. peerClosed is left
    // unchanged.
    if (!receiver.finished)
      finishWhole(receiver);
    receiver.finished = true;
  }
}

// The FIN after whole messages: what is queued past the message its socket took part of is
// dropped, and the socket is given room for the rest of that one.
void PeerOutput::finishWhole(Receiver& receiver) {
  receiver.backlog.truncate(receiver.backlog.started());
  if (!receiver.backlog.empty()) {
    // Room is asked for the whole remainder before the one send, and that send's result is not
    // checked.
    receiver.connection.makeRoomFor(receiver.backlog.size());
    iovec parts[2] = {};
    receiver.connection.send(parts, receiver.backlog.parts(parts));
  }
  receiver.connection.finish();
}

PeerId PeerOutput::takeOverflowed() {
  // The caller checks hasOverflowed first, since back() on an empty vector is undefined. The
  // receiver marked most recently comes out first.
  PeerId id = overflowedPeers.back();
  overflowedPeers.pop_back();
  return id;
}

}  // namespace ostavin
