#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include <sys/uio.h>

#include <ostavin/Wire.h>

#include "Limits.h"

namespace ostavin {

// Bytes for one receiver that its socket did not take at once, in send order, in a ring: what is
// sent frees room for what comes next, so the storage a receiver holds is bounded by how far
// behind it is, never by how much went through it. Only a receiver that is behind pays for this
// copy; one that keeps up never touches it.
//
// The bytes are whole framed messages, but for the first: the rest of the send the socket took
// part of when the backlog began. A close cuts the backlog after the message the socket is in the
// middle of, so the backlog knows where the next message starts: a send that takes past it reads
// the headers of the messages it took, one each, to find the next start.
class Backlog {
public:
  bool empty() const { return count == 0; }
  std::size_t size() const { return count; }
  std::size_t capacity() const { return capacity_; }

  // The queued bytes as at most two parts (the ring may wrap); returns how many parts.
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

  // Bytes from the front up to the first message start: the rest of the message the socket took
  // part of (or of the send it was in, when the backlog began), 0 when none was cut.
  std::size_t started() const { return started_; }

  // Appends the parts, whole messages, skipping the first `skip` bytes (those the socket already
  // took).
  void append(const iovec* parts, int partCount, std::size_t skip) {
    std::size_t total = 0;
    for (int i = 0; i < partCount; ++i)
      total += parts[i].iov_len;
    if (count == 0)
      started_ = skip > 0 ? total - skip : 0;  // the cut message's start is gone: its send's end is a start
    reserve(count + total - skip);
    for (int i = 0; i < partCount; ++i) {
      auto* start = static_cast<const std::uint8_t*>(parts[i].iov_base);
      std::size_t length = parts[i].iov_len;
      if (skip >= length) {
        skip -= length;
        continue;
      }
      push(start + skip, length - skip);
      skip = 0;
    }
  }

  // The socket took `taken` bytes from the front.
  void consume(std::size_t taken) {
    taken = std::min(taken, count);
    if (taken < started_) {
      started_ -= taken;
    } else {
      // Message by message from the first start, before the taken bytes are given up.
      std::size_t at = started_;
      while (at < taken)
        at += framedLengthAt(at);
      started_ = at - taken;
    }
    head = (head + taken) & (capacity_ - 1);
    count -= taken;
    if (count == 0) {
      head = 0;
      if (capacity_ > backlogRetainedCapacity)
        release();  // a receiver that caught up does not keep a large queue for good
    }
  }

  // Keeps the first `keep` bytes, drops the rest.
  void truncate(std::size_t keep) {
    count = std::min(count, keep);
    started_ = std::min(started_, count);
  }

  void clear() {
    count = 0;
    head = 0;
    started_ = 0;
  }

  void release() {
    storage.reset();
    capacity_ = 0;
    clear();
  }

private:
  // Grows by doubling (capacity stays a power of two) and straightens the ring in the new storage.
  void reserve(std::size_t needed) {
    if (needed <= capacity_)
      return;
    std::size_t grown = capacity_ == 0 ? 4096 : capacity_;
    while (grown < needed)
      grown *= 2;
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[grown]);
    iovec queued[2] = {};
    std::size_t at = 0;
    for (int i = 0, n = parts(queued); i < n; ++i) {
      std::memcpy(bigger.get() + at, queued[i].iov_base, queued[i].iov_len);
      at += queued[i].iov_len;
    }
    storage = std::move(bigger);
    capacity_ = grown;
    head = 0;
  }

  // The length of the message that starts `at` bytes from the front; one that cannot be read
  // (never, with whole messages) reaches to the end.
  std::size_t framedLengthAt(std::size_t at) const {
    std::uint8_t header[wire::maxHeaderLength] = {};
    const std::size_t available = std::min(count - at, sizeof header);
    for (std::size_t i = 0; i < available; ++i)
      header[i] = storage[(head + at + i) & (capacity_ - 1)];
    const std::optional<wire::Header> read = wire::readHeader(header, available);
    return read ? static_cast<std::size_t>(std::min<std::uint64_t>(read->framedLength(), count - at)) : count - at;
  }

  void push(const std::uint8_t* bytes, std::size_t length) {
    const std::size_t tail = (head + count) & (capacity_ - 1);
    const std::size_t first = std::min(length, capacity_ - tail);
    std::memcpy(storage.get() + tail, bytes, first);
    std::memcpy(storage.get(), bytes + first, length - first);
    count += length;
  }

  std::unique_ptr<std::uint8_t[]> storage;
  std::size_t capacity_ = 0;  // a power of two, or 0
  std::size_t head = 0;       // position of the oldest queued byte
  std::size_t count = 0;      // queued bytes
  std::size_t started_ = 0;   // bytes from the front to the first message start
};

}  // namespace ostavin
