#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <sys/uio.h>

#include <ostavin/Wire.h>

#include "Limits.h"

namespace ostavin {

// What a session in the acknowledged form was sent and has not said it received: whole framed
// messages, in send order, in a ring, from stream position start() to end(). Past the bound the
// oldest whole messages are dropped and counted, so that a session taken back can be told exactly
// what it missed. The storage grows by doubling up to the bound and is kept for the session's life: a
// session that is sent a steady stream copies each message once and allocates nothing for it.
class Retention {
public:
  // Stream positions: bytes counted since the session began.
  std::uint64_t start() const { return end_ - count; }
  std::uint64_t end() const { return end_; }
  std::size_t size() const { return count; }
  std::size_t capacity() const { return capacity_; }

  // What a session taken back no longer finds: messages dropped at the bound that it had not
  // received.
  struct Missed {
    std::uint32_t messages = 0;
    std::uint64_t bytes = 0;
  };

  // Whole messages just sent (`delivered`: handed to a connection, so the client may have received
  // them) or that would have been, to a session that waits.
  void append(const iovec* parts, int partCount, bool delivered) {
    std::size_t total = 0;
    for (int i = 0; i < partCount; ++i)
      total += parts[i].iov_len;
    while (count > 0 && count + total > retentionBound)
      dropOldest();
    reserve(count + total);
    for (int i = 0; i < partCount; ++i)
      push(static_cast<const std::uint8_t*>(parts[i].iov_base), parts[i].iov_len);
    end_ += total;
    if (delivered)
      deliveredEnd = end_;
    while (count > retentionBound)  // one write larger than the bound on its own
      dropOldest();
  }

  // The client received everything before `received`: it need not be kept.
  void acknowledge(std::uint64_t received) {
    received = std::min(received, end_);
    while (droppedHead < droppedLengths.size() && droppedFrom + droppedLengths[droppedHead] <= received)
      droppedFrom += droppedLengths[droppedHead++];
    if (droppedHead == droppedLengths.size()) {
      droppedLengths.clear();
      droppedHead = 0;
      if (received >= start())
        undelivered = 0;
    }
    if (received > start())
      consume(static_cast<std::size_t>(received - start()));
  }

  // What the client, having received everything before `received`, will not get from this
  // retention; nothing when it holds every byte from there on. Exact: the messages it may have
  // received are remembered by their lengths, the ones it cannot have received are counted.
  Missed missedSince(std::uint64_t received) const {
    if (received >= start())
      return {};
    Missed missed{static_cast<std::uint32_t>(undelivered), start() - received};
    std::uint64_t at = droppedFrom;
    for (std::size_t i = droppedHead; i < droppedLengths.size(); at += droppedLengths[i++])
      if (at >= received)
        ++missed.messages;
    return missed;
  }

  // The retained bytes, as at most two parts (the ring may wrap); returns how many parts.
  int parts(iovec (&out)[2]) const {
    if (count == 0)
      return 0;
    const std::size_t first = std::min(count, capacity_ - head);
    out[0] = {storage.get() + head, first};
    if (first == count)
      return 1;
    out[1] = {storage.get(), count - first};
    return 2;
  }

private:
  void dropOldest() {
    std::uint8_t header[wire::maxHeaderLength] = {};
    const std::size_t available = std::min(count, sizeof header);
    for (std::size_t i = 0; i < available; ++i)
      header[i] = storage[(head + i) & (capacity_ - 1)];
    const std::optional<wire::Header> read = wire::readHeader(header, available);
    // Every retained byte belongs to a whole message; anything else would be a fault, so what
    // cannot be read as one is dropped whole.
    const std::size_t length =
        read ? static_cast<std::size_t>(std::min<std::uint64_t>(read->framedLength(), count)) : count;
    if (droppedLengths.size() == droppedHead && undelivered == 0)
      droppedFrom = start();
    if (start() < deliveredEnd && undelivered == 0) {
      droppedLengths.push_back(static_cast<std::uint32_t>(length));  // whether it arrived is not known yet
      forgetOldestDropped();
    } else {
      ++undelivered;
    }
    consume(length);
  }

  // A client that reads but never acknowledges would make the lengths grow without end: past
  // droppedLengthsKept the oldest are forgotten (its Missed then counts the messages from there).
  void forgetOldestDropped() {
    if (droppedLengths.size() - droppedHead > droppedLengthsKept)
      droppedFrom += droppedLengths[droppedHead++];
    if (droppedHead > droppedLengthsKept) {
      droppedLengths.erase(droppedLengths.begin(), droppedLengths.begin() + static_cast<std::ptrdiff_t>(droppedHead));
      droppedHead = 0;
    }
  }

  void consume(std::size_t bytes) {
    bytes = std::min(bytes, count);
    head = (head + bytes) & (capacity_ - 1);
    count -= bytes;
    if (count == 0)
      head = 0;
  }

  void reserve(std::size_t needed) {
    if (needed <= capacity_)
      return;
    std::size_t grown = capacity_ == 0 ? 4096 : capacity_;
    while (grown < needed)
      grown *= 2;
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[grown]);
    iovec held[2] = {};
    std::size_t at = 0;
    for (int i = 0, n = parts(held); i < n; ++i) {
      std::memcpy(bigger.get() + at, held[i].iov_base, held[i].iov_len);
      at += held[i].iov_len;
    }
    storage = std::move(bigger);
    capacity_ = grown;
    head = 0;
  }

  void push(const std::uint8_t* bytes, std::size_t length) {
    const std::size_t tail = (head + count) & (capacity_ - 1);
    const std::size_t first = std::min(length, capacity_ - tail);
    std::memcpy(storage.get() + tail, bytes, first);
    std::memcpy(storage.get(), bytes + first, length - first);
    count += length;
  }

  std::unique_ptr<std::uint8_t[]> storage;
  std::size_t capacity_ = 0;       // a power of two, or 0
  std::size_t head = 0;            // position in storage of the oldest retained byte
  std::size_t count = 0;           // retained bytes
  std::uint64_t end_ = 0;          // stream position after the last retained byte
  std::uint64_t deliveredEnd = 0;  // stream position after the last byte handed to a connection
  // Messages dropped at the bound that the client has not acknowledged, from droppedFrom on: first
  // those handed to a connection (it may have received them), by their lengths from droppedHead
  // on, then a count of those it cannot have received.
  std::uint64_t droppedFrom = 0;
  static constexpr std::size_t droppedLengthsKept = 4096;  // 16 KiB: an acknowledgement every 2 s keeps far fewer
  std::vector<std::uint32_t> droppedLengths;
  std::size_t droppedHead = 0;
  std::uint64_t undelivered = 0;
};

}  // namespace ostavin
